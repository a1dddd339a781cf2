# Install rules and the Debian package.
#
#   PREFIX/bin/vorn                           the toolkit's command
#   PREFIX/lib/vorn/vornpatch, vornpatch.exe, vornpatch-win.exe
#                                             the stubs, where vorn looks for
#                                             them from its own place (../lib/vorn/)
#   PREFIX/lib/vorn/vorn-sim                  the patcher over the in-memory
#                                             overlay (the dry run, make's check)
#   PREFIX/share/man/man1/vorn.1              its manual page, made from its --help
#   PREFIX/share/bash-completion/completions/vorn
#
# `cpack -G DEB` in the build tree makes vorn_VERSION_amd64.deb of the same.

# The manual page, from the help texts vorn itself prints, so that the two
# never disagree.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/vorn.1
  COMMAND ${CMAKE_COMMAND} -DVORN=$<TARGET_FILE:vorn> -DOUT=${CMAKE_BINARY_DIR}/vorn.1
          -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  DEPENDS vorn ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  COMMENT "Writing the manual page vorn(1) from vorn's help"
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/vorn.1)

include(GNUInstallDirs)
install(TARGETS vorn RUNTIME DESTINATION bin)
# Always lib/vorn, whatever the multiarch libdir: vorn finds its stubs at
# ../lib/vorn/ from where it runs.
install(PROGRAMS ${CMAKE_BINARY_DIR}/vornpatch ${CMAKE_BINARY_DIR}/vornpatch.exe DESTINATION lib/vorn)
if(VORN_WINDOWS)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/vornpatch-win.exe DESTINATION lib/vorn)
endif()
install(TARGETS vorn-sim RUNTIME DESTINATION lib/vorn)
install(FILES ${CMAKE_BINARY_DIR}/vorn.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/doc/vorn.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME vorn)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "the vorn developers <vorn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "self-extracting directory patcher: makes, lists and applies patch executables")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# What vorn links (the stubs link only the C library).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), zlib1g (>= 1:1.2.0), libdivsufsort3 (>= 2.0.1)")
include(CPack)
