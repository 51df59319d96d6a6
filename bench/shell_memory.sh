#!/usr/bin/env bash
# Memory of the whole program with its window shown, beside the same page in headless Chromium.
#   bench/shell_memory.sh [build folder]      (default: build)
# Reports the proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the program's main
# process, its web process and its network process, and of every Chromium process, in one run.
# Runs under Xvfb inside dbus-run-session; as root it runs the program as the user "vesk-e2e"
# (created if missing), because the program refuses root. Not a test: it prints numbers only.
set -euo pipefail
settle=${VESK_BENCH_SETTLE:-5}

pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
descendants() { # all processes below $1
  local p
  for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done
}

if [ "${1:-}" = "--inner" ]; then
  shift
  program=$1 dist=$2 settle=$3 work=$4
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  until [ -s "$work/display" ]; do sleep 0.1; done
  export DISPLAY=":$(head -1 "$work/display")"
  dbus-run-session -- bash -c '
    below() { local p; for p in $(pgrep -P "$1" || true); do echo "$p"; below "$p"; done; }
    "$1" >"$2/program.log" 2>&1 &
    pid=$!
    sleep "$3"
    web=0 net=0 other=0
    for p in $(below $pid); do
      kib=$(awk "/^Pss:/ {print \$2}" /proc/$p/smaps_rollup 2>/dev/null || echo 0)
      case "$(cat /proc/$p/comm 2>/dev/null)" in
        WebKitWebProces*) web=$((web + kib)) ;;
        WebKitNetworkPr*) net=$((net + kib)) ;;
        *) other=$((other + kib)) ;;
      esac
    done
    main=$(awk "/^Pss:/ {print \$2}" /proc/$pid/smaps_rollup)
    echo "vesk-run-node main process PSS:    $main KiB"
    echo "vesk-run-node web process PSS:     $web KiB"
    echo "vesk-run-node network process PSS: $net KiB"
    echo "vesk-run-node other helpers PSS:   $other KiB (sandbox launchers, D-Bus proxies)"
    echo "vesk-run-node total PSS:           $((main + web + net + other)) KiB"
    kill $pid
    wait $pid 2>/dev/null || true
  ' _ "$program" "$work" "$settle" || true
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program=$build/vesk-run-node
dist=$build/frontend-dist
[ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
work=$(mktemp -d /tmp/vesk-bench.XXXXXX)
trap 'rm -rf "$work" 2>/dev/null || true' EXIT
chmod 0755 "$work"
cp "$program" "$work/vesk-run-node"
cp "$0" "$work/shell_memory.sh"
if [ "$(id -u)" = 0 ]; then
  id -u vesk-e2e >/dev/null 2>&1 || useradd --system --no-create-home --shell /bin/sh vesk-e2e
  mkdir "$work/home"
  chown vesk-e2e "$work" "$work/home"
  runuser -u vesk-e2e -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" \
    bash "$work/shell_memory.sh" --inner "$work/vesk-run-node" "$dist" "$settle" "$work"
else
  HOME=$work bash "$work/shell_memory.sh" --inner "$work/vesk-run-node" "$dist" "$settle" "$work"
fi

# The same page in headless Chromium, served over loopback.
if [ -d "$dist" ] && command -v chromium >/dev/null; then
  python3 -m http.server 0 --bind 127.0.0.1 --directory "$dist" >"$work/http.log" 2>&1 &
  http=$!
  until grep -q 'port' "$work/http.log" 2>/dev/null; do sleep 0.1; done
  port=$(sed -nE 's/.*port ([0-9]+).*/\1/p' "$work/http.log" | head -1)
  chromium --headless --no-sandbox --disable-gpu --user-data-dir="$work/chromium" \
    --remote-debugging-port=0 "http://127.0.0.1:$port/index.html" >/dev/null 2>&1 &
  chrome=$!
  sleep "$settle"
  total=$(pss_kib "$chrome")
  for p in $(descendants "$chrome"); do total=$((total + $(pss_kib "$p"))); done
  echo "headless Chromium total PSS (same page): $total KiB"
  kill "$chrome" $(descendants "$chrome") "$http" 2>/dev/null || true
  wait 2>/dev/null || true
else
  echo "headless Chromium: skipped (no $dist or no chromium)"
fi
