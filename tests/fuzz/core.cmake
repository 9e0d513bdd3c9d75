# Decoding of core-service answers into their records.
pelorix_fuzz(core_decode_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/core_decode_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/core_decode
  LIBS pelorix_core)
