#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test:
#   1. the main build (all GoogleTest suites, the window tests under Xvfb, the frontend tests);
#   2. an AddressSanitizer/UndefinedBehaviorSanitizer build and a ThreadSanitizer build that run
#      the suites labelled "sanitize";
#   3. a clang libFuzzer build that runs each fuzzer for a short while.
# Set VESK_QUICK=1 to run only the main build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VESK_JOBS:-$(nproc)}

bash scripts/setup.sh

step() { printf '\n==== %s\n' "$*"; }

build() { # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

step "main build"
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_BENCH=ON
step "main tests"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [ "${VESK_QUICK:-0}" = 1 ]; then exit 0; fi

step "address and undefined-behaviour sanitizer build"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=address,undefined -DVESK_BUILD_SHELL=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L sanitize --timeout 600

step "thread sanitizer build"
build build-tsan -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=thread -DVESK_BUILD_SHELL=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L sanitize --timeout 600

step "fuzzers"
# clang 16 cannot use libstdc++ 12's <expected>, so the fuzzers build against libc++.
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_SHELL=OFF -DVESK_SANITIZE=address,undefined >/dev/null
fuzzers=$(cat build-fuzz/fuzzers.txt)
if [ -n "$fuzzers" ]; then
  cmake --build build-fuzz -j "$jobs" --target $fuzzers
fi
for fuzzer in $fuzzers; do
  corpus="$root/fuzz/corpus/$fuzzer"
  work=$(mktemp -d)
  if [ -d "$corpus" ]; then cp -r "$corpus"/. "$work"/; fi
  echo "fuzzing $fuzzer"
  log="build-fuzz/$fuzzer.log"
  if ! "build-fuzz/$fuzzer" -max_total_time="${VESK_FUZZ_SECONDS:-20}" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/$fuzzer-" "$work" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzzer $fuzzer found a problem; the input is kept as build-fuzz/$fuzzer-*" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" || true
  rm -rf "$work"
done

step "all tests passed"
