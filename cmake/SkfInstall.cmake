# Installation of the shared library (included by src/CMakeLists.txt after the skf target):
# libskf.so with its SONAME and version (skf.dll with its import library on Windows), the
# public headers of include/, a pkg-config file and a CMake package giving skf::skf.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT WIN32)
  set_target_properties(skf PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
target_include_directories(skf INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                         $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS skf EXPORT skfTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# CMake: find_package(skf) gives the imported target skf::skf.
set(_skf_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/skf)
install(EXPORT skfTargets NAMESPACE skf:: DESTINATION ${_skf_cmakedir})
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/skfConfig.cmake "include(\"\${CMAKE_CURRENT_LIST_DIR}/skfTargets.cmake\")\n")
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/skfConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/skfConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/skfConfigVersion.cmake
  DESTINATION ${_skf_cmakedir})

# pkg-config: relative to the file's own folder, so that the tree can be installed under
# any prefix (cmake --install --prefix) or moved.
set(SKF_PC_PREFIX "\${pcfiledir}/..")
string(REPLACE "/" ";" _skf_libdir_parts "${CMAKE_INSTALL_LIBDIR}")
foreach(_p ${_skf_libdir_parts})
  string(APPEND SKF_PC_PREFIX "/..")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/skf.pc.in ${CMAKE_CURRENT_BINARY_DIR}/skf.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/skf.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
