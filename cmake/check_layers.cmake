cmake_policy(VERSION 3.25)
# The core's include rules (see the root CMakeLists.txt and HACKING.md):
# which folder may include which, and which system headers the core may use
# at all.  The layers, each built only on those before it:
#
#   common/constants.h  <-  platform/platform.h  <-  common  <-  the backends
#                       <-  archive  <-  ops  <-  run
#
# platform.h, the contract, is the one header of platform the rest of the
# core sees; it needs nothing but the sizes in constants.h, so common may
# build on it (report_error speaks through the console) without a cycle.
set(allowed_common "common")
set(allowed_platform "common;platform")
set(allowed_archive "common;archive")
set(allowed_ops "common;archive;ops")
set(allowed_run "common;archive;ops;run")
set(contract "platform/platform.h")
set(contract_includes "common/constants.h")
set(system_headers "stdint.h;stddef.h;stdarg.h")
# The backends are the OS layer and may use the host's headers.
set(backend_files "native.cpp;windows.cpp;windows_start.cpp")

set(errors "")
foreach(folder common platform archive ops run)
  file(GLOB files ${SRC}/${folder}/*.cpp ${SRC}/${folder}/*.h)
  foreach(path ${files})
    get_filename_component(fname ${path} NAME)
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(line MATCHES "<([^>]+)>")
        set(header ${CMAKE_MATCH_1})
        if(folder STREQUAL "platform" AND fname IN_LIST backend_files)
          continue()
        endif()
        if(NOT header IN_LIST system_headers)
          list(APPEND errors "${folder}/${fname}: system header <${header}>")
        endif()
      elseif(line MATCHES "\"(([a-z]+)/[^\"]+)\"")
        set(included ${CMAKE_MATCH_1})
        set(target_folder ${CMAKE_MATCH_2})
        if("${folder}/${fname}" STREQUAL "common/constants.h")
          list(APPEND errors "common/constants.h: may include no header of the project, not ${included}")
        elseif("${folder}/${fname}" STREQUAL contract)
          if(NOT included IN_LIST contract_includes)
            list(APPEND errors "${contract}: may include only ${contract_includes}, not ${included}")
          endif()
        elseif(included STREQUAL contract)
          continue()
        elseif(NOT target_folder IN_LIST allowed_${folder})
          list(APPEND errors "${folder}/${fname}: may not include ${included}")
        endif()
      else()
        list(APPEND errors "${folder}/${fname}: include without its folder: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "Core include rules broken:\n  ${text}")
endif()
