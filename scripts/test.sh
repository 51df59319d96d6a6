#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test:
#   1. the main build (all GoogleTest suites, the window tests under Xvfb, the frontend tests);
#   2. an AddressSanitizer/UndefinedBehaviorSanitizer build and a ThreadSanitizer build that run
#      the suites labelled "sanitize" (and build nothing else);
#   3. a clang libFuzzer build that runs each fuzzer for a short while;
#   4. the web page built and tested as a new user on a machine without Node.js would, with the
#      pinned Node.js and npm that the set-up installs (scripts/pinned-node.sh; needs root).
# Every stage runs even when an earlier one failed; each prints its wall time, and the last line
# is the total over all stages, "N passed, M failed" (a test case or a fuzz target counts one, a
# build that fails counts one failure). The exit code is non-zero when anything failed.
# VESK_QUICK=1 runs only the main build; VESK_STAGES picks stages by name (a comma-separated list
# of main, asan, tsan, fuzz, pinned; all by default); VESK_JOBS (or CMAKE_BUILD_PARALLEL_LEVEL) sets the
# parallel jobs; VESK_FUZZ_SECONDS the time per fuzzer (default 20).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${VESK_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}

stages=${VESK_STAGES:-main,asan,tsan,fuzz,pinned}
if [ "${VESK_QUICK:-0}" = 1 ]; then stages=main; fi
wanted() { [[ ,$stages, == *,$1,* ]]; }

passed=0
failed=0
times=()
run_start=$(date +%s)

elapsed() { local s=$(($(date +%s) - $1)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

finish() {
  printf '\n==== wall time\n'
  printf '  %s\n' "${times[@]}" "total: $(elapsed "$run_start")"
  if command -v ccache >/dev/null; then ccache -s 2>/dev/null | grep -E '^ *(Hits|Misses):' || true; fi
  printf '%d passed, %d failed\n' "$passed" "$failed"
  if [ "$failed" -ne 0 ]; then exit 1; fi
  exit 0
}

stage_name=
stage_start=
stage() {
  if [ -n "$stage_name" ]; then times+=("$stage_name: $(elapsed "$stage_start")"); fi
  stage_name=$1
  stage_start=$(date +%s)
  printf '\n==== %s\n' "$1"
}
end_stage() {
  if [ -n "$stage_name" ]; then
    times+=("$stage_name: $(elapsed "$stage_start")")
    printf '==== %s took %s\n' "$stage_name" "$(elapsed "$stage_start")"
  fi
  stage_name=
}

# The compile cache, shared by all build trees and by later clones (paths are taken relative to
# the clone, so a clone in another folder hits the same entries). It lives outside the clone.
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  case "$(ccache --get-config cache_dir 2>/dev/null)/" in
    "$root"/*) export CCACHE_DIR="${HOME:-/root}/.cache/vesk-ccache" ;;
  esac
  ccache -z >/dev/null 2>&1 || true
fi

configure() { # configure <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
}

# build <dir> [targets...]: a failed build counts one failure.
build() {
  local dir=$1; shift
  local targets=()
  if [ $# -gt 0 ]; then targets=(--target "$@"); fi
  if ! cmake --build "$root/$dir" -j "$jobs" "${targets[@]}"; then
    echo "build in $dir failed" >&2
    failed=$((failed + 1))
    return 1
  fi
}

# count_ctest <log> <exit code> <what>: adds the cases that passed and failed in ctest's output
# to the totals; a run that failed without a failed case, or ran no test, counts one failure.
count_ctest() {
  local log=$1 rc=$2 what=$3
  local line total bad
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then failed=$((failed + 1)); fi
  elif [ "$rc" -ne 0 ] || ! grep -q 'tests passed' "$log"; then
    echo "$what ran no test" >&2
    failed=$((failed + 1))
  fi
}

# run_ctest <dir> [VAR=value...] [--] <ctest args...>: runs ctest with those variables set and
# adds the cases that passed and failed to the totals.
run_ctest() {
  local dir=$1; shift
  local vars=()
  while [ $# -gt 0 ] && [[ $1 == *=* ]]; do vars+=("$1"); shift; done
  if [ "${1:-}" = -- ]; then shift; fi
  local log="$root/$dir/ctest.log"
  env "${vars[@]}" ctest --test-dir "$root/$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 "$@" 2>&1 \
    | tee "$log"
  count_ctest "$log" "${PIPESTATUS[0]}" "ctest in $dir"
}

stage "set-up"
if ! bash scripts/setup.sh; then
  failed=$((failed + 1))
  end_stage
  finish
fi
end_stage

if wanted main; then
  stage "main build"
  configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_BENCH=ON -DVESK_BUILD_SHELL=ON
  if build build; then
    stage "main tests"
    run_ctest build
  fi
  end_stage
fi

# The sanitizer trees build only the test programs of the suites they run.
sanitizer_stage() { # sanitizer_stage <dir> <sanitizers> <environment...>
  local dir=$1 sanitizers=$2; shift 2
  configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE="$sanitizers" -DVESK_BUILD_SHELL=OFF \
    -DVESK_BUILD_BENCH=OFF
  local targets
  mapfile -t targets <"$root/$dir/sanitize_tests.txt"
  if [ "${#targets[@]}" -eq 0 ]; then
    echo "no test program is labelled sanitize" >&2
    failed=$((failed + 1))
    return
  fi
  if build "$dir" "${targets[@]}"; then
    run_ctest "$dir" "$@" -- -L sanitize
  fi
}

if wanted asan; then
  stage "address and undefined-behaviour sanitizer build and tests"
  sanitizer_stage build-asan address,undefined ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
  end_stage
fi

if wanted tsan; then
  stage "thread sanitizer build and tests"
  sanitizer_stage build-tsan thread "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1"
  end_stage
fi

if wanted pinned; then
  stage "web page with the pinned Node.js, as a new user"
  mkdir -p "$root/build"
  pinned_log="$root/build/pinned-node.log"
  bash scripts/pinned-node.sh 2>&1 | tee "$pinned_log"
  count_ctest "$pinned_log" "${PIPESTATUS[0]}" "the pinned Node.js stage"
  end_stage
fi

if ! wanted fuzz; then finish; fi
stage "fuzzers"
# clang 16 cannot use libstdc++ 12's <expected>, so the fuzzers build against libc++.
configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DVESK_BUILD_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_SHELL=OFF -DVESK_BUILD_BENCH=OFF \
  -DVESK_SANITIZE=address,undefined
mapfile -t fuzzers <"$root/build-fuzz/fuzzers.txt"
if [ "${#fuzzers[@]}" -eq 0 ]; then
  echo "no fuzz target" >&2
  failed=$((failed + 1))
elif build build-fuzz "${fuzzers[@]}"; then
  for fuzzer in "${fuzzers[@]}"; do
    corpus="$root/fuzz/corpus/$fuzzer"
    work=$(mktemp -d)
    if [ -d "$corpus" ]; then cp -r "$corpus"/. "$work"/; fi
    log="$root/build-fuzz/$fuzzer.log"
    if "$root/build-fuzz/$fuzzer" -max_total_time="${VESK_FUZZ_SECONDS:-20}" -max_len=4096 \
        -print_final_stats=1 -artifact_prefix="$root/build-fuzz/$fuzzer-" "$work" >"$log" 2>&1; then
      passed=$((passed + 1))
      verdict=passed
    else
      failed=$((failed + 1))
      verdict=FAILED
      tail -n 60 "$log"
      echo "fuzzer $fuzzer found a problem; the input is kept as build-fuzz/$fuzzer-*" >&2
    fi
    # The coverage it reached (edges, features) and how much it ran.
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    added=$(sed -n 's/^stat::new_units_added: *//p' "$log")
    printf 'fuzz %s: %s, %s, runs %s, new units %s\n' "$fuzzer" "$verdict" "${cov:-cov: ?}" "${runs:-?}" "${added:-?}"
    rm -rf "$work"
  done
fi
end_stage

finish
