# The service files and the Debian package (scripts/package: cpack -G DEB in a tree configured
# with the prefix /usr). The service files are the component "service", left out of a plain
# install (cmake --install, whose --prefix they would not follow: configuration goes to /etc
# whatever the prefix, as Debian has it) and put into the package.
set(TOLV_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
# The package installs under /usr whatever this tree's prefix, and its service files say so.
set(TOLV_PACKAGE_PREFIX /usr)

configure_file(${TOLV_PACKAGING}/tolv-servlet.service.in ${PROJECT_BINARY_DIR}/tolv-servlet.service @ONLY)
configure_file(${TOLV_PACKAGING}/etc/XMLConverter.props ${PROJECT_BINARY_DIR}/etc/XMLConverter.props @ONLY)
if(TOLV_BUILD_SERVLET)
  install(FILES ${PROJECT_BINARY_DIR}/tolv-servlet.service DESTINATION lib/systemd/system
    COMPONENT service EXCLUDE_FROM_ALL)
  install(FILES ${TOLV_PACKAGING}/tolv-servlet.default DESTINATION /etc/default
    RENAME tolv-servlet COMPONENT service EXCLUDE_FROM_ALL)
  install(FILES ${TOLV_PACKAGING}/tolv-servlet.logrotate DESTINATION /etc/logrotate.d
    RENAME tolv-servlet COMPONENT service EXCLUDE_FROM_ALL)
endif()
install(FILES ${TOLV_PACKAGING}/etc/CircularBufferProducer.props
              ${PROJECT_BINARY_DIR}/etc/XMLConverter.props
              ${TOLV_PACKAGING}/etc/users ${TOLV_PACKAGING}/etc/checks.toml
  DESTINATION /etc/tolv COMPONENT service EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME tolv)
set(CPACK_PACKAGE_VENDOR "Tolv")
set(CPACK_PACKAGE_CONTACT "Tolv maintainers <maintainers@tolv.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Job monitoring: tolv-run, tolv, tolv-servlet and the producer API")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${TOLV_PACKAGING}/debian/postinst ${TOLV_PACKAGING}/debian/prerm ${TOLV_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENTS_ALL Unspecified service)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
# Every file under /etc is a configuration file: kept on removal, removed on purge.
set(conffiles /etc/tolv/CircularBufferProducer.props /etc/tolv/XMLConverter.props /etc/tolv/users
  /etc/tolv/checks.toml)
if(TOLV_BUILD_SERVLET)
  list(APPEND conffiles /etc/default/tolv-servlet /etc/logrotate.d/tolv-servlet)
endif()
list(JOIN conffiles "\n" conffiles)
file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "${conffiles}\n")
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
include(CPack)
