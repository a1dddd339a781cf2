# The zip for Windows users, `cpack -G ZIP` here once the tree that
# cross-builds this one has been built (VORN_HOST_BUILD_DIR, which gives
# the native and DOS stubs and the texts): vorn-VERSION-win64.zip, one
# folder with vorn.exe, the three stubs beside it, where it looks for them
# first, the README and the manual as text.
if(VORN_HOST_BUILD_DIR)
  install(TARGETS vorn RUNTIME DESTINATION .)
  install(FILES ${CMAKE_BINARY_DIR}/vornpatch-win.exe ${VORN_HOST_BUILD_DIR}/vornpatch
                ${VORN_HOST_BUILD_DIR}/vornpatch.exe ${VORN_HOST_BUILD_DIR}/README.txt
                ${VORN_HOST_BUILD_DIR}/vorn.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  include(CPack)
endif()
