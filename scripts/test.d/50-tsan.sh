# shellcheck shell=bash disable=SC2034,SC2154 # sourced by scripts/test, which defines the variables
# The threaded broker layer under ThreadSanitizer: only the broker tests and
# what they need are built.

# The build; scripts/test runs this in the background.
tsan_build() {
  CC=clang-16 CXX=clang++-16 configure build-tsan -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" \
    -DPELORIX_SANITIZE=thread || return 1
  local targets
  mapfile -t targets < <(test_targets build-tsan broker 'slow|cluster')
  build build-tsan "${targets[@]}"
}

tsan_tests() {
  stage tsan-tests
  suite_passed=0 suite_failed=0 suite_skipped=0
  ctest_round tsan timers build-tsan -L broker -LE 'slow|cluster' -j "$timer_jobs"
  end_suite tsan
}
