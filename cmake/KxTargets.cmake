# Test binaries compile their files in unity batches of KX_UNITY_BATCH: after
# the shared header, most of a test unit's time goes to instantiating the same
# templates (JSON, matchers, the libraries' inline code) again in each unit,
# which a batch does once. A clean build on two cores is the case to make
# fast; turn it off to rebuild one test file alone while working on it.
option(KX_UNITY "compile test binaries and libraries in unity batches" ON)
set(KX_UNITY_BATCH 6 CACHE STRING "files per unity batch of a test binary")
# Libraries likewise: their files parse the same JSON, fmt and base headers.
set(KX_UNITY_LIB_BATCH 8 CACHE STRING "files per unity batch of a library")

# kx_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per subsystem or facility; include root is src/.
function(kx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  list(LENGTH A_SOURCES n)
  if(KX_UNITY AND n GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KX_UNITY_LIB_BATCH})
  endif()
endfunction()

# Instrumented builds run several times slower: every test's time limit is
# scaled by this factor.
if(KX_SANITIZE STREQUAL "thread")
  set(KX_TIME_SCALE 4)
elseif(KX_SANITIZE)
  set(KX_TIME_SCALE 2)
else()
  set(KX_TIME_SCALE 1)
endif()

# Test scheduling. scripts/test gives ctest a resource spec of
# four "cpu" slots per core and lets it start that many
# tests per core; each test asks for the share of a core it keeps busy. A
# corpus replay keeps a core busy; an end-to-end script mostly waits for the
# programs it drives, so two of them share a core. Unit tests ask for no share:
# most of them wait on sockets, threads and child processes, and four to a
# core finished the suite soonest on two cores. Without the spec (a plain
# ctest run) these are ignored.
set(KX_TEST_CPU_BUSY "cpu:4")
set(KX_TEST_CPU_WAITING "cpu:2")

# kx_scale_timeouts(): called last in a directory that adds tests with
# add_test; scales their TIMEOUT properties by KX_TIME_SCALE and hands the
# factor to the tests (the scripts' waits scale with it). A test given no
# RESOURCE_GROUPS is a waiting script; one given no COST is started early in
# proportion to its time limit, so the long scripts do not start last.
function(kx_scale_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} RESOURCE_GROUPS g)
    if(NOT g)
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS ${KX_TEST_CPU_WAITING})
    endif()
    get_test_property(${t} TIMEOUT v)
    get_test_property(${t} COST c)
    if(v AND NOT c)
      set_tests_properties(${t} PROPERTIES COST ${v})
    endif()
    if(NOT KX_TIME_SCALE EQUAL 1)
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT "KX_TIME_SCALE=${KX_TIME_SCALE}")
      if(v)
        math(EXPR v "${v} * ${KX_TIME_SCALE}")
        set_tests_properties(${t} PROPERTIES TIMEOUT ${v})
      endif()
    endif()
  endforeach()
endfunction()

# One precompiled header for every test binary: GoogleTest, GoogleMock and the
# JSON library cost about two seconds each to parse, in some 200 test units.
# Built once (kx_test_pch) and reused by each kx_test target; the compilers
# fall back to the headers themselves where a unit's flags differ. Some test
# binaries get -pthread from their libraries and some not; it defines a macro
# the headers read, so every test unit and the header get it.
function(kx_test_pch)
  if(TARGET kx_test_pch)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/kx_test_pch.cc "")
  add_library(kx_test_pch STATIC ${CMAKE_BINARY_DIR}/kx_test_pch.cc)
  target_compile_options(kx_test_pch PRIVATE -pthread)
  target_link_libraries(kx_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
  target_precompile_headers(kx_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex> <set>
    <sstream> <string> <thread> <vector>)
endfunction()

# kx_test(<name> SOURCES ... [DEPS ...] [ENVIRONMENT VAR=value])
#   One GoogleTest binary per library, discovered by CTest before the run.
function(kx_test name)
  cmake_parse_arguments(A "" "TIMEOUT;ENVIRONMENT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock_main GTest::gmock GTest::gtest)
  kx_test_pch()
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM kx_test_pch)
  list(LENGTH A_SOURCES n)
  if(KX_UNITY AND n GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KX_UNITY_BATCH})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${KX_TIME_SCALE}")
  # Listing a binary's tests loads all its libraries: on a loaded machine that
  # takes longer than the default 5 s, and a timed-out listing fails the run.
  # An empty value would drop out of the list and pair the next name with the
  # wrong value, so optional properties are passed only when given.
  set(props "")
  if(A_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT ${A_TIMEOUT} ${props})
endfunction()

# kx_fuzzer(<name> SOURCES ... DEPS ... CORPUS <dir>)
#   With KX_FUZZ (clang) builds a libFuzzer binary; otherwise a replay binary
#   that runs every file of the saved corpus once, registered as a test.
function(kx_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY KX_FUZZERS "${name}=${A_CORPUS}")
  if(KX_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE kx_fuzz_replay)
    add_test(NAME ${name}.corpus COMMAND ${name} ${A_CORPUS})
    set_tests_properties(${name}.corpus PROPERTIES TIMEOUT 300 RESOURCE_GROUPS ${KX_TEST_CPU_BUSY})
  endif()
endfunction()
