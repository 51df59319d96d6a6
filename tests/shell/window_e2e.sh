#!/usr/bin/env bash
# End-to-end tests of the real window under Xvfb inside dbus-run-session, as an unprivileged user.
#   window_e2e.sh <scenario> <vesk-run-node> <vesk-run-node-e2e> <x11_window> <build folder>
# Scenarios: bridge, background, running, root, page. Run as root, the script creates the user
# "vesk-e2e" if missing, stages the programs in a fresh 0755 folder under /tmp and runs itself
# as that user (the program refuses root, and the checkout may sit under /root).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
title="vesk.run node"

fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits until file $1 has a line matching the extended regular expression $2 (at most $3 s).
await_line() {
  local file=$1 pattern=$2 limit=${3:-60} end=$((SECONDS + ${3:-60}))
  until grep -Eq -- "$pattern" "$file" 2>/dev/null; do
    [ $SECONDS -lt $end ] || { cat "$file" >&2 || true; fail "no line /$pattern/ in $file within ${limit}s"; }
    sleep 0.1
  done
}
expect_line() { grep -Fqx -- "$2" "$1" || { cat "$1" >&2; fail "missing line: $2"; }; }

# Waits for process $1 to end; its exit status becomes $waited (fails after $2 s).
await_exit() {
  local pid=$1 end=$((SECONDS + ${2:-30}))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "process $pid still running"
    sleep 0.1
  done
  set +e; wait "$pid"; waited=$?; set -e
}

# ---- stage 1: as root, hand over to the test user ------------------------------------------
if [ "${1:-}" != "--as-user" ] && [ "$1" != root ]; then
  scenario=$1 program=$2 e2e=$3 x11=$4 build=$5
  user=vesk-e2e
  if [ "$(id -u)" = 0 ]; then
    ( flock 9; id -u "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /bin/sh "$user" ) \
      9>/tmp/vesk-e2e-user.lock
  fi
  stage=$(mktemp -d /tmp/vesk-e2e.XXXXXX)
  trap 'rm -rf "$stage"' EXIT
  chmod 0755 "$stage"
  mkdir -p "$stage/app" "$stage/bin dir (e2e)" "$stage/work"
  cp "$program" "$stage/app/vesk-run-node"
  cp "$e2e" "$stage/bin dir (e2e)/vesk-run-node"
  cp "$x11" "$stage/x11_window"
  cp -r "$here/fakebin" "$stage/fakebin"
  cp "$0" "$stage/window_e2e.sh"
  chmod -R a+rX "$stage"
  set +e
  if [ "$(id -u)" = 0 ]; then
    chown "$user" "$stage/work"
    runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
      bash "$stage/window_e2e.sh" --as-user "$scenario" "$stage"
  else
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY bash "$stage/window_e2e.sh" --as-user "$scenario" "$stage"
  fi
  rc=$?
  set -e
  if [ -f "$stage/work/screenshot.png" ]; then cp "$stage/work/screenshot.png" "$build/shell-window-screenshot.png"; fi
  if [ -f "$stage/work/page-screenshot.png" ]; then cp "$stage/work/page-screenshot.png" "$build/frontend-page-screenshot.png"; fi
  exit $rc
fi

# ---- the root refusal, as root --------------------------------------------------------------
if [ "$1" = root ]; then
  [ "$(id -u)" = 0 ] || { echo "not root: nothing to test"; exit 0; }
  program=$2
  record=$(mktemp -d); trap 'rm -rf "$record"' EXIT
  set +e
  out=$(VESK_FAKE_RECORD=$record PATH="$here/fakebin:$PATH" "$program" 2>&1)
  rc=$?
  set -e
  [ $rc = 1 ] || fail "root: exit status $rc"
  [ "$out" = "vesk.run node: vesk.run node must not be run with sudo.

Launch \`vesk.run-node\` as your signed-in desktop user." ] || fail "root: output: $out"
  tr '\0' '\n' < "$record/zenity.0.args" | head -1 | grep -qx -- --error || fail "root: no error dialog"
  echo "root refusal ok"
  exit 0
fi

# ---- stage 2: as the user: Xvfb and a session bus -------------------------------------------
if [ "$1" = "--as-user" ] && [ -z "${VESK_E2E_INNER:-}" ]; then
  scenario=$2 stage=$3
  work=$stage/work
  mkdir -p "$work/home" "$work/run" "$work/record"
  chmod 0700 "$work/run"
  Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null || true' EXIT
  end=$((SECONDS + 30))
  until [ -s "$work/display" ]; do [ $SECONDS -lt $end ] || fail "Xvfb did not start"; sleep 0.1; done
  set +e
  VESK_E2E_INNER=1 DISPLAY=":$(head -1 "$work/display")" HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    VESK_FAKE_RECORD="$work/record" PATH="$stage/fakebin:$PATH" VESK_SHELL_CONSOLE=1 \
    dbus-run-session -- bash "$0" --as-user "$scenario" "$stage"
  rc=$?
  set -e
  exit $rc
fi

scenario=$2 stage=$3
work=$stage/work
x11=$stage/x11_window
cd "$work"
pids=()
# Ends what this script started and waits for it, so that the next test sees no copy of it.
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

start() { # start <log> <program> <args...>: runs the program in the background, pid in $started
  local log=$1; shift
  "$@" >"$log" 2>&1 &
  started=$!
  pids+=("$started")
}

config_dir=$HOME/.config/run.vesk.node
write_prefs() { # write_prefs <launchAtLogin> <resumeZundraProjects>
  mkdir -p "$config_dir"
  cat >"$config_dir/node-config.json" <<JSON
{
  "schema": "vesk.run.node.config.v1",
  "relayUrl": "ws://127.0.0.1:9/agent",
  "zundraUrl": "http://127.0.0.1:9",
  "deviceName": "",
  "models": [],
  "installedModels": [],
  "launchAtLogin": $1,
  "resumeZundraProjects": $2
}
JSON
}

second_launch() { # a later copy hands over and ends with status 0 without a window of its own
  local prog=$1; shift
  set +e
  timeout 60 "$prog" "$@" >"$work/second.log" 2>&1
  local rc=$?
  set -e
  [ $rc = 0 ] || { cat "$work/second.log" >&2; fail "second launch: exit status $rc"; }
  cat "$work/second.log" >> "$work/second-all.log"
  grep -q "vesk-shell window" "$work/second.log" && fail "second launch built a window"
  grep -q "Another vesk.run node is already running (PID $first)" "$work/second.log" ||
    { cat "$work/second.log" >&2; fail "second launch: no running-copy warning"; }
  return 0
}

# A window started hidden has no web view yet, so neither a web nor a network process.
below() { local p; for p in $(pgrep -P "$1" || true); do echo "$p"; below "$p"; done; }
expect_no_web_view() { # expect_no_web_view <pid> <log>
  sleep 2
  grep -q '^vesk-shell web view created$' "$2" && fail "a web view was made for the hidden window"
  local p
  for p in $(below "$1"); do
    case "$(cat /proc/$p/comm 2>/dev/null)" in
      WebKit*) fail "a WebKit process runs for the hidden window: $(cat /proc/$p/comm)" ;;
    esac
  done
  return 0
}

# Copies of the program that this user still runs (the running-copy check would see them).
copies() { pgrep -u "$(id -u)" -x vesk-run-node | grep -vx "${1:-none}" || true; }
await_no_other_copy() { # await_no_other_copy [pid to ignore]
  local end=$((SECONDS + 30))
  while [ -n "$(copies "${1:-}")" ]; do
    [ $SECONDS -lt $end ] || fail "other copies still run: $(copies "${1:-}")"
    sleep 0.1
  done
}
await_no_other_copy

case $scenario in
bridge)
  prog="$stage/bin dir (e2e)/vesk-run-node"
  start "$work/first.log" "$prog"
  first=$started
  await_line "$work/first.log" 'CONSOLE LOG vesk-e2e (done|failed) '
  log=$work/first.log
  grep -q 'CONSOLE LOG vesk-e2e failed' "$log" && { cat "$log" >&2; fail "the page failed"; }
  sed -E -n 's/^.*CONSOLE LOG (vesk-e2e .*)$/\1/p' "$log" > "$work/page.log"
  for line in \
    'vesk-e2e bridge true' \
    'vesk-e2e auth_status {"ok":{"signed_in":false}}' \
    'vesk-e2e node_running {"ok":false}' \
    'vesk-e2e unknown {"error":"Command Auth_status not found"}' \
    'vesk-e2e not-allowed {"error":"Command plugin:shell|execute not found"}' \
    'vesk-e2e page-handler "unreachable"' \
    'vesk-e2e token-hidden true' \
    'vesk-e2e iframe {"handler":"unreachable","channel":"ignored"}' \
    'vesk-e2e eval-blocked true' \
    'vesk-e2e drain_node {"ok":null}' \
    'vesk-e2e event {"event":"node:zundra-status","idType":"number","phase":"draining"}' \
    'vesk-e2e resume_node {"ok":null}' \
    'vesk-e2e open-https {"ok":null}' \
    'vesk-e2e open-file {"error":"URL scheme not allowed: file:///etc/passwd"}' \
    'vesk-e2e open-js {"error":"URL scheme not allowed: javascript:alert(1)"}' \
    'vesk-e2e autostart-before {"ok":false}' \
    'vesk-e2e autostart-enable {"ok":null}' \
    'vesk-e2e autostart-after {"ok":true}' \
    'vesk-e2e window-open true' \
    'vesk-e2e done "vesk://localhost/index.html"'; do
    expect_line "$work/page.log" "$line"
  done
  grep -q '^vesk-e2e bad-args {"error":"invalid args `event` for command `plugin:event|listen`' "$work/page.log" ||
    fail "bad-args"
  # The window carries the application icon in its three sizes.
  icons=$("$x11" icons "vesk.run node" | tr ' ' '\n' | sort -n | paste -sd ' ')
  [ "$icons" = "32x32 128x128 256x256" ] || fail "window icons: '$icons'"
  # Links: a target="_blank" link goes to the system handler; the plain in-page one does not.
  await_line "$work/record/xdg-open.log" '^https://example.com/from-blank-link$'
  expect_line "$work/record/xdg-open.log" 'https://example.com/opened'
  grep -Eq 'passwd|javascript|in-page-link|window-open' "$work/record/xdg-open.log" && fail "opener handed a refused URL"

  # The autostart entry, exactly; its Exec line must survive a path with blanks and parentheses
  # (quoted). A "%" in the path is written "%%" as the format says (unit test); the launchers at
  # hand (GIO, the systemd autostart generator) look the program up before undoing "%%".
  entry="$HOME/.config/autostart/vesk.run node.desktop"
  expected="[Desktop Entry]
Type=Application
Version=1.0
Name=vesk.run node
Comment=vesk.run nodestartup script
Exec=\"$stage/bin dir (e2e)/vesk-run-node\" --background
StartupNotify=false
Terminal=false"
  [ "$(cat "$entry")" = "$expected" ] || { cat "$entry" >&2; fail "autostart entry differs"; }
  # Starting the entry the way a desktop does runs the same program: a second copy that hands
  # over to this one and ends with status 0.
  set +e
  timeout 60 gio launch "$entry" >"$work/second.log" 2>&1
  set -e
  await_line "$work/record/zenity.0.args" 'already running'
  tr '\0' '\n' < "$work/record/zenity.0.args" | grep -qx -- '--no-markup' || fail "zenity without --no-markup"
  tr '\0' '\n' < "$work/record/zenity.0.args" | grep -qx -- "$prog" || fail "warning does not name the running copy"
  await_no_other_copy "$first"  # the later copy handed over and ended

  # A close request while the node is stopped ends the program.
  "$x11" wait "$title" viewable 30
  "$x11" close "$title"
  await_exit "$first" 30
  [ "$waited" = 0 ] || fail "exit status $waited after closing"
  echo "bridge ok"
  ;;

background)
  prog="$stage/app/vesk-run-node"
  write_prefs false true
  start "$work/first.log" "$prog" --background
  first=$started
  await_line "$work/first.log" '^vesk-shell window main (hidden|shown)$'
  expect_line "$work/first.log" 'vesk-shell window main hidden'
  [ "$("$x11" state "$title")" != viewable ] || fail "--background showed the window"
  expect_no_web_view "$first" "$work/first.log"
  second_launch "$prog" --background
  "$x11" wait "$title" viewable 30
  # Shown for the first time: the view is made and the page loads.
  await_line "$work/first.log" '^vesk-shell web view created$'
  await_line "$work/first.log" '^vesk-shell page loaded vesk://localhost/'
  # The window is shown before the page has painted into it: take shots until it has.
  end=$((SECONDS + 30))
  while :; do
    import -window root "$work/screenshot.png"
    colors=$(convert "$work/screenshot.png" -format %k info: 2>/dev/null || echo 0)
    [ "$colors" -gt 16 ] && break
    [ $SECONDS -lt $end ] || fail "the page never painted ($colors colours on screen)"
    sleep 0.2
  done
  # Not started: the login start needs both flags. (The device id is no sign of a start: the
  # page's project list reads the executor credential record, which creates it.)
  ! grep -q '"deviceName": "vesk.run node"' "$config_dir/node-config.json" || fail "the node was started"
  "$x11" close "$title"
  await_exit "$first" 30
  [ "$waited" = 0 ] || fail "exit status $waited after closing"

  # Without a reachable session bus the guard says so and the program still runs.
  DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus start "$work/nobus.log" "$prog"
  nobus=$started
  await_line "$work/nobus.log" '^vesk-shell window main shown$'
  grep -q '^vesk.run node: running without the single-instance guard: no session bus reachable' \
    "$work/nobus.log" || { cat "$work/nobus.log" >&2; fail "no report of the missing session bus"; }
  "$x11" wait "$title" viewable 30
  "$x11" close "$title"
  await_exit "$nobus" 30
  echo "background ok"
  ;;

running)
  prog="$stage/app/vesk-run-node"
  write_prefs true true
  # A saved session whose access token carries no expiry counts as fresh: the node starts
  # without reaching the account service.
  printf '{\n  "access_token": "e2e",\n  "refresh_token": null,\n  "token_type": null,\n  "expires_in": null,\n  "obtained_at_epoch_seconds": null\n}' \
    > "$config_dir/auth.json"
  chmod 600 "$config_dir/auth.json"
  start "$work/first.log" "$prog" --background
  first=$started
  await_line "$work/first.log" '^vesk-shell window main (hidden|shown)$'
  expect_line "$work/first.log" 'vesk-shell window main hidden'
  # The login start saved the device name it started with.
  end=$((SECONDS + 30))
  until grep -q '"deviceName": "vesk.run node"' "$config_dir/node-config.json"; do
    [ $SECONDS -lt $end ] || { cat "$config_dir/node-config.json" "$work/first.log" >&2; fail "the node did not start"; }
    sleep 0.1
  done
  expect_no_web_view "$first" "$work/first.log"
  second_launch "$prog"
  "$x11" wait "$title" viewable 30
  # A close request while the node runs only hides the window.
  "$x11" close "$title"
  "$x11" wait "$title" unmapped 30
  kill -0 "$first" 2>/dev/null || fail "the program ended while the node runs"
  # The guard's name, object and method, called as a later copy calls them.
  gdbus call --session --dest run.vesk.node.SingleInstance --object-path /run/vesk/node \
    --method org.SingleInstance.DBus.ExecuteCallback "['$prog', '--background']" "$work" >/dev/null
  "$x11" wait "$title" viewable 30
  # A running copy that cannot take the call (stopped here; the bus gives up after its default
  # 25 s) still keeps the later copy from running as a second node: it says why and ends with 0.
  kill -STOP "$first"
  second_launch "$prog"
  kill -CONT "$first"
  grep -q '^vesk.run node: another copy is running but could not be reached, ending: ' "$work/second.log" ||
    { cat "$work/second.log" >&2; fail "no report of the failed hand-over"; }
  kill -0 "$first" 2>/dev/null || fail "the first copy ended"
  echo "running ok"
  ;;
page)
  # The program's own page: at start it fetches its state through the bridge and, with no usable
  # session, shows the signed-out screen.
  prog="$stage/app/vesk-run-node"
  write_prefs true false
  # A stale session without a refresh token: auth_status deletes it and answers signed out.
  printf '{\n  "access_token": "stale",\n  "refresh_token": null,\n  "token_type": null,\n  "expires_in": 60,\n  "obtained_at_epoch_seconds": 1000\n}' \
    > "$config_dir/auth.json"
  chmod 600 "$config_dir/auth.json"
  start "$work/first.log" "$prog"
  first=$started
  await_line "$work/first.log" '^vesk-shell page loaded vesk://localhost/'
  end=$((SECONDS + 30))
  while [ -e "$config_dir/auth.json" ]; do
    [ $SECONDS -lt $end ] || fail "the page did not ask auth_status (stale session still there)"
    sleep 0.1
  done
  # load_node_config, the autostart query and the start-up save: there is no autostart entry, so
  # the file now says launchAtLogin false and keeps the loaded settings.
  end=$((SECONDS + 30))
  until grep -q '"launchAtLogin": false' "$config_dir/node-config.json"; do
    [ $SECONDS -lt $end ] || { cat "$config_dir/node-config.json" >&2; fail "no start-up save by the page"; }
    sleep 0.1
  done
  grep -q '"relayUrl": "ws://127.0.0.1:9/agent"' "$config_dir/node-config.json" || fail "the save lost the loaded settings"
  "$x11" wait "$title" viewable 30
  # The signed-out screen: its primary button's blue is on screen, the tab bar's grey is not.
  end=$((SECONDS + 30))
  while :; do
    import -window root "$work/page-screenshot.png"
    colors=$(convert "$work/page-screenshot.png" -format %c histogram:info:- 2>/dev/null || true)
    blue=$(printf '%s\n' "$colors" | awk '/#255FCB/ { print $1 + 0 }')
    [ "${blue:-0}" -gt 2000 ] && break
    [ $SECONDS -lt $end ] || fail "no signed-out screen"
    sleep 0.2
  done
  if printf '%s\n' "$colors" | grep -q '#E6E9ED'; then fail "the tab bar is shown while signed out"; fi
  if grep -E 'CONSOLE [A-Z ]*ERROR' "$work/first.log"; then fail "the page reported errors"; fi
  "$x11" close "$title"
  await_exit "$first" 30
  [ "$waited" = 0 ] || fail "exit status $waited after closing"
  echo "page ok"
  ;;
*) fail "unknown scenario $scenario" ;;
esac
