# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): the time every
# member of the package carries, so that two builds of one commit give the
# same package bytes.  SOURCE_DATE_EPOCH where the environment sets it (as
# Debian's builders do, or a tree without git), else the time of the source
# tree's last commit.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${CPACK_VORN_SOURCE_DIR}
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  else()
    message(WARNING "${CPACK_VORN_SOURCE_DIR} is no git checkout and SOURCE_DATE_EPOCH is not set: "
                    "the package's members carry the times of the files")
  endif()
endif()
