# shellcheck shell=bash disable=SC2034,SC2154 # sourced by scripts/test, which defines the variables
# Habits the tree keeps, checked: every tracked C++ file as .clang-format
# wants it, every shell script clean under shellcheck, and clang-tidy
# (.clang-tidy) silent on our own sources.
stage checks
mapfile -t cxx_files < <(git ls-files '*.cpp' '*.h')
clang-format-16 --dry-run -Werror "${cxx_files[@]}" || fail "clang-format: the files above differ from .clang-format"

shell_scripts=()
while read -r file; do
  case "$file" in
    *.sh) shell_scripts+=("$file") ;;
    *) head -1 "$file" | grep -qE '^#!.*(/|env )(ba)?sh$' && shell_scripts+=("$file") ;;
  esac
done < <(git ls-files)
shellcheck -x "${shell_scripts[@]}" || fail "shellcheck"

# A configured tree is all clang-tidy needs (no build).
CC=clang-16 CXX=clang++-16 configure build-tidy -DPELORIX_TESTS=OFF
mapfile -t own_sources < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
run-clang-tidy-16 -quiet -p build-tidy -j "$jobs" "${own_sources[@]/#/$PWD/}" \
  >"$PELORIX_TEST_TMP/clang-tidy.log" 2>&1 || {
  grep -E 'warning:|error:' "$PELORIX_TEST_TMP/clang-tidy.log" | sort -u
  fail "clang-tidy"
}
