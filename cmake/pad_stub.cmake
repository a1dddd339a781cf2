cmake_policy(VERSION 3.25)
# Cuts the linked patcher to the bytes it runs from and pads it with zero
# bytes to exactly ARCHIVE_OFFSET, read from the source so that there is
# one number only.  A program that has outgrown the offset fails the build,
# saying by how much.
#
# A Windows program (MZ) is linked stripped and runs from its whole file:
# the loader maps the sections its header names, and bytes behind the last
# one are never loaded.
#
# The kernel and the dynamic loader read only the program headers.  The
# section headers, their names and the compiler's comment follow the last
# loaded byte; they are for tools that take a program apart, and they cost
# the stub some two kilobytes, so they go and the ELF header no longer
# points at them.
file(STRINGS ${CONSTANTS} line REGEX "^#define ARCHIVE_OFFSET ")
string(REGEX MATCH "[0-9]+" offset "${line}")

# An unsigned little-endian field of the ELF file, width bytes at at.
function(elf_field out at width)
  file(READ ${IN} hex OFFSET ${at} LIMIT ${width} HEX)
  set(value "")
  foreach(i RANGE 0 ${width} 1)
    if(i LESS width)
      math(EXPR pos "${i} * 2")
      string(SUBSTRING "${hex}" ${pos} 2 byte)
      set(value "${byte}${value}")
    endif()
  endforeach()
  math(EXPR value "0x${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The bytes the program runs from, over the offset: the build fails.
function(check_fits loaded_end)
  if(loaded_end GREATER offset)
    math(EXPR over "${loaded_end} - ${offset}")
    message(FATAL_ERROR "The linked patcher runs from ${loaded_end} bytes, ${over} bytes more than the archive offset ${offset}.")
  endif()
endfunction()

function(pad_to_offset file loaded_end)
  execute_process(COMMAND truncate -s ${offset} ${file} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Could not pad ${OUT}")
  endif()
  file(RENAME ${file} ${OUT})
  math(EXPR spare "${offset} - ${loaded_end}")
  message(STATUS "Stub: ${loaded_end} bytes loaded, padded to ${offset} (${spare} spare)")
endfunction()

file(READ ${IN} magic LIMIT 5 HEX)
if(magic MATCHES "^4d5a")
  file(SIZE ${IN} loaded_end)
  check_fits(${loaded_end})
  file(COPY_FILE ${IN} ${OUT}.tmp)
  pad_to_offset(${OUT}.tmp ${loaded_end})
  return()
endif()
if(NOT magic STREQUAL "7f454c4602")
  message(FATAL_ERROR "${IN} is no 64-bit ELF program")
endif()
elf_field(program_headers 32 8)
elf_field(header_size 54 2)
elf_field(header_count 56 2)
set(loaded_end 0)
math(EXPR last "${header_count} - 1")
foreach(i RANGE 0 ${last})
  math(EXPR at "${program_headers} + ${i} * ${header_size}")
  elf_field(type ${at} 4)
  if(type EQUAL 1) # PT_LOAD
    math(EXPR offset_at "${at} + 8")
    math(EXPR size_at "${at} + 32")
    elf_field(segment_offset ${offset_at} 8)
    elf_field(segment_size ${size_at} 8)
    math(EXPR segment_end "${segment_offset} + ${segment_size}")
    if(segment_end GREATER loaded_end)
      set(loaded_end ${segment_end})
    endif()
  endif()
endforeach()

check_fits(${loaded_end})
file(COPY_FILE ${IN} ${OUT}.tmp)
# e_shoff (8 bytes at 40), then e_shnum and e_shstrndx (2 bytes each at 60).
foreach(field "40;8" "60;4")
  list(GET field 0 at)
  list(GET field 1 count)
  execute_process(COMMAND dd if=/dev/zero of=${OUT}.tmp bs=1 seek=${at} count=${count}
                          conv=notrunc status=none
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Could not cut the section headers from ${OUT}")
  endif()
endforeach()
execute_process(COMMAND truncate -s ${loaded_end} ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Could not cut ${OUT}")
endif()
pad_to_offset(${OUT}.tmp ${loaded_end})
