# Build options.  Every option has a QUARN_ prefix.
option(QUARN_BUILD_TESTS "Build the GoogleTest suite, fuzz replays and fixtures" ON)
option(QUARN_BUILD_BENCH "Build the Google Benchmark programs" OFF)
option(QUARN_FUZZ "Build the fuzz targets with clang's libFuzzer" OFF)
option(QUARN_FUZZ_COVERAGE "clang source coverage of the fuzz replays (make fuzz-coverage)" OFF)
option(QUARN_WERROR "Treat warnings in our own code as errors" ON)
option(QUARN_THREAD_SAFETY "clang: check the locking annotations (-Wthread-safety) as errors" OFF)
# Each library part compiled against include roots of its own, so that a
# header of a part it does not link is not found (make lint-threads).  The
# roots are links in the build tree, whose paths then stand in what the
# sanitizers record of inline code: for checking builds, not for what is
# installed or tested.
option(QUARN_PART_ROOTS "Compile each library part against include roots of its own parts only" OFF)
set(QUARN_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address,undefined' or 'thread'")

if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=${QUARN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QUARN_SANITIZE})
endif()
if(QUARN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARN_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUARN_FUZZ_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR QUARN_FUZZ)
    message(FATAL_ERROR "QUARN_FUZZ_COVERAGE needs clang and QUARN_FUZZ off")
  endif()
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()

# Warnings for our own code; applied per target by quarn_warnings().
set(QUARN_WARNING_FLAGS -Wall -Wextra -Wformat=2 -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUARN_WARNING_FLAGS -Wshadow=local)   # gcc's spelling; clang has no such option
  # gcc 12's flow-sensitive warnings misfire inside libstdc++ at -O2 (string
  # concatenation, vector insert after an initializer list): keep them as
  # warnings, not errors, so optimised builds do not stop on them.
  list(APPEND QUARN_WARNING_FLAGS -Wno-error=restrict -Wno-error=array-bounds
       -Wno-error=stringop-overflow -Wno-error=stringop-overread)
endif()
if(QUARN_WERROR)
  list(APPEND QUARN_WARNING_FLAGS -Werror)
endif()
if(QUARN_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QUARN_THREAD_SAFETY needs clang (configure with CC=clang CXX=clang++)")
  endif()
  list(APPEND QUARN_WARNING_FLAGS -Wthread-safety -Werror)
endif()
