# Helpers that let each folder grow by adding files, without touching the build.

# tarvonic_library(NAME DIR [EXCLUDE files...] [DEPS targets...])
# Every .cpp under DIR (recursively) is part of the library; headers are included as "DIR/…".
function(tarvonic_library name dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${ex})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(ARG_PRIVATE_DEPS)
      target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The libraries whose headers the given sources include ("rtc/…", "src/core/…", the test tools
# "tools/test_backend/…" and "tools/media_source/…"): the test programs, fuzz replays and
# benchmarks link only what they read.
function(tarvonic_libraries_of out)
  set(libs "")
  foreach(src IN LISTS ARGN)
    file(STRINGS ${src} lines REGEX "^#include \"(rt|net|stun|ice|rtc|src/[a-z]+|tools/test_backend|tools/media_source)/")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "\"(rt|net|stun|ice|rtc|src/[a-z]+|tools/test_backend|tools/media_source)/" dir "${line}")
      string(REGEX REPLACE "^\"(src/|tools/)?([a-z_]+)/$" "tarvonic_\\2" lib "${dir}")
      list(APPEND libs ${lib})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES libs)
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# tarvonic_tests(FOLDER LIBRARY): one GoogleTest program per folder of tests/ (tests/src/core
# becomes tests_src_core). The agent's test programs also share tests/src/ambiente_global.cpp
# (built once), which points the configuration folder and HOME at a temporary folder for every
# test.
function(tarvonic_tests folder lib)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" exe tests_${folder})
  add_executable(${exe} ${sources})
  # Only tests read their fixtures from the source tree; keeping the path out of the libraries'
  # command lines lets a second checkout reuse their compiled objects.
  target_compile_definitions(${exe} PRIVATE TARVONIC_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(folder MATCHES "^src/" OR folder STREQUAL "e2e")
    if(NOT TARGET tarvonic_test_ambiente)
      add_library(tarvonic_test_ambiente OBJECT ${CMAKE_SOURCE_DIR}/tests/src/ambiente_global.cpp)
      target_include_directories(tarvonic_test_ambiente PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/src)
      target_compile_options(tarvonic_test_ambiente PRIVATE $<$<CONFIG:Debug>:-O0>)
      target_link_libraries(tarvonic_test_ambiente PRIVATE GTest::gtest)
    endif()
    target_sources(${exe} PRIVATE $<TARGET_OBJECTS:tarvonic_test_ambiente>)
  endif()
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/src)
  # The test programs' own code is thin glue around the libraries under test, which keep -O1: at
  # -O0 it compiles in about two thirds of the time, and the tests run as fast.
  target_compile_options(${exe} PRIVATE $<$<CONFIG:Debug>:-O0>)
  tarvonic_libraries_of(tools ${sources})
  list(FILTER tools INCLUDE REGEX "^tarvonic_(test_backend|media_source)$")
  target_link_libraries(${exe} PRIVATE ${lib} ${tools} tarvonic_testkit GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${folder})
endfunction()

# Each fuzz/NAME.cpp holds one LLVMFuzzerTestOneInput. In the test build it is linked
# into a replay driver that feeds it every file of fuzz/corpus/NAME/.
function(tarvonic_fuzz_replays)
  file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  list(REMOVE_ITEM targets ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  foreach(src IN LISTS targets)
    get_filename_component(name ${src} NAME_WE)
    tarvonic_libraries_of(libs ${src})
    add_executable(fuzz_replay_${name} ${src} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE ${libs})
    add_test(NAME fuzz_corpus.${name}
      COMMAND fuzz_replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_corpus.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endfunction()

function(tarvonic_fuzzers)
  file(GLOB targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  list(REMOVE_ITEM targets ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  foreach(src IN LISTS targets)
    get_filename_component(name ${src} NAME_WE)
    tarvonic_libraries_of(libs ${src})
    add_executable(fuzz_${name} ${src})
    target_link_libraries(fuzz_${name} PRIVATE ${libs})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

function(tarvonic_benchmarks)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(name ${src} NAME_WE)
    tarvonic_libraries_of(libs ${src})
    add_executable(bench_${name} ${src})
    target_link_libraries(bench_${name} PRIVATE ${libs} benchmark::benchmark benchmark::benchmark_main)
  endforeach()
endfunction()
