#!/usr/bin/env bash
# Builds and runs the benchmarks (Release build in build-bench). Arguments are passed on to every
# benchmark program, e.g. --benchmark_filter=encode or --benchmark_min_time=0.5s.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VESK_JOBS:-$(nproc)}
dir=${VESK_BENCH_DIR:-build-bench}

# The benchmark programs, one a line.
benches=(
  vesk_bench
  asr_download_bench
  relay_writer_bench
  generation_upload_bench
  inventory_bench
  live_ingest_bench
)

cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON \
  -DVESK_BUILD_TESTS=ON -DVESK_BUILD_SHELL=OFF >/dev/null
cmake --build "$root/$dir" -j "$jobs" --target "${benches[@]}"
for bench in "${benches[@]}"; do
  printf '\n==== %s\n' "$bench"
  if [ "$bench" = vesk_bench ]; then "$root/$dir/$bench" "$@"; else "$root/$dir/$bench"; fi
done
