# SPDX-License-Identifier: Apache-2.0
# Cross build for arm64 with Debian's cross toolchain (g++-aarch64-linux-gnu).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#         -DQUILL_SYSROOT=/path/to/arm64/root ...
#
# With QUILL_SYSROOT (or the environment variable of that name) the C library,
# its headers and every other library come from that root alone (for the
# portable binary: a Debian 11 root, glibc 2.31); the cross toolchain's own
# C library (libc6-dev-arm64-cross, as new as the build machine's) is kept out
# of the search paths, where the compiler would otherwise look first. Only
# the compiler's own headers, libstdc++ and libgcc are the toolchain's.
# Without it, the cross toolchain's C library and multiarch arm64 packages.
#
# Programs built here run on the build machine under qemu-aarch64-static (the
# emulator that ctest and test discovery use; binfmt is not needed).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(quill_triplet aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${quill_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${quill_triplet}-g++)

# try_compile() projects read this file again: hand them the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILL_SYSROOT)
if(NOT QUILL_SYSROOT AND DEFINED ENV{QUILL_SYSROOT})
  set(QUILL_SYSROOT "$ENV{QUILL_SYSROOT}")
endif()

if(QUILL_SYSROOT)
  set(CMAKE_SYSROOT "${QUILL_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${QUILL_SYSROOT}")
  execute_process(COMMAND ${quill_triplet}-gcc -print-libgcc-file-name
    OUTPUT_VARIABLE quill_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(quill_gcc_dir "${quill_libgcc}" DIRECTORY)
  execute_process(COMMAND ${quill_triplet}-gcc -dumpversion
    OUTPUT_VARIABLE quill_gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(quill_cxx_headers /usr/${quill_triplet}/include/c++/${quill_gcc_version})
  set(quill_c_includes
    "-nostdinc -isystem ${quill_gcc_dir}/include -isystem ${QUILL_SYSROOT}/usr/include/${quill_triplet} -isystem ${QUILL_SYSROOT}/usr/include")
  set(CMAKE_C_FLAGS_INIT "${quill_c_includes}")
  set(CMAKE_CXX_FLAGS_INIT
    "-nostdinc++ -isystem ${quill_cxx_headers} -isystem ${quill_cxx_headers}/${quill_triplet} -isystem ${quill_cxx_headers}/backward ${quill_c_includes}")
  # Start files and libraries from the root before the toolchain's.
  set(quill_lib_dirs "-B${QUILL_SYSROOT}/usr/lib/${quill_triplet}/ -L${QUILL_SYSROOT}/usr/lib/${quill_triplet} -L${QUILL_SYSROOT}/lib/${quill_triplet} -Wl,-rpath-link,${QUILL_SYSROOT}/lib/${quill_triplet}:${QUILL_SYSROOT}/usr/lib/${quill_triplet}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${quill_lib_dirs}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${quill_lib_dirs}")
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L ${QUILL_SYSROOT})
else()
  set(CMAKE_FIND_ROOT_PATH /usr/${quill_triplet})
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/${quill_triplet})
endif()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
