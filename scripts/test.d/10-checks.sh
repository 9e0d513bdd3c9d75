# shellcheck shell=bash disable=SC2034,SC2154 # sourced by scripts/test, which defines the variables
# Habits the tree keeps, checked: every tracked C++ file as .clang-format
# wants it, every shell script clean under shellcheck, and clang-tidy
# (.clang-tidy) silent on our own sources.
checks() {
  stage checks
  local cxx_files shell_scripts=() file
  mapfile -t cxx_files < <(git ls-files '*.cpp' '*.h')
  clang-format-16 --dry-run -Werror "${cxx_files[@]}" || fail "clang-format: the files above differ from .clang-format"

  while read -r file; do
    case "$file" in
      *.sh) shell_scripts+=("$file") ;;
      *) head -1 "$file" | grep -qE '^#!.*(/|env )(ba)?sh$' && shell_scripts+=("$file") ;;
    esac
  done < <(git ls-files)
  shellcheck -x "${shell_scripts[@]}" || fail "shellcheck"

  # clang-tidy needs a configured tree, no build. It takes minutes of
  # processor time, so scripts/test runs clang_tidy in the background at low
  # priority, where it takes what the timer-bound tests leave idle.
  CC=clang-16 CXX=clang++-16 configure build-tidy -DPELORIX_TESTS=OFF || true
}

clang_tidy() {
  local sources
  mapfile -t sources < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
  if ! run-clang-tidy-16 -quiet -p build-tidy -j "$jobs" "${sources[@]/#/$PWD/}" \
    >"$PELORIX_TEST_TMP/clang-tidy.log" 2>&1; then
    grep -E 'warning:|error:' "$PELORIX_TEST_TMP/clang-tidy.log" | sort -u
    return 1
  fi
}
