# The sanitizer build: with -DVORN_SANITIZE=ON every program and library of
# the project is built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and any report ends the program, so that the whole test suite runs under
# them.  Not the stubs: build/vornpatch is the product, exactly
# ARCHIVE_OFFSET bytes of plain code that the end-to-end tests run as it
# is, and the DOS stub is compiled by its own -m16 commands.  Since the
# stub links the same core libraries as everything else, it links plain
# copies of them made here: the same sources, options and links, so that
# it comes out byte for byte as in a normal build.
#
# The flags reach the targets at the end of configuration, when every one
# of them exists (the tests' included), through vorn_instrument(), which the
# fuzz build uses too.

option(VORN_SANITIZE "Build everything but the stubs with ASan and UBSan" OFF)

set(VORN_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

# Stay plain: the stub, and the core compiled freestanding, whose symbol
# check would find the sanitizers' run-time calls.
set(VORN_UNINSTRUMENTED vornpatch_linked vorn_core_freestanding)

# vorn_instrument(FLAGS...): compile and link every target but the plain
# ones with FLAGS.
function(vorn_instrument)
  set_property(GLOBAL APPEND PROPERTY VORN_INSTRUMENT_FLAGS ${ARGN})
endfunction()

if(VORN_SANITIZE)
  vorn_instrument(${VORN_SANITIZE_FLAGS})
  # GCC's manual warns that its sanitizers raise false reports of
  # -Wmaybe-uninitialized (here: hundreds, all inside libstdc++'s
  # std::regex); the plain build keeps that warning for the same code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(vorn_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

# The plain copy of library target and of every library it links, made
# once each, however many links lead to it (the stub links vorn_ops both
# itself and through vorn_run).  Its name goes to out.  An interface
# library (vorn_warnings) compiles nothing, and an imported one is not the
# project's: those are linked as they are.
function(vorn_plain_copy target out)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(type ${target} TYPE)
  if(imported OR type STREQUAL "INTERFACE_LIBRARY")
    set(${out} ${target} PARENT_SCOPE)
    return()
  endif()
  set(copy ${target}_plain)
  set(${out} ${copy} PARENT_SCOPE)
  if(TARGET ${copy})
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  if(type STREQUAL "OBJECT_LIBRARY")
    add_library(${copy} OBJECT ${sources})
  else()
    add_library(${copy} STATIC ${sources})
  endif()
  foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES
          INTERFACE_COMPILE_DEFINITIONS INTERFACE_INCLUDE_DIRECTORIES LINK_INTERFACE_MULTIPLICITY)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${copy} PROPERTY ${property} ${value})
    endif()
  endforeach()
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(items ${target} ${property})
    if(NOT items)
      continue()
    endif()
    set(copied "")
    foreach(item ${items})
      if(TARGET ${item})
        vorn_plain_copy(${item} item)
      endif()
      list(APPEND copied ${item})
    endforeach()
    set_property(TARGET ${copy} PROPERTY ${property} ${copied})
  endforeach()
endfunction()

function(vorn_apply_instrumentation)
  get_property(flags GLOBAL PROPERTY VORN_INSTRUMENT_FLAGS)
  if(NOT flags)
    return()
  endif()
  list(REMOVE_DUPLICATES flags)

  vorn_targets_below(${CMAKE_SOURCE_DIR} targets)
  get_target_property(stub_links vornpatch_linked LINK_LIBRARIES)
  set(plain_links "")
  foreach(item ${stub_links})
    if(TARGET ${item})
      vorn_plain_copy(${item} item)
    endif()
    list(APPEND plain_links ${item})
  endforeach()
  set_property(TARGET vornpatch_linked PROPERTY LINK_LIBRARIES ${plain_links})

  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(target IN_LIST VORN_UNINSTRUMENTED OR
       NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    target_compile_options(${target} PRIVATE ${flags})
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      target_link_options(${target} PRIVATE ${flags})
    endif()
  endforeach()
  list(JOIN flags " " shown)
  message(STATUS "Everything but the stubs is built with ${shown}")
endfunction()

cmake_language(DEFER CALL vorn_apply_instrumentation)
