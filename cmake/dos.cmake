# The DOS stub: the very same core files with the DOS backend, compiled by
# the host's g++ as 16-bit real-mode code, linked by GNU ld into a flat
# image, and made an MZ executable of exactly ARCHIVE_OFFSET bytes by the
# project's own mz_stub.  The result is ${CMAKE_BINARY_DIR}/vornpatch.exe,
# where the builder looks for it beside the vorn executable, and beside it
# vornpatch-cuts.exe, the FreeDOS tier's test build.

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

# The test build of the FreeDOS tier's power cuts: the backend once more
# with its cut points (VORN_DOS_CUT_POINTS), linked with the same objects
# otherwise.  It is never shipped: vorn finds only vornpatch.exe.
set(VORN_DOS_CUTS_OBJECT ${VORN_DOS_OBJ_DIR}/platform_dos_cuts.o)
add_custom_command(
  OUTPUT ${VORN_DOS_CUTS_OBJECT}
  COMMAND ${CMAKE_CXX_COMPILER} ${VORN_DOS_FLAGS} -DVORN_DOS_CUT_POINTS
          -MD -MF ${VORN_DOS_CUTS_OBJECT}.d -c ${VORN_SRC}/platform/dos.cpp
          -o ${VORN_DOS_CUTS_OBJECT}
  DEPENDS ${VORN_SRC}/platform/dos.cpp
  DEPFILE ${VORN_DOS_CUTS_OBJECT}.d
  COMMENT "Compiling platform/dos.cpp for DOS, with its cut points"
  VERBATIM)
set(VORN_DOS_CUTS_OBJECTS ${VORN_DOS_OBJECTS})
list(TRANSFORM VORN_DOS_CUTS_OBJECTS REPLACE "/platform_dos\\.o$" "/platform_dos_cuts.o")

# Built for the host: it writes the executable header.
add_executable(mz_stub ${CMAKE_SOURCE_DIR}/tools/mz_stub.cpp)
target_include_directories(mz_stub PRIVATE ${VORN_SRC})
target_compile_options(mz_stub PRIVATE -O2)

# Linked as ELF first, since the linker leaves out unreached sections only
# there, then cut to the flat image the script lays out, then given the
# executable header.
set(VORN_DOS_LINKER_SCRIPT ${VORN_SRC}/platform/dos.ld)
function(vorn_dos_program name objects what label output)
  set(base ${CMAKE_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${base}.bin
    COMMAND ${CMAKE_LINKER} -m elf_i386 --gc-sections --oformat elf32-i386 -z noexecstack
            --no-warn-rwx-segments -T ${VORN_DOS_LINKER_SCRIPT}
            -Map=${base}.map -o ${base}.elf ${objects}
    COMMAND ${CMAKE_OBJCOPY} -O binary ${base}.elf ${base}.bin
    DEPENDS ${objects} ${VORN_DOS_LINKER_SCRIPT}
    COMMENT "Linking ${what}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${output}
    COMMAND mz_stub ${base}.bin ${output} ${label}
    DEPENDS mz_stub ${base}.bin
    COMMENT "Making ${what} an executable of the archive offset's size"
    VERBATIM)
endfunction()

vorn_dos_program(vornpatch_dos "${VORN_DOS_OBJECTS}" "the DOS patcher" "DOS stub"
                 ${CMAKE_BINARY_DIR}/vornpatch.exe)
vorn_dos_program(vornpatch_dos_cuts "${VORN_DOS_CUTS_OBJECTS}"
                 "the DOS patcher's test build with its cut points"
                 "DOS stub's test build (cut points)" ${CMAKE_BINARY_DIR}/vornpatch-cuts.exe)
# One target for both, since they share the objects: two targets would each
# run the objects' commands, at once in a parallel build.
add_custom_target(dos_stub ALL DEPENDS ${CMAKE_BINARY_DIR}/vornpatch.exe
                                       ${CMAKE_BINARY_DIR}/vornpatch-cuts.exe)

# The backend's pure parts built for the host, for their unit tests.
add_library(vorn_dos_pure STATIC ${VORN_SRC}/platform/dos_pure.cpp)
target_include_directories(vorn_dos_pure PUBLIC ${VORN_SRC})
target_compile_options(vorn_dos_pure PRIVATE ${VORN_CORE_FLAGS})
target_link_libraries(vorn_dos_pure PUBLIC vorn_common)
