# The Windows programs, vornpatch-win.exe and vorn.exe (and the Windows
# tier's holder of a file, win_hold.exe), cross-built from
# these sources in build/windows with mingw-w64 (cmake/mingw-w64.cmake,
# cmake/windows.cmake) on every build of a tree with VORN_WINDOWS on, and
# copied to the top of the build tree, where vorn finds the stub beside
# itself.  The warnings are the same, and errors where this tree's are.
# The tree's own programs and texts go into the Windows users' zip
# (`cpack -G ZIP` in build/windows, cmake/windows.cmake) from here
# (VORN_HOST_BUILD_DIR).
include(ExternalProject)
set(VORN_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(windows_build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${VORN_WINDOWS_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64.cmake
             -DCMAKE_BUILD_TYPE=Release
             -DVORN_WERROR=${VORN_WERROR}
             -DVORN_HOST_BUILD_DIR=${CMAKE_BINARY_DIR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different
                  ${VORN_WINDOWS_DIR}/vornpatch-win.exe ${VORN_WINDOWS_DIR}/vorn.exe
                  ${VORN_WINDOWS_DIR}/win_hold.exe ${CMAKE_BINARY_DIR}
  BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/vornpatch-win.exe ${CMAKE_BINARY_DIR}/vorn.exe
                   ${CMAKE_BINARY_DIR}/win_hold.exe)

# The README and the manual as texts a Windows user opens with a double
# click, for the zip.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/README.txt
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/README.md -DOUT=${CMAKE_BINARY_DIR}/README.txt
          -P ${CMAKE_SOURCE_DIR}/cmake/text_for_windows.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/cmake/text_for_windows.cmake
  COMMENT "Writing the README for Windows"
  VERBATIM)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/vorn.txt
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_BINARY_DIR}/vorn.1 -DOUT=${CMAKE_BINARY_DIR}/vorn.txt -DMAN=ON
          -P ${CMAKE_SOURCE_DIR}/cmake/text_for_windows.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/vorn.1 ${CMAKE_SOURCE_DIR}/cmake/text_for_windows.cmake
  COMMENT "Writing the manual as text for Windows"
  VERBATIM)
add_custom_target(windows_texts ALL DEPENDS ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/vorn.txt)
# The manual page's own target makes it; this one only reads it.
add_dependencies(windows_texts man_page)
