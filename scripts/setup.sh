#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Safe to run again. Installing packages
# needs root (sudo bash scripts/setup.sh); the Node.js step does not (scripts/node.sh).
# With --check it only tells whether every package is installed (exit 1 when some are missing).
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev libbrotli-dev brotli libicu-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libjavascriptcoregtk-4.1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev clang-format-14
  openssl ca-certificates curl python3 xvfb xauth dbus dbus-x11 x11-utils imagemagick
  zenity chromium
  bubblewrap xdg-utils libglib2.0-bin libx11-dev
)

# The web page's tools (Vite, Vitest) need Node.js ^20.19 or >=22.12. Debian's own nodejs/npm
# (18.20 on Debian 12) is installed when there is no npm at all; it is enough to fetch a newer
# runtime below. Another npm already present (for example with a newer Node.js) is kept.
if ! command -v npm >/dev/null; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${1:-}" = --check ]; then
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: missing packages: ${missing[*]}"
    exit 1
  fi
  exit 0
fi

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and need root to install: ${missing[*]}" >&2
    echo "setup: run 'sudo bash scripts/setup.sh'" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # One line per step; apt's own output is shown only when it fails.
  apt_log=$(mktemp "${TMPDIR:-/tmp}/setup-apt.XXXXXX")
  trap 'rm -f "$apt_log"' EXIT
  apt_step() { # apt_step <what> <command...>
    echo "setup: $1"
    shift
    if ! "$@" >"$apt_log" 2>&1 </dev/null; then
      tail -n 30 "$apt_log" >&2
      echo "setup: failed: $*" >&2
      exit 1
    fi
  }
  apt_step "updating the package lists" apt-get update -q
  apt_step "installing ${#missing[@]} Debian packages: ${missing[*]}" \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

bash "$(dirname "$0")/node.sh"
