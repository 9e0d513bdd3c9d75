# shellcheck shell=bash disable=SC2034,SC2154 # sourced by scripts/test, which defines the variables
# One clang 16 build does three jobs: ASan+UBSan for the tests, the
# thread-safety analysis (errors under -Werror), and libFuzzer binaries that
# run a while on a scratch copy of each seed corpus.
# The build; scripts/test runs it in the background while the normal tests run.
clang_build() {
  CC=clang-16 CXX=clang++-16 configure build-clang -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" \
    -DPELORIX_SANITIZE=address,undefined -DPELORIX_LIBFUZZER=ON || return 1
  build build-clang
}

clang_stage() {
  stage clang-build-wait
  await clang-build || return 0

  stage clang-tests
  # The packaging tests check host tools and scripts, not the code, and the
  # cluster tests the broker's behaviour more than the code: the normal stage
  # runs them.
  run_ctest asan-ubsan build-clang "slow|packaging|cluster"

  stage fuzz
  # All fuzzers at once, each on a scratch copy of its seed corpus.
  local fuzzer name seeds scratch
  local -A fuzz_pids=()
  for fuzzer in build-clang/tests/fuzz/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    name="$(basename "$fuzzer" _fuzz)"
    seeds="tests/fuzz/corpus/$name"
    scratch="$PELORIX_TEST_TMP/fuzz-$name"
    mkdir -p "$scratch"
    [ -d "$seeds" ] && cp -r "$seeds/." "$scratch/"
    "$fuzzer" -max_total_time="${PELORIX_FUZZ_SECONDS:-20}" -print_final_stats=0 "$scratch" \
      >"$PELORIX_TEST_TMP/fuzz-$name.log" 2>&1 &
    fuzz_pids[$name]=$!
  done
  for name in "${!fuzz_pids[@]}"; do
    if wait "${fuzz_pids[$name]}"; then
      echo "fuzz $name: ok"
    else
      tail -40 "$PELORIX_TEST_TMP/fuzz-$name.log"
      fail "fuzz $name"
    fi
  done
}
