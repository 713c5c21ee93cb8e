# Installs libtav.so with its public headers, a CMake package (find_package(tav), target tav::tav)
# and a pkg-config file. The public headers in include/tav/ include a few headers of the object
# library and the messages, which are installed beside them under include/tav/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The in-tree headers that the public headers reach through quoted includes, found by following
# those includes from include/tav/*.h.
file(GLOB TAV_PUBLIC_HEADERS RELATIVE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/include/tav/*.h)
set(pending "")
foreach(h ${TAV_PUBLIC_HEADERS})
  list(APPEND pending ${PROJECT_SOURCE_DIR}/include/${h})
endforeach()
set(TAV_INSTALLED_INTERNAL_HEADERS "")
while(pending)
  list(POP_FRONT pending current)
  file(STRINGS ${current} lines REGEX "^#include \"[^\"]+\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" inc "${line}")
    if(EXISTS ${PROJECT_SOURCE_DIR}/${inc} AND NOT inc IN_LIST TAV_INSTALLED_INTERNAL_HEADERS)
      list(APPEND TAV_INSTALLED_INTERNAL_HEADERS ${inc})
      list(APPEND pending ${PROJECT_SOURCE_DIR}/${inc})
    endif()
  endforeach()
endwhile()

target_include_directories(tav INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tav>)

install(TARGETS tav EXPORT tavTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/tav DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
foreach(header ${TAV_INSTALLED_INTERNAL_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tav/${dir})
endforeach()

install(EXPORT tavTargets NAMESPACE tav:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tav)
configure_package_config_file(cmake/tavConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/tavConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tav)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tavConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tavConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tav)
# The .pc file finds the prefix from its own place, so the package can be installed anywhere.
file(RELATIVE_PATH TAV_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/tav.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tav.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tav.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
