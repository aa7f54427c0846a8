# How the GoogleTest programs are compiled and how CTest runs them.
#
# kw_test_program(<target> LABELS <label>... [SECONDS <s>] [LONGEST_CASE_SECONDS <s>]
#                 [PROPERTIES <name> <value>...])
#   Compiles <target> as every test program is compiled (unoptimised, line tables only, a few
#   sources at a time as one), links the tests' main (tests/common/TestMain.cpp, kw_test_main)
#   and registers its cases with CTest under the labels. A test source keeps its local names in a namespace named after
#   the file (KwRegKeyTest.cpp: kw_reg_key_test), not in an anonymous one, so that they do not
#   meet those of the sources compiled with it; declarations of outside names stay outside it.
#   SECONDS is about how long the whole program takes in the i386 build under the emulator on two
#   busy cores (default 30). Run as shards, it gets one shard per KW_TEST_SHARD_SECONDS of it, and
#   CTest starts the programs' shards longest first, also in a checkout that never ran them.
#   LONGEST_CASE_SECONDS is the longest limit a case of the program asks for (default 300).
#   PROPERTIES are set on every CTest entry the program gets.
#
# The main's watchdog holds each case to a limit (tests/common/CaseClock.h: 300 s; a case that
# runs longer on the slowest machine asks for more with kwtest::AllowCaseSeconds, up to 900) and
# names the case it stops. A shard's time-out only backs it up (a program that makes progress too
# slowly, or one the watchdog cannot stop): four times the shard's share of SECONDS, at least ten
# minutes, plus LONGEST_CASE_SECONDS. Each entry names its running case (or the stage before the
# first case or after the last) in test-reports/<entry>.running, a file the main removes at its
# normal end: tools/test.sh reads it for an entry that timed out or crashed.
#
# KW_TEST_SPLIT chooses what one CTest entry is:
#   case     one entry per test case, listed by running the program at build time
#            (gtest_discover_tests); `ctest -R Suite.Case` runs one case in its own process.
#   program  a few entries per program (see SECONDS), each running its share of the cases in one
#            process
#            (GoogleTest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX) and printing only what
#            failed, the failing case's name and message included. Where every process starts
#            under the user-mode emulator, starting one process per case costs more than the
#            cases themselves.
#   The default is program where the kernel hands this build's programs to the emulator, case
#   elsewhere; tools/test.sh chooses program for both CI builds.
#
# KW_TEST_ENVIRONMENT, when a build sets it, holds variables (NAME=value) that every entry of every
# program gets. Where the kernel hands this build's programs to the emulator, every entry also
# gets G_SLICE=always-malloc and QEMU_LD_PREFIX=/, with which the tests' main would otherwise start
# each program again (tests/common/Emulation.h): a start saved per entry, half a second under the
# emulator.
#
# Every entry writes GoogleTest's XML report into KW_TEST_REPORT_DIR (test-reports/ in the build
# folder), one file per entry (a program's shards run at once and would otherwise write over one
# another's file): tools/test.sh lists the skipped cases and their reasons from them, which a
# shard's passing result does not show.

# Whether the kernel hands this build's programs to the user-mode emulator (tools/setup.sh).
set(_kw_emulated OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND EXISTS /proc/sys/fs/binfmt_misc/qemu-i386)
  file(STRINGS /proc/sys/fs/binfmt_misc/qemu-i386 _kw_binfmt LIMIT_COUNT 1)
  if(_kw_binfmt STREQUAL "enabled")
    set(_kw_emulated ON)
  endif()
endif()
set(_kw_entry_environment ${KW_TEST_ENVIRONMENT})
if(_kw_emulated)
  list(APPEND _kw_entry_environment "G_SLICE=always-malloc" "QEMU_LD_PREFIX=/")
endif()

set(KW_TEST_SPLIT "" CACHE STRING "One CTest entry per test case (case) or per program shard (program)")
set_property(CACHE KW_TEST_SPLIT PROPERTY STRINGS "" case program)
if(KW_TEST_SPLIT STREQUAL "")
  set(_kw_split case)
  if(_kw_emulated)
    set(_kw_split program)
  endif()
  set(KW_TEST_SPLIT_EFFECTIVE ${_kw_split})
elseif(KW_TEST_SPLIT MATCHES "^(case|program)$")
  set(KW_TEST_SPLIT_EFFECTIVE ${KW_TEST_SPLIT})
else()
  message(FATAL_ERROR "KW_TEST_SPLIT must be case or program, not '${KW_TEST_SPLIT}'")
endif()
message(STATUS "Test programs run as CTest entries per ${KW_TEST_SPLIT_EFFECTIVE}")

set(KW_TEST_REPORT_DIR ${CMAKE_BINARY_DIR}/test-reports)

set(KW_TEST_SHARD_SECONDS 75 CACHE STRING "About how long one shard of a test program runs (see kw_test_program)")

option(KW_TEST_UNITY "Compile the sources of a test program a few at a time as one" ON)
set(KW_TEST_UNITY_BATCH 16 CACHE STRING "How many test sources are compiled as one")

# Replaces the test sources of <target> by files that include KW_TEST_UNITY_BATCH of them each, in
# the order the target lists them. CMake's own unity build includes each source by its absolute
# path, so a checkout in another folder compiles every batch anew although the compiler cache has
# it: these files include each source by its path relative to the batch file, which is the same in
# every checkout that keeps its build folders where tools/test.sh puts them, and the cache's base
# folder (CMakeLists.txt) takes the folder out of the compiler's command line.
function(_kw_test_unity_batches target)
  get_target_property(_sources ${target} SOURCES)
  set(_kept)
  set(_batched)
  foreach(_source IN LISTS _sources)
    if(NOT IS_ABSOLUTE "${_source}")
      set(_source ${CMAKE_CURRENT_SOURCE_DIR}/${_source})
    endif()
    get_source_file_property(_skip ${_source} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(_generated ${_source} GENERATED)
    if(_source MATCHES "\\.cpp$" AND NOT _skip AND NOT _generated)
      list(APPEND _batched ${_source})
    else()
      list(APPEND _kept ${_source})
    endif()
  endforeach()
  set(_folder ${CMAKE_CURRENT_BINARY_DIR}/KwUnity/${target})
  # A source included as <folder>/../../tests/x.cpp would be named so in failure messages and
  # skipped cases' places: these maps name it tests/x.cpp again, as the compiler sees the batch
  # with the cache (relative to the build folder) and without it (absolute).
  file(RELATIVE_PATH _up ${_folder} ${PROJECT_SOURCE_DIR})
  string(REGEX REPLACE "/$" "" _up "${_up}")
  file(RELATIVE_PATH _from_build ${CMAKE_BINARY_DIR} ${_folder})
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${_folder}/${_up}/=
                                           -ffile-prefix-map=${_from_build}/${_up}/=)
  list(LENGTH _batched _total)
  set(_index 0)
  while(_index LESS _total)
    list(SUBLIST _batched ${_index} ${KW_TEST_UNITY_BATCH} _batch)
    set(_content "/* Test sources compiled as one (kw_test_program). */\n")
    foreach(_source IN LISTS _batch)
      file(RELATIVE_PATH _relative ${_folder} ${_source})
      string(APPEND _content "#include \"${_relative}\"\n")
    endforeach()
    # Written only when it changed, so that a new configure compiles nothing again.
    math(EXPR _number "${_index} / ${KW_TEST_UNITY_BATCH}")
    file(CONFIGURE OUTPUT ${_folder}/unity_${_number}.cpp CONTENT "${_content}" @ONLY)
    list(APPEND _kept ${_folder}/unity_${_number}.cpp)
    math(EXPR _index "${_index} + ${KW_TEST_UNITY_BATCH}")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${_kept})
endfunction()

function(kw_test_program target)
  cmake_parse_arguments(ARG "" "SECONDS;LONGEST_CASE_SECONDS" "LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "kw_test_program(${target}): no LABELS given")
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  # kDefaultCaseSeconds of tests/common/CaseClock.h.
  if(NOT ARG_LONGEST_CASE_SECONDS)
    set(ARG_LONGEST_CASE_SECONDS 300)
  endif()
  math(EXPR _shards "(${ARG_SECONDS} + ${KW_TEST_SHARD_SECONDS} - 1) / ${KW_TEST_SHARD_SECONDS}")
  math(EXPR _cost "${ARG_SECONDS} / ${_shards}")
  math(EXPR _timeout "4 * ${_cost}")
  if(_timeout LESS 600)
    set(_timeout 600)
  endif()
  math(EXPR _timeout "${_timeout} + ${ARG_LONGEST_CASE_SECONDS}")
  target_link_libraries(${target} PRIVATE kw_test_main)
  # The programs are built unoptimised with line tables only: their GoogleTest expansions are
  # most of the build's compile time, and the code under test keeps its own flags.
  target_compile_options(${target} PRIVATE -O0 -g1)
  # Several test sources are compiled as one (each file keeps its local names in a namespace of
  # its own): most of a test source's compile time goes to the GoogleTest and standard templates
  # it shares with its neighbours. Generated sources are compiled alone. The batches are made at
  # the end of the folder's list, so that sources added to the target after this call join them.
  if(KW_TEST_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _kw_test_unity_batches [[${target}]])")
  endif()

  if(KW_TEST_SPLIT_EFFECTIVE STREQUAL "case")
    set(_environment)
    if(_kw_entry_environment)
      set(_environment ENVIRONMENT "${_kw_entry_environment}")
    endif()
    gtest_discover_tests(${target}
      PROPERTIES LABELS "${ARG_LABELS}" ${_environment} ${ARG_PROPERTIES}
      XML_OUTPUT_DIR ${KW_TEST_REPORT_DIR}
      DISCOVERY_TIMEOUT 120)
    return()
  endif()
  set(_more_environment)
  if(_kw_entry_environment)
    set(_more_environment ";${_kw_entry_environment}")
  endif()
  foreach(_index RANGE 1 ${_shards})
    if(_shards EQUAL 1)
      set(_name ${target})
    else()
      set(_name ${target}.${_index}of${_shards})
    endif()
    math(EXPR _shard "${_index} - 1")
    add_test(NAME ${_name} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${_name} PROPERTIES
      LABELS "${ARG_LABELS}"
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${_shards};GTEST_SHARD_INDEX=${_shard};GTEST_OUTPUT=xml:${KW_TEST_REPORT_DIR}/${_name}.xml;KW_TEST_RUNNING_FILE=${KW_TEST_REPORT_DIR}/${_name}.running${_more_environment}"
      TIMEOUT ${_timeout}
      COST ${_cost}
      ${ARG_PROPERTIES})
  endforeach()
endfunction()
