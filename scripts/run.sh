#!/usr/bin/env bash
# Builds the program and runs it, as your own user in your desktop session. When Debian packages
# are missing it runs the set-up through sudo first. Arguments are passed on to the program.
# VESK_JOBS (or CMAKE_BUILD_PARALLEL_LEVEL) sets the parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

# The program refuses root, and under sudo it would lose the session's bus and runtime folder
# and start beside a copy already running in the session: set up as root, run as the user.
if [ "$(id -u)" -eq 0 ]; then
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    bash scripts/setup.sh
    echo "run.sh: set-up done. Now start the program as $SUDO_USER, without sudo: bash scripts/run.sh" >&2
  else
    echo "run.sh: the program does not run as root. Set up with 'sudo bash scripts/setup.sh'" \
         "(or 'bash scripts/setup.sh' as root), then run 'bash scripts/run.sh' as yourself." >&2
  fi
  exit 1
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: the program shows a window and needs a desktop session (DISPLAY or WAYLAND_DISPLAY is not set)." >&2
  exit 1
fi

if ! bash scripts/setup.sh --check >/dev/null; then
  bash scripts/setup.sh --check || true
  if ! command -v sudo >/dev/null; then
    echo "run.sh: install them as root with 'bash scripts/setup.sh', then run this again." >&2
    exit 1
  fi
  echo "run.sh: installing them with sudo"
  sudo bash scripts/setup.sh
fi
bash scripts/node.sh

jobs=${VESK_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target vesk-run-node
exec build/vesk-run-node "$@"
