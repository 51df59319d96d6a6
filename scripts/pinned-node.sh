#!/usr/bin/env bash
# The path a new user takes on a machine without Node.js: in a private mount namespace whose
# /usr, /etc and /var are overlays (nothing outside it changes), Node.js is purged, the set-up
# runs as `sudo bash scripts/setup.sh` would (Debian's npm, then the pinned Node.js and npm
# installed by an unprivileged user into a fresh clone of this repository's HEAD), and that user
# builds the web page and runs its tests with the pinned tools, through the machine's real
# registry access, with no NODE_EXTRA_CA_CERTS in the environment.
# Needs root. Prints ctest's output (its closing line counts the cases); the exit code is
# non-zero when anything failed. VESK_PINNED_SECONDS bounds the whole run (default 1200).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
user=vesk-newuser

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "pinned-node: needs root (a private mount namespace and a user of its own)" >&2
    exit 1
  fi
  work=$(mktemp -d /tmp/vesk-pinned.XXXXXX)
  chmod 755 "$work"
  trap 'rm -rf "$work"' EXIT
  # timeout signals its whole process group, so nothing started inside outlives the limit.
  rc=0
  timeout --kill-after=30 "${VESK_PINNED_SECONDS:-1200}" \
    unshare --mount --propagation private bash "$0" --inside "$work" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then echo "pinned-node: stopped after the time limit" >&2; fi
  exit "$rc"
fi

work=$2
for dir in usr etc var; do
  mkdir -p "$work/$dir.upper" "$work/$dir.work"
  mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/$dir.upper,workdir=$work/$dir.work" "/$dir"
done

# A machine without Node.js: no package, no leftovers of a global npm.
echo "pinned-node: removing Node.js (inside the namespace only)"
if dpkg-query -W -f='${Status}' nodejs 2>/dev/null | grep -q "install ok installed"; then
  dpkg --purge --force-depends nodejs >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; exit 1; }
fi
rm -rf /usr/lib/node_modules /usr/local/lib/node_modules
rm -f /usr/bin/node /usr/bin/npm /usr/bin/npx /usr/bin/corepack /usr/local/bin/node /usr/local/bin/npm

home=$work/home
useradd --home-dir "$home" --create-home --shell /bin/bash "$user"
git clone --quiet --no-hardlinks "$root" "$home/clone"
chown -R "$user:" "$home"

# A new user's environment: none of root's variables, no CA settings, a plain PATH.
clean_path=/usr/local/bin:/usr/bin:/bin
clean_env=(env -i "PATH=$clean_path" "LANG=C.UTF-8")
if (PATH=$clean_path && command -v node >/dev/null); then
  echo "pinned-node: a node is still on PATH" >&2
  exit 1
fi

cd "$home/clone"
echo "pinned-node: set-up as with sudo"
# sudo's own PATH for root.
"${clean_env[@]}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root SUDO_USER="$user" \
  bash scripts/setup.sh

as_user() { "${clean_env[@]}" HOME="$home" USER="$user" LOGNAME="$user" setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"; }

echo "pinned-node: configuring and building the web page as $user"
configure_log=$work/configure.log
as_user cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_SHELL=ON >"$configure_log" 2>&1 || {
  cat "$configure_log" >&2
  exit 1
}
if ! grep -q "frontend: Node.js 22.* ($home/clone/build-tools/node/bin/node)" "$configure_log"; then
  grep 'frontend: Node.js' "$configure_log" >&2 || true
  echo "pinned-node: the build did not take the pinned Node.js" >&2
  exit 1
fi
as_user cmake --build build --target vesk_frontend
as_user ctest --test-dir build -R '^frontend_(unit|browser)$' --output-on-failure --no-tests=error --timeout 300
