# Installs the exported targets, the CMake package "Tolv" and the pkg-config module "tolv-info".
include(CMakePackageConfigHelpers)

set(TOLV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tolv)

install(EXPORT TolvTargets NAMESPACE Tolv:: DESTINATION ${TOLV_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TolvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TolvConfig.cmake
  INSTALL_DESTINATION ${TOLV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TolvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TolvConfig.cmake ${PROJECT_BINARY_DIR}/TolvConfigVersion.cmake
  DESTINATION ${TOLV_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/tolv-info.pc.in ${PROJECT_BINARY_DIR}/tolv-info.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolv-info.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
