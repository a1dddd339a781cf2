# The toolkit's libraries and vorn, for the host (vorn) or for Windows
# (vorn.exe).  The including file names VORN_DIVSUFSORT, the target that
# gives libdivsufsort, and VORN_TOOL_BACKEND, the platform backend vorn
# runs patches on.
file(GLOB VORN_MAKER_SOURCES CONFIGURE_DEPENDS ${VORN_SRC}/maker/*.cpp ${VORN_SRC}/maker/delta/*.cpp)
add_library(vorn_maker STATIC ${VORN_MAKER_SOURCES})
target_include_directories(vorn_maker PUBLIC ${VORN_SRC})
target_compile_options(vorn_maker PRIVATE -O2)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
# The builder and the dry run follow the patcher's own rules (names, the
# wildcard, the purge), so the toolkit links the core they live in; the
# program that links the toolkit names the backend.
target_link_libraries(vorn_maker PUBLIC ZLIB::ZLIB Threads::Threads ${VORN_DIVSUFSORT}
                      vorn_run vorn_ops)

# nlohmann's JSON (Debian's nlohmann-json3-dev), for vorn's --json: header
# only, the same for every target.  The cross build's root has no copy of
# it, so the headers are taken from where Debian puts them, through a
# folder of the build tree that holds them alone: the host's /usr/include
# on the cross compiler's path would stand its C headers before mingw-w64's.
find_path(VORN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(VORN_JSON_ONLY ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${VORN_JSON_ONLY})
file(CREATE_LINK ${VORN_JSON_INCLUDE}/nlohmann ${VORN_JSON_ONLY}/nlohmann SYMBOLIC)
add_library(vorn_json INTERFACE)
target_include_directories(vorn_json SYSTEM INTERFACE ${VORN_JSON_ONLY})

# vorn: the toolkit's one command.  It runs patches with the very core the
# stub is built from.
file(GLOB VORN_TOOL_SOURCES CONFIGURE_DEPENDS ${VORN_SRC}/tool/*.cpp)
add_executable(vorn ${VORN_TOOL_SOURCES})
target_link_libraries(vorn PRIVATE vorn_maker vorn_json ${VORN_TOOL_BACKEND})
target_compile_options(vorn PRIVATE -O2)
