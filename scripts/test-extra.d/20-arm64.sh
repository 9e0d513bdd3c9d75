# arm64, the box's architecture: a cross build with Debian's cross compiler,
# the tests that need no broker, HTTP server or host service run under
# qemu-user (through CMAKE_CROSSCOMPILING_EMULATOR, no binfmt_misc needed),
# and the arm64 package, checked like the amd64 one.
#
# Left out under emulation: labels broker, e2e, http (servers and clients on
# the network) and packaging (host tools, already run natively), and
# Process.MissingProgramIsAStartError and PrintTest.MissingSpoolerClientIsAnError:
# qemu-user runs posix_spawn's vfork as a plain fork, so a failed exec shows as
# exit status 127 instead of an error (on the box's real kernel it is an error).
# PELORIX_SKIP_ARM64=1 skips the stage.
if [ "${PELORIX_SKIP_ARM64:-0}" = 1 ]; then
  echo "=== [arm64] skipped (PELORIX_SKIP_ARM64=1)"
else
  echo "=== [arm64] cross build, tests under qemu-user, package"
  arm64_start=$SECONDS
  if scripts/install-arm64-deps; then
    # Death tests fork without re-running the test binary: an exec of an arm64
    # program from inside the emulator needs binfmt_misc.
    GTEST_DEATH_TEST_STYLE=fast \
    CTEST_ARGS='-LE broker|e2e|http|packaging -E ^(Process\.MissingProgramIsAStartError|PrintTest\.MissingSpoolerClientIsAnError)$' \
      run_suite arm64 build-arm64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64.cmake"
    rm -f build-arm64/pelorix_*_arm64.deb
    if (cd build-arm64 && cpack >"$PELORIX_TEST_TMP/cpack-arm64.log" 2>&1) &&
      PELORIX_DEB="$(ls build-arm64/pelorix_*_arm64.deb)" PELORIX_BUILD_DIR="$PWD/build-arm64" \
        bash tests/packaging/package_test.sh; then
      echo "arm64 package: $(ls build-arm64/pelorix_*_arm64.deb)"
    else
      echo "arm64 package FAILED"; cat "$PELORIX_TEST_TMP/cpack-arm64.log"; status=1
    fi
  else
    echo "arm64 toolchain could not be installed"; status=1
  fi
  echo "=== [arm64] stage took $((SECONDS - arm64_start)) s"
fi
