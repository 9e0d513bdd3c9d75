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

# clang before 19 reports an older concepts level, which hides libstdc++ 12's
# <expected>; the features it needs are there since clang 16.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L>")
endif()
