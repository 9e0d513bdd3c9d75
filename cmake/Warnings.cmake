# One warnings target, linked by our own targets only (never by third-party code).
add_library(pelorix_warnings INTERFACE)
target_compile_options(pelorix_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wsuggest-override -Wnon-virtual-dtor>
  -Wcast-qual -Wformat=2 -Wundef -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(pelorix_warnings INTERFACE -Wthread-safety)
endif()
if(PELORIX_WERROR)
  target_compile_options(pelorix_warnings INTERFACE -Werror)
endif()
