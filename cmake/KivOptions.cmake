# Flags for the project's own targets. Third-party headers come in as
# system includes, so -Werror only bites on our code.

if(KIV_SANITIZE)
  # Debug information comes from the build type: the test build asks for
  # line tables only, which is all a sanitizer's stack trace needs.
  set(KIV_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
  add_compile_options(${KIV_SAN_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

if(KIV_TSAN)
  if(KIV_SANITIZE OR KIV_FUZZ)
    message(FATAL_ERROR "KIV_TSAN is a build of its own: without KIV_SANITIZE and KIV_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/TsanTimedLock.h>")
  add_link_options(-fsanitize=thread)
endif()

if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KIV_FUZZ needs clang")
  endif()
  # Coverage feedback for library code linked into the fuzz targets.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# clang links through lld where it is installed: the test build links some
# three hundred sanitized binaries, and lld takes a quarter of GNU ld's time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KIV_HAVE_LLD)
  if(KIV_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The hardening the distributions build their packages with: the dynamic
# linker resolves every symbol at start and then makes the tables read-only
# (full RELRO), and an optimised build checks the buffer sizes of the C
# library's copies (_FORTIFY_SOURCE needs the optimiser).
add_link_options(-Wl,-z,relro -Wl,-z,now)
add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)

# Warnings as errors for a project target.
function(kiv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A GoogleTest executable under tests/, registered with CTest under a label.
#   kiv_add_test(NAME name LABEL label SOURCES ... LIBS ...)
function(kiv_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  kiv_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABEL}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# A libFuzzer target with a committed seed corpus; scripts/test runs it
# for a few seconds through CTest (label "fuzz").
#   kiv_add_fuzzer(NAME name SOURCES ... LIBS ... CORPUS dir)
function(kiv_add_fuzzer)
  if(NOT KIV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  kiv_warnings(${F_NAME})
  # Tests leave out the coverage feedback; a fuzz target's own sources keep it.
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  add_test(NAME ${F_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${F_NAME}> ${F_CORPUS})
  set_tests_properties(${F_NAME} PROPERTIES LABELS "fuzz" TIMEOUT 120)
endfunction()

# A GoogleTest executable that touches the fixed paths ("/var/run", "/etc",
# "/media", kernel files): CTest runs it inside sim/sandbox only.
#   kiv_add_sandbox_gtest(name label SOURCES ... LIBS ... [DEFINES ...] [SANDBOX_ARGS ...]
#                         [SHARDS n])
# builds <name>_test and registers the test <name> (labels: label, sandbox).
# With SHARDS n (n > 1) the cases are split by GoogleTest's sharding into the
# tests <name>_part1 .. <name>_partN, each in a sandbox of its own, so ctest -j
# runs them side by side. <name>_TESTS (in the caller's scope) lists the tests.
function(kiv_add_sandbox_gtest name label)
  cmake_parse_arguments(S "" "SHARDS" "SOURCES;LIBS;DEFINES;SANDBOX_ARGS" ${ARGN})
  add_executable(${name}_test ${S_SOURCES})
  set_target_properties(${name}_test PROPERTIES AUTOMOC OFF)
  kiv_warnings(${name}_test)
  target_link_libraries(${name}_test PRIVATE ${S_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE ${S_DEFINES})
  if(NOT S_SHARDS OR S_SHARDS LESS 2)
    add_test(NAME ${name}
      COMMAND ${PROJECT_SOURCE_DIR}/sim/sandbox --build ${CMAKE_BINARY_DIR} ${S_SANDBOX_ARGS} --
              $<TARGET_FILE:${name}_test>)
    set_tests_properties(${name} PROPERTIES LABELS "${label};sandbox" TIMEOUT 300)
    set(${name}_TESTS ${name} PARENT_SCOPE)
    return()
  endif()
  set(tests)
  math(EXPR last "${S_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR part "${index} + 1")
    add_test(NAME ${name}_part${part}
      COMMAND ${CMAKE_COMMAND} -E env GTEST_TOTAL_SHARDS=${S_SHARDS} GTEST_SHARD_INDEX=${index}
              ${PROJECT_SOURCE_DIR}/sim/sandbox --build ${CMAKE_BINARY_DIR} ${S_SANDBOX_ARGS} --
              $<TARGET_FILE:${name}_test>)
    list(APPEND tests ${name}_part${part})
  endforeach()
  set_tests_properties(${tests} PROPERTIES LABELS "${label};sandbox" TIMEOUT 300)
  set(${name}_TESTS ${tests} PARENT_SCOPE)
endfunction()
