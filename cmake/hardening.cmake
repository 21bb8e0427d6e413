# SPDX-License-Identifier: Apache-2.0
# Debian's hardening flags for every target of the project: what
# `dpkg-buildflags` gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all (stack
# protector, fortified calls, format checks, -z relro -z now), plus stack clash
# protection and the processor's control-flow protection (-fcf-protection on
# x86_64, -mbranch-protection=standard on arm64) where the compiler knows
# them, and a position-independent executable. Without dpkg-buildflags (a
# builder that is not Debian) the same flags are set from the list below.
#
# Off in sanitized and fuzz builds: the sanitizers' interceptors and
# _FORTIFY_SOURCE's checking wrappers replace the same calls.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(QUILL_HARDEN "Build with Debian's hardening flags" ON)
if(QUILL_SANITIZE OR QUILL_FUZZ)
  set(QUILL_HARDEN OFF)
endif()

if(QUILL_HARDEN)
  # Debian's architecture name of the target, for dpkg-buildflags.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(quill_deb_arch arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(quill_deb_arch amd64)
  else()
    set(quill_deb_arch "")
  endif()

  find_program(QUILL_DPKG_BUILDFLAGS dpkg-buildflags)
  set(quill_harden_compile "")
  set(quill_harden_link "")
  if(QUILL_DPKG_BUILDFLAGS)
    set(quill_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
    if(quill_deb_arch)
      list(APPEND quill_env DEB_HOST_ARCH=${quill_deb_arch})
    endif()
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env ${quill_env} ${QUILL_DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE quill_flags OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE quill_rc)
      if(NOT quill_rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      separate_arguments(quill_flags UNIX_COMMAND "${quill_flags}")
      foreach(flag IN LISTS quill_flags)
        # Optimisation, debug information and path maps stay the build
        # type's; only the hardening is taken.
        if(flag MATCHES "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
          continue()
        endif()
        if(kind STREQUAL "LDFLAGS")
          list(APPEND quill_harden_link ${flag})
        else()
          list(APPEND quill_harden_compile ${flag})
        endif()
      endforeach()
    endforeach()
  else()
    set(quill_harden_compile -fstack-protector-strong -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2)
    set(quill_harden_link -Wl,-z,relro -Wl,-z,now)
  endif()

  # Fortified calls need optimisation; an unoptimised build gets a warning
  # from glibc and nothing else, so it is left out there.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(FILTER quill_harden_compile EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  endif()

  set(quill_extra -fstack-clash-protection)
  if(quill_deb_arch STREQUAL "amd64")
    list(APPEND quill_extra -fcf-protection)
  elseif(quill_deb_arch STREQUAL "arm64")
    list(APPEND quill_extra -mbranch-protection=standard)
  endif()
  foreach(flag IN LISTS quill_extra)
    if(NOT flag IN_LIST quill_harden_compile)
      string(MAKE_C_IDENTIFIER "QUILL_HAS${flag}" quill_var)
      check_cxx_compiler_flag(${flag} ${quill_var})
      if(${quill_var})
        list(APPEND quill_harden_compile ${flag})
      endif()
    endif()
  endforeach()

  # Fortified read() and write() warn when their result is unused, and GCC
  # does not take a cast to void as using it: the project's code marks each
  # deliberate discard with that cast.
  list(APPEND quill_harden_compile -Wno-unused-result)
  add_compile_options(${quill_harden_compile})
  add_link_options(${quill_harden_link})
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  list(JOIN quill_harden_compile " " quill_c)
  list(JOIN quill_harden_link " " quill_l)
  message(STATUS "Hardening: ${quill_c}; link: ${quill_l}; PIE")
endif()
