# Installs the build tree into a temporary prefix and uses it as another program would:
# the files and the SONAME, a C program built with pkg-config's flags, and a CMake project
# with find_package(skf); both programs run. Run by CTest (tests/install/CMakeLists.txt).
cmake_minimum_required(VERSION 3.25)

function(fail what)
  message(FATAL_ERROR "install check failed: ${what}")
endfunction()

# run(<what> <command>...): runs the command, fails with its output unless it exits 0; the
# output is left in RUN_OUTPUT.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  string(STRIP "${out}" out)
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

# Whatever the library opens at load time stays inside this run.
string(RANDOM LENGTH 8 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 _tag)
set(ENV{ZMT300_IPC_PREFIX} "zti${_tag}_")
set(ENV{ZMT300_REGISTRY} ${WORK_DIR}/none.reg)

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The files: the library with its version and SONAME links, the headers, the package files.
file(GLOB_RECURSE _pc ${prefix}/*/pkgconfig/skf.pc)
list(LENGTH _pc _n)
if(NOT _n EQUAL 1)
  fail("one skf.pc under ${prefix} (found: ${_pc})")
endif()
get_filename_component(_pcdir ${_pc} DIRECTORY)
get_filename_component(_libdir ${_pcdir} DIRECTORY)
foreach(f libskf.so libskf.so.${SOVERSION} libskf.so.${VERSION} cmake/skf/skfConfig.cmake cmake/skf/skfConfigVersion.cmake)
  if(NOT EXISTS ${_libdir}/${f})
    fail("${_libdir}/${f} installed")
  endif()
endforeach()
foreach(f skf.h skf_formatinfo.h)
  if(NOT EXISTS ${prefix}/include/${f})
    fail("${prefix}/include/${f} installed")
  endif()
endforeach()
find_program(READELF NAMES readelf REQUIRED)
run("readelf" ${READELF} -d ${_libdir}/libskf.so.${VERSION})
if(NOT RUN_OUTPUT MATCHES "\\(SONAME\\) +Library soname: \\[libskf\\.so\\.${SOVERSION}\\]")
  fail("SONAME libskf.so.${SOVERSION}:\n${RUN_OUTPUT}")
endif()

# pkg-config, from a tree that was installed under a prefix chosen at install time.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${_pcdir})
run("pkg-config --modversion" ${PKG_CONFIG} --modversion skf)
if(NOT RUN_OUTPUT STREQUAL VERSION)
  fail("pkg-config version ${RUN_OUTPUT}, project ${VERSION}")
endif()
run("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs skf)
separate_arguments(_flags UNIX_COMMAND "${RUN_OUTPUT}")
run("pkg-config --variable=libdir" ${PKG_CONFIG} --variable=libdir skf)
set(_pclibdir "${RUN_OUTPUT}")
run("building the pkg-config program" ${C_COMPILER} -std=c11 -Wall -Werror ${SOURCE_DIR}/consumer/main.c
    -o ${WORK_DIR}/pcprog "-DSKF_LIB=\"libskf.so.${SOVERSION}\"" -Wl,--no-as-needed ${_flags} -Wl,-rpath,${_pclibdir}
    -ldl)
run("the pkg-config program" ${WORK_DIR}/pcprog)
message(STATUS "pkg-config: ${RUN_OUTPUT}")

# find_package(skf) in a CMake project of its own.
run("configuring the find_package project" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer
    -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_PREFIX_PATH=${prefix} -DSKF_VERSION=${VERSION} -DSKF_SOVERSION=${SOVERSION})
run("building the find_package project" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run("the find_package program" ${WORK_DIR}/consumer/consumer)
message(STATUS "find_package: ${RUN_OUTPUT}")

file(GLOB _objects /dev/shm/zti${_tag}_*)
if(_objects)
  file(REMOVE ${_objects})
endif()
file(REMOVE_RECURSE ${WORK_DIR})
