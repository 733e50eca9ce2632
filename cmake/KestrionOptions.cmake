# Project-wide compiler settings and helpers.

# Given after the build type's flags, so it takes the place of their -g.
if(KESTRION_LINE_TABLES)
  add_compile_options(-g1)
endif()

# The fuzz build carries the sanitizers of the sanitized build: one tree can hold both
# the sanitized tests and the fuzz targets (scripts/test builds them once, with clang).
if(KESTRION_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz build needs clang: CC=clang CXX=clang++")
  endif()
  set(KESTRION_SANITIZE ON)
  # Everything is instrumented for coverage; only the targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(KESTRION_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KESTRION_TSAN)
  if(KESTRION_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer does not mix with the other sanitizers")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# KESTRION_TOOL_PRELOAD: what a stock tool (not built with the sanitizers) that loads one
# of our sanitized modules must preload: the sanitizer runtimes. clang links them into
# executables only, gcc into every object, so each compiler names its own.
set(KESTRION_TOOL_PRELOAD "")
if(KESTRION_SANITIZE OR KESTRION_TSAN)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(runtimes libclang_rt.tsan-x86_64.so)
    if(KESTRION_SANITIZE)
      # The address sanitizer's runtime holds the undefined-behaviour checks too.
      set(runtimes libclang_rt.asan-x86_64.so)
    endif()
  else()
    set(runtimes libtsan.so)
    if(KESTRION_SANITIZE)
      set(runtimes libasan.so libubsan.so)
    endif()
  endif()
  foreach(runtime ${runtimes})
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime} OUTPUT_VARIABLE path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}")
      message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${runtime}")
    endif()
    list(APPEND KESTRION_TOOL_PRELOAD ${path})
  endforeach()
  string(REPLACE ";" ":" KESTRION_TOOL_PRELOAD "${KESTRION_TOOL_PRELOAD}")
endif()

# kestrion_warnings(<target>): warnings for our own code (not third-party).
function(kestrion_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(KESTRION_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# kestrion_gtest(<name> SOURCES ... LIBS ...): a GoogleTest binary run by ctest.
function(kestrion_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  # Each test binary's PIN change marks in a folder of its own (tests/support
  # compiles the object once).
  add_executable(${name} ${ARG_SOURCES} $<TARGET_OBJECTS:kestrion_own_pin_marks>)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  kestrion_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
include(GoogleTest)
