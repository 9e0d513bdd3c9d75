# The threaded broker layer once more under ThreadSanitizer (run_suite is
# defined by scripts/test).
CTEST_ARGS="-L broker" run_suite tsan build-tsan -DCMAKE_BUILD_TYPE=Debug -DPELORIX_SANITIZE=thread
