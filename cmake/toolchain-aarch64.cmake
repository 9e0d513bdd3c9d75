# Cross build for the box (Debian arm64) on a Debian amd64 machine, with
# crossbuild-essential-arm64 and the :arm64 -dev packages (multiarch).
# Tests run through qemu-user: ctest and gtest discovery use
# CMAKE_CROSSCOMPILING_EMULATOR, so binfmt_misc is not needed.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PELORIX_TRIPLET aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${PELORIX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${PELORIX_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${PELORIX_TRIPLET})

# Multiarch: the target's libraries live in /usr/lib/aarch64-linux-gnu of this
# machine, its headers in /usr/include. Programs (pkg-config, code generators)
# are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${PELORIX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config must read the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${PELORIX_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulated programs load the multiarch arm64 C library of this machine
# (libc6:arm64, /lib/ld-linux-aarch64.so.1), the same one the -dev packages
# were built against. The cross toolchain's copy under /usr/aarch64-linux-gnu
# (qemu -L) is only a fallback: mixed with the multiarch libraries, new
# threads hang under qemu 7.2.
find_program(PELORIX_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(PELORIX_QEMU)
  if(EXISTS /lib/ld-linux-aarch64.so.1)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORIX_QEMU})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PELORIX_QEMU} -L /usr/${PELORIX_TRIPLET})
  endif()
endif()
