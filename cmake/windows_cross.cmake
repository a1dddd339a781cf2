# The Windows programs, vornpatch-win.exe and vorn.exe (and the Windows
# tier's holder of a file, win_hold.exe), cross-built from
# these sources in build/windows with mingw-w64 (cmake/mingw-w64.cmake,
# cmake/windows.cmake) on every build of a tree with VORN_WINDOWS on, and
# copied to the top of the build tree, where vorn finds the stub beside
# itself.  The warnings are the same, and errors where this tree's are.
include(ExternalProject)
set(VORN_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(windows_build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${VORN_WINDOWS_DIR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64.cmake
             -DCMAKE_BUILD_TYPE=Release
             -DVORN_WERROR=${VORN_WERROR}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different
                  ${VORN_WINDOWS_DIR}/vornpatch-win.exe ${VORN_WINDOWS_DIR}/vorn.exe
                  ${VORN_WINDOWS_DIR}/win_hold.exe ${CMAKE_BINARY_DIR}
  BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/vornpatch-win.exe ${CMAKE_BINARY_DIR}/vorn.exe
                   ${CMAKE_BINARY_DIR}/win_hold.exe)
