# Installs libtav.so with its public headers, a CMake package (find_package(tav), target tav::tav)
# and a pkg-config file. The public headers are exactly the files of include/tav/, each
# self-contained and including only its neighbours; hosts include them as <tav/...>.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAV_PUBLIC_HEADERS
  include/tav/Class.h
  include/tav/Data.h
  include/tav/Error.h
  include/tav/Export.h
  include/tav/Object.h
  include/tav/QPCodable.h
  include/tav/QPDataReader.h
  include/tav/QPDataWriter.h
  include/tav/QPRequester.h
  include/tav/RunLoop.h
  include/tav/String.h
  include/tav/TAVEnvironment.h
  include/tav/TAVLatLng.h
  include/tav/TAVLocation.h
  include/tav/TAVQueryCollector.h
  include/tav/URL.h)

target_include_directories(tav INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS tav EXPORT tavTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TAV_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tav)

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
