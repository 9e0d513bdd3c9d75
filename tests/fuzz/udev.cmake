pelorix_fuzz(uevent_fuzz
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/uevent_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/uevent
  LIBS pelorix_platform_udev pelorix_platform_udev_sender)
