# Install rules and the Debian package.
#
#   PREFIX/bin/vorn                           the toolkit's command
#   PREFIX/lib/vorn/vornpatch, vornpatch.exe, vornpatch-win.exe
#                                             the stubs, where vorn looks for
#                                             them from its own place (../lib/vorn/)
#   PREFIX/lib/vorn/vorn-sim                  the patcher over the in-memory
#                                             overlay (the dry run, make's check)
#   PREFIX/share/man/man1/vorn.1.gz           its manual page, made from its --help
#   PREFIX/share/bash-completion/completions/vorn
#   PREFIX/share/doc/vorn/copyright, changelog.gz
#   PREFIX/share/lintian/overrides/vorn       why the native stub is built as it is
#
# `cpack -G DEB` in the build tree makes vorn_VERSION_amd64.deb of the same,
# its programs stripped (no debug symbols package), the same bytes from two
# builds of one commit.

# The manual page, from the help texts vorn itself prints, so that the two
# never disagree.
# Installed compressed as Debian's policy wants it, gzip -9 without the
# name and time of the file (-n), so that the bytes depend on the text alone.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/vorn.1 ${CMAKE_BINARY_DIR}/vorn.1.gz
  COMMAND ${CMAKE_COMMAND} -DVORN=$<TARGET_FILE:vorn> -DOUT=${CMAKE_BINARY_DIR}/vorn.1
          -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/vorn.1
  DEPENDS vorn ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  COMMENT "Writing the manual page vorn(1) from vorn's help"
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/vorn.1 ${CMAKE_BINARY_DIR}/vorn.1.gz)

# The package's history in Debian's format, compressed in the same way.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/changelog
  COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/changelog
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/changelog
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
# The package's version is the project's, and the changelog's newest entry
# names it.
file(STRINGS ${CMAKE_SOURCE_DIR}/doc/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^vorn \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog opens with \"${newest}\", not with vorn (${PROJECT_VERSION})")
endif()

include(GNUInstallDirs)
install(TARGETS vorn RUNTIME DESTINATION bin)
# Always lib/vorn, whatever the multiarch libdir: vorn finds its stubs at
# ../lib/vorn/ from where it runs.  The stubs are templates that vorn
# copies into the patch executables it makes, which it makes executable;
# nothing runs them where they are installed.
install(FILES ${CMAKE_BINARY_DIR}/vornpatch ${CMAKE_BINARY_DIR}/vornpatch.exe DESTINATION lib/vorn)
if(VORN_WINDOWS)
  install(FILES ${CMAKE_BINARY_DIR}/vornpatch-win.exe DESTINATION lib/vorn)
endif()
install(TARGETS vorn-sim RUNTIME DESTINATION lib/vorn)
# A stripped install (the package's) leaves out the compiler's note of its
# version too, as Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program bin/vorn lib/vorn/vorn-sim)
      execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
                              \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program}
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
install(FILES ${CMAKE_BINARY_DIR}/vorn.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/doc/vorn.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME vorn)
install(FILES ${CMAKE_SOURCE_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The native stub is linked without PIE and RELRO on purpose; the file says
# why to lintian, which reads it from the installed package.
install(FILES ${CMAKE_SOURCE_DIR}/doc/vorn.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME vorn)

set(VORN_PACKAGE_MAINTAINER "vorn developers <developers@vorn.example>"
    CACHE STRING "The Debian package's Maintainer: a name and a mail address in angle brackets")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_CONTACT "${VORN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "self-extracting directory patcher: makes, lists and applies patch executables")
# The first line above, then this: lines of at most 80 characters, as
# Debian's tools show them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
vorn brings an installed program's directory from one numbered release to
the next with a single file that runs by itself: a small patcher program
for Linux, MS-DOS or Windows followed by an archive of the changes. Run in
or on the directory, it adds and deletes files, rebuilds changed files from
their old version (ranges of the old file and new bytes, checked by
CRC-32), resets modification times, purges files by wildcard and records
the release it brought the directory to. The machine it runs on needs
nothing installed.

vorn make compares two release trees and writes the patch executable,
vorn list tells what one holds, and vorn apply runs one or tells what it
would change.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# vorn and vorn-sim lose their symbols; the stubs are installed as the
# build cut them.
set(CPACK_STRIP_FILES ON)
# What vorn links (the stubs link only the C library).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), zlib1g (>= 1:1.2.0), libdivsufsort3 (>= 2.0.1)")
include(CPack)
