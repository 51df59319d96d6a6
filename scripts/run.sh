#!/usr/bin/env bash
# Sets up the machine, builds the program and runs it. Arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${VESK_JOBS:-$(nproc)}" --target vesk-run-node
exec build/vesk-run-node "$@"
