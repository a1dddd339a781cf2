# The warnings.  One interface target, vorn_warnings, carries them, and
# every target of the project links it at the end of configuration (the
# tests', the fuzz targets' and the benchmarks' included), so that one
# list says what the code is held to; the DOS stub, compiled by commands of
# its own, takes the same list.  -DVORN_WERROR=ON, which CI's scripts give,
# makes every warning an error; a build by hand only shows them.
#
# The list is what the code holds to today on all four compilers it meets
# (g++ for the host, for DOS with -m16 and for Windows with mingw-w64, and
# clang for the fuzz targets).  Not in it, though each is worth having:
# -Wconversion and -Wsign-conversion (a score of implicit narrowings, most
# of them in the tests), -Wcast-qual (the stub's main and the backends'
# block writes cast const away where the OS calls take plain pointers),
# -Wold-style-cast (the core's casts are C's), -Wformat=2 (clang takes the
# console formatter's own format strings for a hazard).

option(VORN_WERROR "Make every warning an error (CI's scripts turn this on)" OFF)

set(VORN_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wvla -Wundef -Wextra-semi -Wimplicit-fallthrough)
if(VORN_WERROR)
  list(APPEND VORN_WARNING_FLAGS -Werror)
endif()

add_library(vorn_warnings INTERFACE)
target_compile_options(vorn_warnings INTERFACE ${VORN_WARNING_FLAGS})

# Every target that compiles anything links vorn_warnings.  A target made in
# a folder below this one is found there; what others build (libdivsufsort
# for Windows, GoogleTest) is not the project's and keeps its own.
function(vorn_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    vorn_targets_below(${subdirectory} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vorn_link_warnings)
  vorn_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE vorn_warnings)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL vorn_link_warnings)
