# The DOS stub: the very same core files with the DOS backend, compiled by
# the host's g++ as 16-bit real-mode code, linked by GNU ld into a flat
# image, and made an MZ executable of exactly ARCHIVE_OFFSET bytes by the
# project's own mz_stub.  The result is ${CMAKE_BINARY_DIR}/vornpatch.exe,
# where the builder looks for it beside the vorn executable.

# -march=i386: no cmov, bswap or SSE, which a 386 lacks.  -fno-pic: Debian
# builds position-independent code by default.  Each function and datum in
# a section of its own, so that the linker leaves out what the start-up
# never reaches (the toolkit's share of the common DOS name rules).
set(VORN_DOS_FLAGS -m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-pic
    -ffunction-sections -fdata-sections
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector -nostdlib
    -std=c++20 ${VORN_WARNING_FLAGS} -DVORN_TARGET_DOS -I${VORN_SRC})

set(VORN_DOS_SOURCES
  ${VORN_COMMON_SOURCES} ${VORN_ARCHIVE_SOURCES} ${VORN_OPS_SOURCES} ${VORN_RUN_SOURCES}
  ${VORN_SRC}/run/main.cpp
  ${VORN_SRC}/platform/dos.cpp
  ${VORN_SRC}/platform/dos_pure.cpp
  ${VORN_SRC}/platform/shared_calls.cpp)

set(VORN_DOS_OBJ_DIR ${CMAKE_BINARY_DIR}/dos_objects)
file(MAKE_DIRECTORY ${VORN_DOS_OBJ_DIR})

# The start-up comes first in the image, as the linker script places it.
set(VORN_DOS_OBJECTS ${VORN_DOS_OBJ_DIR}/dos_start.o)
add_custom_command(
  OUTPUT ${VORN_DOS_OBJ_DIR}/dos_start.o
  COMMAND ${CMAKE_CXX_COMPILER} -m16 -c ${VORN_SRC}/platform/dos_start.S
          -o ${VORN_DOS_OBJ_DIR}/dos_start.o
  DEPENDS ${VORN_SRC}/platform/dos_start.S
  COMMENT "Assembling the DOS start-up"
  VERBATIM)

foreach(source ${VORN_DOS_SOURCES})
  file(RELATIVE_PATH relative ${VORN_SRC} ${source})
  string(REPLACE "/" "_" object ${relative})
  string(REGEX REPLACE "\\.cpp$" ".o" object ${object})
  set(object ${VORN_DOS_OBJ_DIR}/${object})
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_CXX_COMPILER} ${VORN_DOS_FLAGS} -MD -MF ${object}.d -c ${source} -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "Compiling ${relative} for DOS"
    VERBATIM)
  list(APPEND VORN_DOS_OBJECTS ${object})
endforeach()

# Linked as ELF first, since the linker leaves out unreached sections only
# there, then cut to the flat image the script lays out.
set(VORN_DOS_LINKER_SCRIPT ${VORN_SRC}/platform/dos.ld)
set(VORN_DOS_IMAGE ${CMAKE_BINARY_DIR}/vornpatch_dos.bin)
add_custom_command(
  OUTPUT ${VORN_DOS_IMAGE}
  COMMAND ${CMAKE_LINKER} -m elf_i386 --gc-sections --oformat elf32-i386 -z noexecstack
          --no-warn-rwx-segments -T ${VORN_DOS_LINKER_SCRIPT}
          -Map=${CMAKE_BINARY_DIR}/vornpatch_dos.map -o ${CMAKE_BINARY_DIR}/vornpatch_dos.elf
          ${VORN_DOS_OBJECTS}
  COMMAND ${CMAKE_OBJCOPY} -O binary ${CMAKE_BINARY_DIR}/vornpatch_dos.elf ${VORN_DOS_IMAGE}
  DEPENDS ${VORN_DOS_OBJECTS} ${VORN_DOS_LINKER_SCRIPT}
  COMMENT "Linking the DOS patcher"
  VERBATIM)

# Built for the host: it writes the executable header.
add_executable(mz_stub ${CMAKE_SOURCE_DIR}/tools/mz_stub.cpp)
target_include_directories(mz_stub PRIVATE ${VORN_SRC})
target_compile_options(mz_stub PRIVATE -O2)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/vornpatch.exe
  COMMAND mz_stub ${VORN_DOS_IMAGE} ${CMAKE_BINARY_DIR}/vornpatch.exe
  DEPENDS mz_stub ${VORN_DOS_IMAGE}
  COMMENT "Making the DOS stub an executable of the archive offset's size"
  VERBATIM)
add_custom_target(dos_stub ALL DEPENDS ${CMAKE_BINARY_DIR}/vornpatch.exe)

# The backend's pure parts built for the host, for their unit tests.
add_library(vorn_dos_pure STATIC ${VORN_SRC}/platform/dos_pure.cpp)
target_include_directories(vorn_dos_pure PUBLIC ${VORN_SRC})
target_compile_options(vorn_dos_pure PRIVATE ${VORN_CORE_FLAGS})
target_link_libraries(vorn_dos_pure PUBLIC vorn_common)
