# libdivsufsort for the Windows toolkit.  Debian ships no Windows build of
# it, so its source package (the upstream tarball and Debian's changes) is
# fetched from Debian's archive, checked against the hashes of the
# package's .dsc, and built here with the cross compiler: a static library
# of 32-bit indices, as Debian's libdivsufsort3 is.
include(ExternalProject)

set(VORN_DSS_VERSION 2.0.1)
set(VORN_DSS_REVISION 5)
# The archive is the one apt here already uses for Debian's main suite
# (the first URI of its sources that is no security archive), so that the
# build names no server of its own; VORN_DEBIAN_ARCHIVE overrides it.
if(NOT VORN_DEBIAN_ARCHIVE)
  file(GLOB apt_sources /etc/apt/sources.list /etc/apt/sources.list.d/*.sources
       /etc/apt/sources.list.d/*.list)
  foreach(source ${apt_sources})
    file(STRINGS ${source} lines REGEX "^(URIs:|deb )")
    foreach(line ${lines})
      string(REGEX MATCH "(https?://[^ ]+)" uri "${line}")
      if(uri AND NOT uri MATCHES "security" AND NOT VORN_DEBIAN_ARCHIVE)
        set(VORN_DEBIAN_ARCHIVE ${uri})
      endif()
    endforeach()
  endforeach()
  if(NOT VORN_DEBIAN_ARCHIVE)
    message(FATAL_ERROR "No Debian archive among apt's sources; set VORN_DEBIAN_ARCHIVE")
  endif()
endif()
set(VORN_DSS_POOL ${VORN_DEBIAN_ARCHIVE}/pool/main/libd/libdivsufsort)
set(VORN_DSS_DIR ${CMAKE_BINARY_DIR}/divsufsort)
set(VORN_DSS_SOURCE ${VORN_DSS_DIR}/libdivsufsort-${VORN_DSS_VERSION})

foreach(entry
    "libdivsufsort_${VORN_DSS_VERSION}.orig.tar.bz2|55c02c86ea1763f581e0f50440008c554b8da2272129adee4ac84cb1362018bc"
    "libdivsufsort_${VORN_DSS_VERSION}-${VORN_DSS_REVISION}.debian.tar.xz|ca94d3164295127b3763be7e35d9df28aa8fe25d6ee538677f2a9eb01301ac90")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 file)
  list(GET entry 1 hash)
  if(NOT EXISTS ${VORN_DSS_DIR}/${file})
    message(STATUS "Fetching ${file} from Debian's archive")
    file(DOWNLOAD ${VORN_DSS_POOL}/${file} ${VORN_DSS_DIR}/${file}.part
         EXPECTED_HASH SHA256=${hash} STATUS status)
    list(GET status 0 code)
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "Could not fetch ${VORN_DSS_POOL}/${file}: ${status}")
    endif()
    file(RENAME ${VORN_DSS_DIR}/${file}.part ${VORN_DSS_DIR}/${file})
  endif()
endforeach()

# Unpacked once, Debian's patches applied in their series' order.
if(NOT EXISTS ${VORN_DSS_SOURCE}/.vorn-patched)
  file(REMOVE_RECURSE ${VORN_DSS_SOURCE} ${VORN_DSS_DIR}/debian)
  file(ARCHIVE_EXTRACT INPUT ${VORN_DSS_DIR}/libdivsufsort_${VORN_DSS_VERSION}.orig.tar.bz2
       DESTINATION ${VORN_DSS_DIR})
  file(ARCHIVE_EXTRACT
       INPUT ${VORN_DSS_DIR}/libdivsufsort_${VORN_DSS_VERSION}-${VORN_DSS_REVISION}.debian.tar.xz
       DESTINATION ${VORN_DSS_DIR})
  file(STRINGS ${VORN_DSS_DIR}/debian/patches/series patches REGEX "^[^#]")
  foreach(p ${patches})
    execute_process(COMMAND patch -p1 -s -i ${VORN_DSS_DIR}/debian/patches/${p}
                    WORKING_DIRECTORY ${VORN_DSS_SOURCE} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Debian's patch ${p} does not apply to libdivsufsort")
    endif()
  endforeach()
  file(TOUCH ${VORN_DSS_SOURCE}/.vorn-patched)
endif()

set(VORN_DSS_PREFIX ${VORN_DSS_DIR}/install)
set(VORN_DSS_LIBRARY ${VORN_DSS_PREFIX}/lib/libdivsufsort.a)
ExternalProject_Add(divsufsort_windows
  SOURCE_DIR ${VORN_DSS_SOURCE}
  BINARY_DIR ${VORN_DSS_DIR}/build
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
             -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX=${VORN_DSS_PREFIX}
             -DCMAKE_INSTALL_LIBDIR=lib
             -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=OFF
             -Wno-dev
  BUILD_BYPRODUCTS ${VORN_DSS_LIBRARY})
# Debian's change puts the header in the multiarch directory, here empty.
add_library(divsufsort_static STATIC IMPORTED)
set_target_properties(divsufsort_static PROPERTIES IMPORTED_LOCATION ${VORN_DSS_LIBRARY})
file(MAKE_DIRECTORY ${VORN_DSS_PREFIX}/include)
target_include_directories(divsufsort_static INTERFACE ${VORN_DSS_PREFIX}/include)
add_dependencies(divsufsort_static divsufsort_windows)
