# Run paths of the installed tree. Programs find the project's libraries through
# $ORIGIN/<bin to lib>, and each library finds its siblings through $ORIGIN, so
# an installed tree runs wherever it is put, with no LD_LIBRARY_PATH, and a
# library that a consumer's linker left out of the consumer's own needed list
# (--as-needed) is still found by the library that needs it. Included before
# the targets are defined; libraries set INSTALL_RPATH to TOLV_LIBRARY_RPATH.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CMAKE_INSTALL_RPATH "${CMAKE_INSTALL_LIBDIR}")
  set(TOLV_LIBRARY_RPATH "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH tolv_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${tolv_bin_to_lib}")
  set(TOLV_LIBRARY_RPATH "$ORIGIN")
endif()
