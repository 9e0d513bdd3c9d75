# clang 16 build: thread-safety analysis as errors, and a short libFuzzer run of
# every fuzz target on a scratch copy of its seed corpus.
echo "=== [clang] thread-safety build and fuzzing"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-clang -G Ninja -DPELORIX_WERROR=ON -DPELORIX_LIBFUZZER=ON >/dev/null
if ninja -C build-clang -j "$jobs"; then
  for fuzzer in build-clang/tests/fuzz/*_fuzz; do
    [ -x "$fuzzer" ] || continue
    name="$(basename "$fuzzer" _fuzz)"
    seeds="tests/fuzz/corpus/$name"
    scratch="$PELORIX_TEST_TMP/fuzz-$name"
    mkdir -p "$scratch"
    [ -d "$seeds" ] && cp -r "$seeds/." "$scratch/"
    if "$fuzzer" -max_total_time="${PELORIX_FUZZ_SECONDS:-20}" -print_final_stats=0 "$scratch" >"$PELORIX_TEST_TMP/fuzz-$name.log" 2>&1; then
      echo "fuzz $name: ok"
    else
      echo "fuzz $name: FAILED"; tail -40 "$PELORIX_TEST_TMP/fuzz-$name.log"; status=1
    fi
  done
else
  echo "clang build FAILED"; status=1
fi
