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
#       Each round starts the program twice in a fresh home: a first start, with a hand-written
#       configuration and no other file of the node (it writes its configuration, credential file
#       and device id), and then a login start in the same home, with the files as that first
#       start left them (what every login after the first finds). Rounds alternate between the
#       programs; memory and CPU are read in the last round, on its login start.
# Reports the proportional set size (PSS, from /proc/<pid>/smaps_rollup) of the program's main
# process, its web process and its network process, and of every other process below it.
# Runs under Xvfb inside dbus-run-session; as root it runs the program as the user "vesk-e2e"
# (created if missing), because the program refuses root. Not a test: it prints numbers only.
# VESK_BENCH_SETTLE: seconds before the memory is read (default 5); VESK_BENCH_IDLE: seconds of
# the idle stretch (default 120); VESK_BENCH_ROUNDS: rounds of the background mode (default 1);
# VESK_BENCH_USER: the user the program runs as when started as root (default vesk-e2e; another
# user keeps two benchmarks on one machine from seeing each other's copy as a running one).
set -euo pipefail
settle=${VESK_BENCH_SETTLE:-5}
idle=${VESK_BENCH_IDLE:-120}
rounds=${VESK_BENCH_ROUNDS:-1}
bench_user=${VESK_BENCH_USER:-vesk-e2e}

pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
descendants() { # all processes below $1
  local p
  for p in $(pgrep -P "$1" || true); do echo "$p"; descendants "$p"; done
}
# CPU ticks of a process: its own and those of its children that have ended (fields 14-17).
cpu_ticks() { awk '{ s = 0; for (i = 14; i <= 17; i++) s += $i; print s }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU time in nanoseconds of the threads a process has now (finer than the ticks).
cpu_ns() { cat /proc/$1/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }

# The time of the first relay accept after $2 (nanoseconds) in the relay log $1, or nothing.
accept_after() { awk -v t="$2" '$1 == "accept" && $2 > t { print $2; exit }' "$1"; }

# Waits until the relay log $1 has an accept after $2, at most $3 seconds.
wait_accept() {
  local end=$((SECONDS + $3))
  while [ -z "$(accept_after "$1" "$2")" ] && [ $SECONDS -lt $end ]; do sleep 0.01; done
}

# Ends the program $1 and waits until it, the processes below it and every process of this user
# under the program's name are gone (at most 20 s): the next start would take such a process for
# a running copy and wait for its warning dialog.
end_program() {
  local pid=$1 below p end=$((SECONDS + 20))
  below=$(descendants "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for p in $below; do
    while kill -0 "$p" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.05; done
  done
  while pgrep -u "$(id -u)" -x 'vesk.run-node' >/dev/null && [ $SECONDS -lt $end ]; do sleep 0.05; done
}

# Milliseconds from $1 to $2 (nanoseconds), or "none" without $2.
ms_between() { if [ -n "$2" ]; then echo $(( ($2 - $1) / 1000000 )); else echo none; fi; }

# Under Xvfb and a session bus: runs the program in mode $1 and adds its figures to $4; in the
# background mode $5 says whether this is the last round (memory and CPU are read only then).
inner_run() {
  local mode=$1 program=$2 work=$3 out=$4 last=${5:-1}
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
    # The first start in this home: it writes the node's own files.
    local launched pid
    launched=$(date +%s%N)
    "$program" "${args[@]}" >"$work/program-first.log" 2>&1 &
    pid=$!
    wait_accept "$relay_log" "$launched" "$settle"
    echo "first_start_ms $(ms_between "$launched" "$(accept_after "$relay_log" "$launched")")" >>"$out"
    end_program $pid
    # The login start: the files as the first start left them.
    launched=$(date +%s%N)
    "$program" "${args[@]}" >"$work/program.log" 2>&1 &
    pid=$!
    wait_accept "$relay_log" "$launched" "$settle"
    echo "login_start_ms $(ms_between "$launched" "$(accept_after "$relay_log" "$launched")")" >>"$out"
    if [ "$last" != 1 ]; then
      end_program $pid
      kill "$relay" 2>/dev/null || true
      wait "$relay" 2>/dev/null || true
      return 0
    fi
  else
    local launched pid
    launched=$(date +%s%N)
    "$program" "${args[@]}" >"$work/program.log" 2>&1 &
    pid=$!
  fi
  local since=$launched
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
  } >>"$out"
  if [ "$mode" = background ]; then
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
    # Of the login start (the first start made one connection and one upgrade before it).
    echo "connections $(awk -v t="$since" '$1 == "accept" && $2 > t' "$relay_log" | wc -l)" >>"$out"
    echo "upgrades $(awk -v t="$since" '$1 == "upgraded" && $2 > t' "$relay_log" | wc -l)" >>"$out"
    kill "$relay" 2>/dev/null || true
  fi
  end_program $pid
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
  total=1
  [ "$mode" = background ] && total=$rounds
  for ((round = 1; round <= total; round++)); do
    n=0
    for program in "$@"; do
      # A session bus of its own for each run: the single-instance guard starts afresh.
      last=0
      [ $round -eq "$total" ] && last=1
      dbus-run-session -- bash "$work/shell_memory.sh" --run "$mode" "$program" "$work" "$work/figures.$n" $last || true
      n=$((n + 1))
    done
  done
  exit 0
fi
if [ "${1:-}" = "--run" ]; then
  inner_run "$2" "$3" "$4" "$5" "$6"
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
  id -u "$bench_user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /bin/sh "$bench_user"
  chown "$bench_user" "$work"
  runuser -u "$bench_user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work" \
    VESK_BENCH_SETTLE="$settle" VESK_BENCH_IDLE="$idle" VESK_BENCH_ROUNDS="$rounds" \
    bash "$work/shell_memory.sh" --inner "$mode" "$work" "${programs[@]}"
else
  env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME="$work" VESK_BENCH_SETTLE="$settle" VESK_BENCH_IDLE="$idle" \
    VESK_BENCH_ROUNDS="$rounds" bash "$work/shell_memory.sh" --inner "$mode" "$work" "${programs[@]}"
fi

# The figures, one column per program.
rows=(main web network other total processes)
names=("main process PSS (KiB)" "web process PSS (KiB)" "network process PSS (KiB)"
       "other helpers PSS (KiB)" "total PSS (KiB)" "processes")
# The median and the range of every figure $1 in the file $2: "median (min-max, n runs)".
spread() {
  awk -v k="$1" '$1 == k { if ($2 == "none") miss++; else v[n++] = $2 }
    END {
      if (n == 0) { print (miss ? "none" : "?"); exit }
      for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      m = n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2
      if (n == 1 && !miss) { print m; exit }
      printf "%s (%s-%s, %d%s)\n", m, v[0], v[n - 1], n, miss ? ", " miss " none" : ""
    }' "$2" 2>/dev/null || true
}
if [ "$mode" = background ]; then
  rows+=(login_start_ms first_start_ms idle_cpu_pct idle_cpu_ns_pct connections upgrades)
  names+=("first connection attempt, login start (ms)" "  the same, first start in a fresh home (ms)"
          "idle CPU, every process (% of a core)"
          "  the same from thread run times (%)"
          "relay connections" "WebSocket upgrades")
fi
printf '%-44s' "window $mode"
for ((i = 0; i < n; i++)); do printf ' %32s' "${labels[$i]}"; done
printf '\n'
for ((r = 0; r < ${#rows[@]}; r++)); do
  printf '%-44s' "${names[$r]}"
  for ((i = 0; i < n; i++)); do
    v=$(spread "${rows[$r]}" "$work/figures.$i")
    printf ' %32s' "${v:-?}"
  done
  printf '\n'
done
if [ "$mode" = background ]; then
  echo "(first connections: median (range, runs) of ${rounds} round(s); memory read ${settle}s after"
  echo " the last login start's launch, then an idle stretch of ${idle}s)"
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
