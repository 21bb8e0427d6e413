# SPDX-License-Identifier: Apache-2.0
# Native x86_64 build against an older root (for the portable binary: a
# Debian 11 root, glibc 2.31), with the build machine's g++:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-gnu.cmake \
#         -DQUILL_SYSROOT=/path/to/amd64/root ...
#
# The C library, its headers and every other library come from the root; the
# compiler's own headers, libstdc++ and libgcc are the compiler's (g++ looks
# for those outside the root).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILL_SYSROOT)
if(NOT QUILL_SYSROOT AND DEFINED ENV{QUILL_SYSROOT})
  set(QUILL_SYSROOT "$ENV{QUILL_SYSROOT}")
endif()
if(NOT QUILL_SYSROOT)
  message(FATAL_ERROR "x86_64-linux-gnu.cmake: set QUILL_SYSROOT to the root to build against")
endif()
set(CMAKE_SYSROOT "${QUILL_SYSROOT}")
# The compiler's own library directories come before the root's in its
# search and include the build machine's /usr/lib/x86_64-linux-gnu: the
# root's start files and libraries are named first.
set(quill_lib_dirs "-B${QUILL_SYSROOT}/usr/lib/x86_64-linux-gnu/ -L${QUILL_SYSROOT}/usr/lib/x86_64-linux-gnu -L${QUILL_SYSROOT}/lib/x86_64-linux-gnu -Wl,-rpath-link,${QUILL_SYSROOT}/lib/x86_64-linux-gnu:${QUILL_SYSROOT}/usr/lib/x86_64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${quill_lib_dirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${quill_lib_dirs}")
set(CMAKE_FIND_ROOT_PATH "${QUILL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
