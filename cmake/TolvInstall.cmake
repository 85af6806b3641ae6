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

# The .pc file derives its prefix from its own location (${pcfiledir}), so the
# tree works wherever it is installed, also with `cmake --install --prefix`.
function(tolv_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TOLV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH TOLV_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" TOLV_PC_UP "${TOLV_PC_UP}")
  set(TOLV_PC_PREFIX "\${pcfiledir}/${TOLV_PC_UP}")
endif()
tolv_pc_dir(TOLV_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
tolv_pc_dir(TOLV_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
tolv_pc_dir(TOLV_PC_DATADIR "${CMAKE_INSTALL_DATADIR}")

configure_file(${PROJECT_SOURCE_DIR}/cmake/tolv-info.pc.in ${PROJECT_BINARY_DIR}/tolv-info.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tolv-info.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
