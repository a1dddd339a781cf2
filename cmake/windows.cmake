# The cross build for Windows (configured with cmake/mingw-w64.cmake, which
# the native build does itself in build/windows): the Windows stub
# vornpatch-win.exe and the toolkit vorn.exe, from the same core.

# Every program's header says it was linked at time zero, so that two
# builds give the same bytes.
add_link_options(-Wl,--no-insert-timestamp)

# The backend, linked whole into each program that names it.
add_library(vorn_platform_windows OBJECT
  ${VORN_SRC}/platform/windows.cpp
  ${VORN_SRC}/platform/shared_calls.cpp)
target_include_directories(vorn_platform_windows PUBLIC ${VORN_SRC})
target_compile_options(vorn_platform_windows PRIVATE ${VORN_CORE_FLAGS})
target_link_libraries(vorn_platform_windows PUBLIC vorn_common)

# ---------------------------------------------------------------------------
# The stub: a console program without a C runtime, kernel32 alone, started
# by windows_start.cpp, padded to exactly ARCHIVE_OFFSET bytes.  The
# loader maps the sections the PE header names, never the archive behind
# them.
# ---------------------------------------------------------------------------
add_executable(vornpatch_win_linked ${VORN_SRC}/run/main.cpp
  ${VORN_SRC}/platform/windows_start.cpp ${VORN_SRC}/platform/windows_words.cpp)
target_link_libraries(vornpatch_win_linked PRIVATE vorn_run vorn_ops vorn_platform_windows)
target_compile_options(vornpatch_win_linked PRIVATE ${VORN_CORE_FLAGS} -fno-stack-protector)
# No start files, no C library: the entry point is the start-up's, and
# libgcc gives only the stack probe large frames call.
target_link_options(vornpatch_win_linked PRIVATE -nostdlib -s -mconsole
  -Wl,-e,windows_start -Wl,--gc-sections)
target_link_libraries(vornpatch_win_linked PRIVATE kernel32 gcc)
# The start-up calls main, as a C runtime's start-up does, which ISO C++
# forbids a program's own code.
set_source_files_properties(${VORN_SRC}/platform/windows_start.cpp PROPERTIES
  COMPILE_OPTIONS -Wno-pedantic)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/vornpatch-win.exe
  COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_FILE:vornpatch_win_linked>
          -DOUT=${CMAKE_BINARY_DIR}/vornpatch-win.exe
          -DCONSTANTS=${VORN_SRC}/common/constants.h
          -P ${CMAKE_SOURCE_DIR}/cmake/pad_stub.cmake
  DEPENDS vornpatch_win_linked ${CMAKE_SOURCE_DIR}/cmake/pad_stub.cmake
  COMMENT "Padding the Windows stub to the archive offset"
  VERBATIM)
add_custom_target(windows_stub ALL DEPENDS ${CMAKE_BINARY_DIR}/vornpatch-win.exe)

# ---------------------------------------------------------------------------
# vorn.exe: the toolkit with the C++ runtime linked in statically, so that
# it is one file that needs nothing but Windows itself.
# ---------------------------------------------------------------------------
include(${CMAKE_SOURCE_DIR}/cmake/divsufsort_windows.cmake)
set(ZLIB_USE_STATIC_LIBS ON)
set(VORN_DIVSUFSORT divsufsort_static)
set(VORN_TOOL_BACKEND vorn_platform_windows)
include(${CMAKE_SOURCE_DIR}/cmake/toolkit.cmake)
# -municode: the C runtime starts wmain, with the arguments in UTF-16.
target_link_options(vorn PRIVATE -static -s -municode)

# The Windows tier's second program (tests/support/windows/hold.cpp), which
# holds a file open while a patch meets it.
add_executable(win_hold ${CMAKE_SOURCE_DIR}/tests/support/windows/hold.cpp)
target_link_options(win_hold PRIVATE -static -s)
