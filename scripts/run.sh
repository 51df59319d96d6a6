#!/usr/bin/env bash
# Sets up the machine, builds the program and runs it. Arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${VESK_JOBS:-$(nproc)}" --target vesk-run-node
# The program refuses to run as root: under sudo, run it as the user who asked.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  exec runuser -u "$SUDO_USER" -- build/vesk-run-node "$@"
fi
exec build/vesk-run-node "$@"
