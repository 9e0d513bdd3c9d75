find_package(GTest REQUIRED)
include(GoogleTest)

# pelorix_test_labels(TARGET label...)
# Records which ctest labels a test binary's cases carry, so that a stage that
# runs only some labels builds only their binaries (see pelorix_write_test_targets).
function(pelorix_test_labels target)
  set(labels ${ARGN})
  if(NOT labels)
    set(labels none)
  endif()
  list(JOIN labels "," joined)
  set_property(GLOBAL APPEND PROPERTY PELORIX_TEST_TARGETS "${target} ${joined}")
endfunction()

# Writes <build>/test-targets.txt: one line "target label,label" per test binary.
function(pelorix_write_test_targets)
  get_property(lines GLOBAL PROPERTY PELORIX_TEST_TARGETS)
  list(JOIN lines "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/test-targets.txt "${text}\n")
endfunction()

if(PELORIX_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "PELORIX_LIBFUZZER needs clang 16 or newer (std::expected with libstdc++ 12): "
                        "apt-get install clang-16 libclang-rt-16-dev, then configure with "
                        "CC=clang-16 CXX=clang++-16")
  endif()
endif()

# pelorix_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1] [TIMEOUT s] [SLOW pattern])
# One gtest binary; every test case becomes a ctest test. Tests find the build
# and source trees through pelorix::testing::BuildDir() / SourceDir(). The
# cases whose names match the gtest pattern SLOW also carry the label slow
# (run by the normal stage only).
function(pelorix_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SLOW" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} pelorix_testsupport GTest::gmock GTest::gtest_main pelorix_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SLOW)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${T_SLOW}" PROPERTIES ${props})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_SLOW}" TEST_LIST ${name}_slow_tests
      PROPERTIES TIMEOUT ${T_TIMEOUT})
    # A label list cannot pass through gtest_discover_tests: ctest sets it once
    # the discovered tests are known (nothing to do when the binary was not built).
    set(labels ${T_LABELS} slow)
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_slow_labels.cmake)
    file(WRITE ${include_file}
      "if(${name}_slow_tests)\n  set_tests_properties(\${${name}_slow_tests} PROPERTIES LABELS \"${labels}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
  pelorix_test_labels(${name} ${T_LABELS})
endfunction()

# pelorix_fuzz(NAME SOURCE f.cpp CORPUS dir LIBS lib...)
# With PELORIX_LIBFUZZER (clang) a real libFuzzer binary; otherwise a replay
# binary that runs every corpus file once, registered as a ctest regression test.
# The first library of LIBS is the code under test: for libFuzzer its sources
# are compiled into the fuzzer itself, so that its coverage guides the search
# (the libraries stay uninstrumented for everything else).
function(pelorix_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCE})
  target_link_libraries(${name} PRIVATE ${F_LIBS} pelorix_warnings)
  if(PELORIX_LIBFUZZER)
    list(GET F_LIBS 0 under_test)
    get_target_property(lib_sources ${under_test} SOURCES)
    get_target_property(lib_dir ${under_test} SOURCE_DIR)
    foreach(src IN LISTS lib_sources)
      if(NOT IS_ABSOLUTE "${src}")
        set(src "${lib_dir}/${src}")
      endif()
      target_sources(${name} PRIVATE "${src}")
    endforeach()
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME ${name}.corpus COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES LABELS fuzz TIMEOUT 120)
    pelorix_test_labels(${name} fuzz)
  endif()
endfunction()
