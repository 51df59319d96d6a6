#!/usr/bin/env bash
# Memory of the whole program, in one of two modes:
#   bench/shell_memory.sh [build folder]
#       the window shown, beside the same page in headless Chromium;
#   bench/shell_memory.sh --background [build folder] [other program...]
#       started at login ("--background", the login start on, a saved session) against a quiet
#       relay on loopback: the first connection attempt after launch, the memory once connected
#       and hidden, and the CPU time of every process of the program over an idle stretch. Other
#       programs (for example a copy of an earlier build) are measured in the same run, and the
#       figures are printed side by side.
# Reports the proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the program's main
# process, its web process and its network process, and of every other process below it.
# Runs under Xvfb inside dbus-run-session; as root it runs the program as the user "vesk-e2e"
# (created if missing), because the program refuses root. Not a test: it prints numbers only.
# VESK_BENCH_SETTLE: seconds before the memory is read (default 5); VESK_BENCH_IDLE: seconds of
# the idle stretch (default 120).
set -euo pipefail
settle=${VESK_BENCH_SETTLE:-5}
idle=${VESK_BENCH_IDLE:-120}

pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
descendants() { # all processes below $1
  local p
  for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done
}
# CPU ticks of a process: its own and those of its children that have ended (fields 14-17).
cpu_ticks() { awk '{ s = 0; for (i = 14; i <= 17; i++) s += $i; print s }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU time in nanoseconds of the threads a process has now (finer than the ticks).
cpu_ns() { cat /proc/$1/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }

# Under Xvfb and a session bus: runs the program once in mode $1 and writes its figures to $4.
inner_run() {
  local mode=$1 program=$2 work=$3 out=$4
  local home=$work/home-$RANDOM
  mkdir -p "$home/.config/run.vesk.node"
  export HOME=$home
  local args=() relay_log relay
  if [ "$mode" = background ]; then
    relay_log=$work/relay-$RANDOM.log
    : >"$relay_log"
    rm -f "$work/relay.port"
    python3 "$work/relay_idle.py" "$relay_log" >"$work/relay.port" &
    relay=$!
    until [ -s "$work/relay.port" ]; do sleep 0.05; done
    local port
    port=$(head -1 "$work/relay.port")
    cat >"$home/.config/run.vesk.node/node-config.json" <<JSON
{
  "schema": "vesk.run.node.config.v1",
  "relayUrl": "ws://127.0.0.1:$port/agent",
  "zundraUrl": "http://127.0.0.1:9",
  "deviceName": "bench",
  "models": [],
  "installedModels": [],
  "launchAtLogin": true,
  "resumeZundraProjects": true
}
JSON
    # A saved session whose access token has no expiry counts as fresh.
    printf '{"access_token": "bench", "refresh_token": null, "token_type": null, "expires_in": null, "obtained_at_epoch_seconds": null}' \
      >"$home/.config/run.vesk.node/auth.json"
    chmod 600 "$home/.config/run.vesk.node/auth.json"
    args=(--background)
  fi
  local launched
  launched=$(date +%s%N)
  "$program" "${args[@]}" >"$work/program.log" 2>&1 &
  local pid=$!
  sleep "$settle"
  local web=0 net=0 other=0 count=1 p kib
  for p in $(descendants $pid); do
    kib=$(pss_kib "$p")
    count=$((count + 1))
    case "$(cat /proc/$p/comm 2>/dev/null)" in
      WebKitWebProces*) web=$((web + kib)) ;;
      WebKitNetworkPr*) net=$((net + kib)) ;;
      *) other=$((other + kib)) ;;
    esac
  done
  local main
  main=$(pss_kib $pid)
  {
    echo "main $main"
    echo "web $web"
    echo "network $net"
    echo "other $other"
    echo "total $((main + web + net + other))"
    echo "processes $count"
  } >"$out"
  if [ "$mode" = background ]; then
    local first
    first=$(awk '$1 == "accept" { print $2; exit }' "$relay_log")
    if [ -n "$first" ]; then
      echo "first_connect_ms $(( (first - launched) / 1000000 ))" >>"$out"
    else
      echo "first_connect_ms none" >>"$out"
    fi
    # The idle stretch: every process of the program, the children that end during it included.
    local before=0 after=0 ns_before=0 ns_after=0 t0 t1 hz
    for p in $pid $(descendants $pid); do
      before=$((before + $(cpu_ticks "$p"))); ns_before=$((ns_before + $(cpu_ns "$p")))
    done
    t0=$(date +%s%N)
    sleep "$idle"
    for p in $pid $(descendants $pid); do
      after=$((after + $(cpu_ticks "$p"))); ns_after=$((ns_after + $(cpu_ns "$p")))
    done
    t1=$(date +%s%N)
    hz=$(getconf CLK_TCK)
    echo "idle_cpu_pct $(awk -v d=$((after - before)) -v hz="$hz" -v ns=$((t1 - t0)) \
      'BEGIN { printf "%.4f", d / hz / (ns / 1e9) * 100 }')" >>"$out"
    echo "idle_cpu_ns_pct $(awk -v d=$((ns_after - ns_before)) -v ns=$((t1 - t0)) \
      'BEGIN { printf "%.4f", d / ns * 100 }')" >>"$out"
    echo "connections $(grep -c '^accept' "$relay_log" || true)" >>"$out"
    echo "upgrades $(grep -c '^upgraded' "$relay_log" || true)" >>"$out"
    kill "$relay" 2>/dev/null || true
  fi
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  # The helpers end with the program; the next run must not see them.
  local end=$((SECONDS + 20))
  while pgrep -u "$(id -u)" -x vesk-run-node >/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
}

if [ "${1:-}" = "--inner" ]; then
  shift
  mode=$1 work=$2
  shift 2
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  until [ -s "$work/display" ]; do sleep 0.1; done
  export DISPLAY=":$(head -1 "$work/display")"
  n=0
  for program in "$@"; do
    # A session bus of its own for each program: the single-instance guard starts afresh.
    dbus-run-session -- bash "$work/shell_memory.sh" --run "$mode" "$program" "$work" "$work/figures.$n" || true
    n=$((n + 1))
  done
  exit 0
fi
if [ "${1:-}" = "--run" ]; then
  inner_run "$2" "$3" "$4" "$5"
  exit 0
fi

mode=shown
if [ "${1:-}" = "--background" ]; then mode=background; shift; fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ $# -gt 0 ] && shift
program=$build/vesk-run-node
dist=$build/frontend-dist
[ -x "$program" ] || { echo "build $program first" >&2; exit 1; }
work=$(mktemp -d /tmp/vesk-bench.XXXXXX)
trap 'rm -rf "$work" 2>/dev/null || true' EXIT
chmod 0755 "$work"
# Each program in a folder of its own, under the name the running-copy check looks for.
programs=() labels=()
n=0
for p in "$@" "$program"; do
  [ -x "$p" ] || { echo "not a program: $p" >&2; exit 1; }
  mkdir "$work/p$n"
  cp "$p" "$work/p$n/vesk-run-node"
  programs+=("$work/p$n/vesk-run-node")
  labels+=("$(basename "$(dirname "$p")")/$(basename "$p")")
  n=$((n + 1))
done
cp "$0" "$work/shell_memory.sh"
cp "$root/bench/relay_idle.py" "$work/relay_idle.py"
chmod -R a+rX "$work"
if [ "$(id -u)" = 0 ]; then
  id -u vesk-e2e >/dev/null 2>&1 || useradd --system --no-create-home --shell /bin/sh vesk-e2e
  chown vesk-e2e "$work"
  runuser -u vesk-e2e -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work" \
    VESK_BENCH_SETTLE="$settle" VESK_BENCH_IDLE="$idle" \
    bash "$work/shell_memory.sh" --inner "$mode" "$work" "${programs[@]}"
else
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME="$work" VESK_BENCH_SETTLE="$settle" VESK_BENCH_IDLE="$idle" \
    bash "$work/shell_memory.sh" --inner "$mode" "$work" "${programs[@]}"
fi

# The figures, one column per program.
rows=(main web network other total processes)
names=("main process PSS (KiB)" "web process PSS (KiB)" "network process PSS (KiB)"
       "other helpers PSS (KiB)" "total PSS (KiB)" "processes")
if [ "$mode" = background ]; then
  rows+=(first_connect_ms idle_cpu_pct idle_cpu_ns_pct connections upgrades)
  names+=("first connection attempt after launch (ms)" "idle CPU, every process (% of a core)"
          "  the same from thread run times (%)"
          "relay connections" "WebSocket upgrades")
fi
printf '%-44s' "window $mode"
for ((i = 0; i < n; i++)); do printf ' %32s' "${labels[$i]}"; done
printf '\n'
for ((r = 0; r < ${#rows[@]}; r++)); do
  printf '%-44s' "${names[$r]}"
  for ((i = 0; i < n; i++)); do
    v=$(awk -v k="${rows[$r]}" '$1 == k { print $2 }' "$work/figures.$i" 2>/dev/null || true)
    printf ' %32s' "${v:-?}"
  done
  printf '\n'
done
if [ "$mode" = background ]; then
  echo "(memory read ${settle}s after launch, then an idle stretch of ${idle}s)"
  exit 0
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
