# Helpers that keep every area's build description to a line or two.
#
# kw_add_area(<area> [DEPS <targets>...])
#   Builds every .cpp/.c below src/<area>/ into the static, position-independent library
#   kw_<area> and records it for the product libkwlnrecall.so.
#
# kw_add_subdirectories()
#   Adds every direct subfolder of the current source folder that holds a CMakeLists.txt, in
#   name order.
#
# kw_add_test_area(<area> [LIBS <targets>...] [SECONDS <s>] [LONGEST_CASE_SECONDS <s>])
#   Builds every .cpp below tests/<area>/ into test_<area>, linked with GoogleTest/GoogleMock,
#   and registers its cases with CTest under the label <area> (kw_test_program, KwTests.cmake).
#
# kw_build_paths(<target> <NAME> <path> [<NAME> <path>]...)
#   Gives the C++ sources of <target> each NAME as a `const char*` holding a path of this build (a
#   program, a library, a folder; generator expressions allowed), where a compile definition
#   NAME="<path>" would otherwise stand. The paths are defined in one small generated source of
#   the target, and its other sources see only their names: an object that held the checkout's
#   folder in its command line would be compiled anew for a checkout in another folder, although
#   the compiler cache holds it.
#
# kw_leak_checked(<target>)
#   Runs the program <target> under the leak checker, so that memory it loses fails its exit
#   status. The checker exists alone for 64-bit x86 only; the AddressSanitizer build has it
#   inside, and GCC refuses it beside ThreadSanitizer, whose build therefore goes without it.

set(KW_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)

function(kw_add_subdirectories)
  file(GLOB _kw_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _kw_lists)
  foreach(_kw_list ${_kw_lists})
    get_filename_component(_kw_dir ${_kw_list} DIRECTORY)
    add_subdirectory(${_kw_dir})
  endforeach()
endfunction()

function(kw_add_area area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(kw_${area} STATIC ${_srcs})
  target_include_directories(kw_${area} PUBLIC ${KW_SOURCE_ROOT})
  target_link_libraries(kw_${area} PUBLIC Boost::headers Threads::Threads ${ARG_DEPS})
  # The lower areas reach the fronts (log, events, instance settings), which use them in turn, so
  # the areas' static libraries form one cycle of references. A program links only the archives
  # its own objects need, in an order CMake picks within that cycle, and a chain of members that
  # each first pull in the next (crypto needing base again after base's last copy, say) needs the
  # cycle repeated more often than CMake's default of twice.
  set_property(TARGET kw_${area} PROPERTY LINK_INTERFACE_MULTIPLICITY 4)
  set_property(GLOBAL APPEND PROPERTY KW_AREA_LIBS kw_${area})
endfunction()

function(kw_add_test_area area)
  cmake_parse_arguments(ARG "" "SECONDS;LONGEST_CASE_SECONDS" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${area} ${_srcs})
  target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${area} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  kw_test_program(test_${area} LABELS ${area} SECONDS ${ARG_SECONDS} LONGEST_CASE_SECONDS ${ARG_LONGEST_CASE_SECONDS})
endfunction()

function(kw_build_paths target)
  set(_folder ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/KwBuildPaths)
  get_target_property(_pairs ${target} KW_BUILD_PATHS)
  if(NOT _pairs)
    set(_pairs)
    # The names go into a header every C++ source of the target includes first, the paths into
    # a source of their own, both written once the folder's list has named them all.
    target_sources(${target} PRIVATE ${_folder}/paths.cpp)
    set_source_files_properties(${_folder}/paths.cpp PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-include${_folder}/paths.h>)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _kw_build_paths_write [[${target}]] [[${_folder}]])")
  endif()
  set(_arguments ${ARGN})
  list(LENGTH _arguments _count)
  math(EXPR _odd "${_count} % 2")
  if(_count EQUAL 0 OR _odd)
    message(FATAL_ERROR "kw_build_paths(${target}): give pairs of a name and a path")
  endif()
  while(_arguments)
    list(POP_FRONT _arguments _name _path)
    target_compile_definitions(${target} PRIVATE ${_name}=kw_build_path_${_name})
    list(APPEND _pairs ${_name} ${_path})
  endwhile()
  set_property(TARGET ${target} PROPERTY KW_BUILD_PATHS ${_pairs})
endfunction()

function(_kw_build_paths_write target _folder)
  get_target_property(_pairs ${target} KW_BUILD_PATHS)
  set(_header "/* The paths of this build the target uses (kw_build_paths), defined in paths.cpp. */\n")
  set(_source "/* The paths of this build the target uses (kw_build_paths). */\n")
  while(_pairs)
    list(POP_FRONT _pairs _name _path)
    string(APPEND _header "extern const char kw_build_path_${_name}[];\n")
    string(APPEND _source "extern const char kw_build_path_${_name}[] = R\"kw_path(${_path})kw_path\";\n")
  endwhile()
  # Written only when it changed, so that a new configure compiles nothing again.
  file(CONFIGURE OUTPUT ${_folder}/paths.h CONTENT "${_header}" @ONLY)
  file(GENERATE OUTPUT ${_folder}/paths.cpp CONTENT "${_source}")
endfunction()

function(kw_leak_checked target)
  if(NOT KW_SANITIZE AND NOT KW_TSAN AND CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_compile_options(${target} PRIVATE -fsanitize=leak)
    target_link_options(${target} PRIVATE -fsanitize=leak)
  endif()
endfunction()
