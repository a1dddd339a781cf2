cmake_policy(VERSION 3.25)
# Pads the linked patcher with zero bytes to exactly ARCHIVE_OFFSET, read
# from the source so that there is one number only.  A program that has
# outgrown the offset fails the build, saying by how much.
file(STRINGS ${CONSTANTS} line REGEX "^#define ARCHIVE_OFFSET ")
string(REGEX MATCH "[0-9]+" offset "${line}")
file(SIZE ${IN} size)
if(size GREATER offset)
  math(EXPR over "${size} - ${offset}")
  message(FATAL_ERROR "The linked patcher is ${size} bytes, ${over} bytes more than the archive offset ${offset}.")
endif()
file(COPY_FILE ${IN} ${OUT}.tmp)
execute_process(COMMAND truncate -s ${offset} ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Could not pad ${OUT}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
message(STATUS "Stub: ${size} bytes linked, padded to ${offset}")
