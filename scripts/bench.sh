#!/usr/bin/env bash
# Builds and runs the benchmarks. It builds only in its own Release tree, build-bench/ of the clone
# (or VESK_BENCH_DIR), never in the source tree or in the other build folders. Arguments are passed
# on to the protocol benchmark (Google Benchmark 1.7 options), e.g. --benchmark_filter=receive or
# --benchmark_min_time=0.5 (seconds, a plain number) or --benchmark_repetitions=5 (the printed
# ratios then use the medians). VESK_JOBS sets the parallel build jobs.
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
  relay_reader_bench
  generation_upload_bench
  inventory_bench
  live_ingest_bench
)

echo "bench: building in $root/$dir"
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON \
  -DVESK_BUILD_TESTS=ON -DVESK_BUILD_SHELL=OFF >/dev/null
cmake --build "$root/$dir" -j "$jobs" --target "${benches[@]}"
for bench in "${benches[@]}"; do
  printf '\n==== %s\n' "$bench"
  if [ "$bench" = vesk_bench ]; then "$root/$dir/$bench" "$@"; else "$root/$dir/$bench"; fi
done
