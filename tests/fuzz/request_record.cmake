# The request record's file reader.
pelorix_fuzz(request_record_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/request_record_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/request_record
  LIBS pelorix_request_record)
