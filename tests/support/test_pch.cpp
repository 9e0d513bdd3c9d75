// Builds tests/support/test_pch.h once, for every test binary to reuse.
