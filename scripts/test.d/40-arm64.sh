# shellcheck shell=bash disable=SC2034,SC2154 # sourced by scripts/test, which defines the variables
# arm64, the box's architecture: a cross build with Debian's cross compiler,
# the tests that need no broker, HTTP server or host service run under
# qemu-user (through CMAKE_CROSSCOMPILING_EMULATOR, no binfmt_misc needed),
# and the arm64 package, checked like the amd64 one. Only what those tests and
# the package need is built.
#
# Left out under emulation: labels broker, e2e, cluster, http, cups (servers
# and clients on the network) and packaging (host tools, already run natively), and
# Process.MissingProgramIsAStartError and PrintTest.MissingSpoolerClientIsAnError:
# qemu-user runs posix_spawn's vfork as a plain fork, so a failed exec shows as
# exit status 127 instead of an error (on the box's real kernel it is an error).
arm64_unwanted='broker|e2e|cluster|http|packaging|cups|slow'

# The toolchain, then the build; scripts/test runs both in the background.
arm64_deps() {
  scripts/install-arm64-deps
}
arm64_build() {
  # The package installs what is built (the programs, the manual pages and the
  # changelog); `install` must not build everything.
  configure build-arm64 "${optimised[@]}" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake" || return 1
  local targets
  mapfile -t targets < <(test_targets build-arm64 '.*' "$arm64_unwanted")
  build build-arm64 pelorix pelorix-request pelorix-usb-device pelorix_manpages pelorix_deb_changelog "${targets[@]}"
}

arm64_tests() {
  stage arm64-tests
  # Death tests fork without re-running the test binary: an exec of an arm64
  # program from inside the emulator needs binfmt_misc.
  GTEST_DEATH_TEST_STYLE=fast run_ctest arm64 build-arm64 "$arm64_unwanted" \
    -E '(^(Process\.MissingProgramIsAStartError|PrintTest\.MissingSpoolerClientIsAnError)|_NOT_BUILT)$'
  stage arm64-package
  rm -f build-arm64/pelorix_*_arm64.deb
  if (cd build-arm64 && cpack >"$PELORIX_TEST_TMP/cpack-arm64.log" 2>&1) &&
    PELORIX_DEB="$(ls build-arm64/pelorix_*_arm64.deb)" PELORIX_BUILD_DIR="$PWD/build-arm64" \
      bash tests/packaging/package_test.sh; then
    echo "arm64 package: $(ls build-arm64/pelorix_*_arm64.deb)"
  else
    cat "$PELORIX_TEST_TMP/cpack-arm64.log"
    fail "arm64 package"
  fi
}
