pelorix_fuzz(env_reader_fuzz
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/env_reader_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/env_reader
  LIBS pelorix_config)
if(PELORIX_LIBFUZZER)
  # The reader and the writer are compiled into the fuzzer itself, so that
  # libFuzzer sees their coverage; the library stays uninstrumented for the rest.
  get_target_property(_env_reader_sources pelorix_config SOURCES)
  list(TRANSFORM _env_reader_sources PREPEND ${PROJECT_SOURCE_DIR}/src/config/)
  target_sources(env_reader_fuzz PRIVATE ${_env_reader_sources})
endif()
