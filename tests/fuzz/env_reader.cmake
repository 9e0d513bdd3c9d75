pelorix_fuzz(env_reader_fuzz
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/env_reader_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/env_reader
  LIBS pelorix_config)
