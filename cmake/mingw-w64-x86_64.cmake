# Cross-compilation to Windows x64 with mingw-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of the cross build run under Wine.
find_program(WINE_EXECUTABLE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})

# The static libcrypto cross-built from Debian's OpenSSL source (scripts/build-openssl-mingw.sh).
# Without -DOPENSSL_ROOT_DIR the newest complete build in the script's cache is used:
# $ZMT300_CACHE/openssl-mingw-<version>, else the caches that scripts/test.sh defaults to
# (/var/cache/zmt300, then the user's ~/.cache/zmt300).
if(NOT OPENSSL_ROOT_DIR)
  if(DEFINED ENV{ZMT300_CACHE} AND NOT "$ENV{ZMT300_CACHE}" STREQUAL "")
    set(_skf_caches "$ENV{ZMT300_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_skf_caches /var/cache/zmt300 "$ENV{XDG_CACHE_HOME}/zmt300")
  else()
    set(_skf_caches /var/cache/zmt300 "$ENV{HOME}/.cache/zmt300")
  endif()
  set(_skf_openssl_dirs)
  foreach(_c ${_skf_caches})
    file(GLOB _found LIST_DIRECTORIES true "${_c}/openssl-mingw-*")
    list(SORT _found COMPARE NATURAL ORDER DESCENDING)
    list(APPEND _skf_openssl_dirs ${_found})
  endforeach()
  foreach(_d ${_skf_openssl_dirs})
    if(EXISTS "${_d}/lib/libcrypto.a" AND EXISTS "${_d}/include/openssl/opensslv.h")
      set(OPENSSL_ROOT_DIR "${_d}" CACHE PATH "The mingw OpenSSL (scripts/build-openssl-mingw.sh)")
      break()
    endif()
  endforeach()
endif()
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
