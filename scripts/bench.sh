#!/usr/bin/env bash
# Builds and runs the benchmarks. It builds only in its own Release tree, build-bench/ of the clone
# (or VESK_BENCH_DIR), never in the source tree or in the other build folders. Arguments are passed
# on to the protocol benchmark (Google Benchmark 1.7 options), e.g. --benchmark_filter=receive or
# --benchmark_min_time=0.5 (seconds, a plain number) or --benchmark_repetitions=5 (the printed
# ratios then use the medians). VESK_JOBS sets the parallel build jobs.
#
# The protocol benchmark's kind-by-kind ratios of the small kinds move with where the code lands in
# memory (by 0.4 between byte-identical copies of one binary), so its alternating pairs are run
# again from VESK_BENCH_COPIES further copies of the binary (default 2); compare a kind across the
# copies, not one copy's figure. The transfer benchmarks compare calls inside their process with
# whole tool processes (curl, openssl) and give the figure of the node as a whole process beside.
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
  graph_transfer_bench
)

echo "bench: building in $root/$dir"
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_BENCH=ON \
  -DVESK_BUILD_TESTS=ON -DVESK_BUILD_SHELL=OFF >/dev/null
cmake --build "$root/$dir" -j "$jobs" --target "${benches[@]}"
copies=${VESK_BENCH_COPIES:-2}
for bench in "${benches[@]}"; do
  printf '\n==== %s\n' "$bench"
  if [ "$bench" = vesk_bench ]; then
    "$root/$dir/$bench" "$@"
    for ((copy = 1; copy <= copies; copy++)); do
      cp "$root/$dir/$bench" "$root/$dir/$bench.copy$copy"
      printf '\n==== %s, copy %d of the binary (alternating pairs only)\n' "$bench" "$copy"
      "$root/$dir/$bench.copy$copy" --benchmark_filter=none
      rm -f "$root/$dir/$bench.copy$copy"
    done
  else
    "$root/$dir/$bench"
  fi
done
