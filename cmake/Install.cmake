# What `cmake --install build --prefix P` puts in place: kvap, mkkvap and
# mkinstaller in P/bin, the installer stub in P/lib/zorvane, and a manual
# page for each program, the installer's included. The two directories are
# fixed: mkinstaller finds kvap beside itself and the stub at
# ../lib/zorvane, whatever the platform calls its library directory.
include(GNUInstallDirs)
install(TARGETS kvap mkkvap mkinstaller RUNTIME DESTINATION bin)
install(TARGETS installer-stub RUNTIME DESTINATION lib/zorvane)
install(FILES
  ${CMAKE_SOURCE_DIR}/man/kvap.1
  ${CMAKE_SOURCE_DIR}/man/mkkvap.1
  ${CMAKE_SOURCE_DIR}/man/mkinstaller.1
  ${CMAKE_SOURCE_DIR}/man/installer.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The CMake package a product's build finds with
# find_package(ZorvaneInstaller CONFIG REQUIRED), in P/lib/cmake.
include(CMakePackageConfigHelpers)
write_basic_package_version_file(
  ${CMAKE_BINARY_DIR}/ZorvaneInstallerConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  ${CMAKE_SOURCE_DIR}/cmake/ZorvaneInstallerConfig.cmake
  ${CMAKE_BINARY_DIR}/ZorvaneInstallerConfigVersion.cmake
  DESTINATION lib/cmake/ZorvaneInstaller)
