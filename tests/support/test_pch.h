// The headers that nearly every test file parses, compiled once for all the
// test binaries (tests/CMakeLists.txt).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
