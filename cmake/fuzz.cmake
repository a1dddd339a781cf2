# Fuzzing.  The targets' logic lives in tests/fuzz/, one function per
# target, which fuzz_replay_test runs on the seed corpus with any compiler.
# With clang the same functions become libFuzzer programs, fuzz_patcher,
# fuzz_archive_reader and fuzz_round_trip (scripts/fuzz.sh runs them), and
# everything but the stubs is built with ASan, UBSan and libFuzzer's
# coverage, so that the fuzzers see and check the code they drive.  (A
# clang build is for that only: the stub does not fit ARCHIVE_OFFSET built
# by clang, so such a build makes the fuzz targets by name.)
set(VORN_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
set(VORN_FUZZ_TARGET_SOURCES
  ${VORN_FUZZ_DIR}/patcher_target.cpp
  ${VORN_FUZZ_DIR}/archive_reader_target.cpp
  ${VORN_FUZZ_DIR}/round_trip_target.cpp
  ${VORN_SRC}/tool/list_command.cpp
  ${VORN_SRC}/tool/json.cpp
  ${VORN_SRC}/tool/stubs.cpp)

# Writes the seed corpus (see tests/fuzz/make_corpus.cpp).
add_executable(fuzz_make_corpus EXCLUDE_FROM_ALL ${VORN_FUZZ_DIR}/make_corpus.cpp)
target_link_libraries(fuzz_make_corpus PRIVATE vorn_test_support vorn_platform_native)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  vorn_instrument(-fsanitize=fuzzer-no-link ${VORN_SANITIZE_FLAGS})
  foreach(target patcher archive_reader round_trip)
    add_executable(fuzz_${target} ${VORN_FUZZ_DIR}/libfuzzer_entry.cpp ${VORN_FUZZ_TARGET_SOURCES})
    target_link_libraries(fuzz_${target} PRIVATE vorn_test_support vorn_json
                          vorn_platform_native_seams)
    target_compile_definitions(fuzz_${target} PRIVATE VORN_FUZZ_ONE=fuzz_${target}_one)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
