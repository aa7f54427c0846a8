# orv_xdr_family(<Family> <schema.x>... [TARGET <target>] [PARTS <n>])
#
#   Generates the codecs, printers and entry points of one XDR message family with tools/xdrgen at
#   build time and adds them to <target> (default kw_xdr). The header is included as
#   "xdrgen/<Family>.h". With PARTS n the records' codecs and printers are spread over n sources
#   (<Family>_share1.cpp ...) beside <Family>.cpp, which keeps the code table and entry points, so
#   that a large family compiles in pieces; without it the family has one source. A generated
#   source builds only for a target of the folder that calls this. Families named by a schema's '%//@import FAMILY PATH' line are read from
#   PATH below src/ and must be generated too. The build fails, naming the schema line, on any
#   schema error and when a generated function takes a name that libtirpc exports.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ORV_XDRGEN_DIR ${PROJECT_SOURCE_DIR}/tools/xdrgen)
set(ORV_XDRGEN_OUT ${PROJECT_BINARY_DIR}/gen)

# orv_xdr_family_layout(<Family> TARGET <target>)
#
#   Generates <Family>_layout.cpp (the family's records and code table as data, see
#   xdr/xdr_layout.h) in the calling folder's build tree and adds it to <target>, a test. The
#   family must have been declared with orv_xdr_family before; the product never links a layout.

# The routines no generated name may take come from libtirpc, wherever the family is declared.
if(NOT TARGET PkgConfig::TIRPC)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET GLOBAL libtirpc)
endif()

function(orv_xdr_family family)
  cmake_parse_arguments(ARG "" "TARGET;PARTS" "" ${ARGN})
  if(NOT ARG_TARGET)
    set(ARG_TARGET kw_xdr)
  endif()
  if(NOT ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orv_xdr_family(${family}): no schema given")
  endif()

  set(_schemas)
  set(_depends)
  foreach(_schema ${ARG_UNPARSED_ARGUMENTS})
    get_filename_component(_path ${_schema} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _schemas ${_path})
    # An imported family's schema and header must be there before this family is generated.
    file(STRINGS ${_path} _imports REGEX "^%//@import[ \t]")
    foreach(_line ${_imports})
      string(REGEX REPLACE "^%//@import[ \t]+([A-Za-z0-9_]+)[ \t]+([^ \t]+).*$" "\\1;\\2"
             _import "${_line}")
      list(GET _import 0 _import_family)
      list(GET _import 1 _import_path)
      list(APPEND _depends ${PROJECT_SOURCE_DIR}/src/${_import_path}
           ${ORV_XDRGEN_OUT}/xdrgen/${_import_family}.h)
    endforeach()
  endforeach()

  # The libraries whose exported names no generated function may take.
  set(_reserved)
  get_target_property(_tirpc PkgConfig::TIRPC INTERFACE_LINK_LIBRARIES)
  foreach(_lib ${_tirpc})
    if(_lib MATCHES "libtirpc[^/]*$" AND EXISTS ${_lib})
      list(APPEND _reserved --reserved-library ${_lib})
    endif()
  endforeach()
  if(NOT _reserved)
    message(FATAL_ERROR "orv_xdr_family(${family}): libtirpc's shared library not found")
  endif()

  file(GLOB _generator CONFIGURE_DEPENDS ${ORV_XDRGEN_DIR}/*.py)
  set(_out ${ORV_XDRGEN_OUT}/xdrgen)
  set(_sources ${_out}/${family}.cpp)
  set(_parts)
  if(ARG_PARTS)
    if(NOT ARG_PARTS MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "orv_xdr_family(${family}): PARTS must be a positive number")
    endif()
    set(_parts --parts ${ARG_PARTS})
    foreach(_k RANGE 1 ${ARG_PARTS})
      list(APPEND _sources ${_out}/${family}_share${_k}.cpp)
    endforeach()
  endif()
  add_custom_command(
    OUTPUT ${_out}/${family}.h ${_sources}
    COMMAND Python3::Interpreter ${ORV_XDRGEN_DIR} --family ${family} --out-dir ${_out}
            --src-root ${PROJECT_SOURCE_DIR}/src ${_parts} --nm ${CMAKE_NM} ${_reserved} ${_schemas}
    DEPENDS ${_generator} ${PROJECT_SOURCE_DIR}/tools/genoutput.py ${_schemas} ${_depends}
    COMMENT "Generating the XDR codecs of ${family}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${_sources} ${_out}/${family}.h)
  # Generated sources keep their file-local tables and helpers under the same names.
  set_source_files_properties(${_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(${ARG_TARGET} PUBLIC ${ORV_XDRGEN_OUT})
  # What a layout of the family needs to be generated later.
  set_property(GLOBAL PROPERTY ORV_XDR_SCHEMAS_${family} ${_schemas})
  set_property(GLOBAL PROPERTY ORV_XDR_DEPENDS_${family} ${_depends} ${_out}/${family}.h)
endfunction()

function(orv_xdr_family_layout family)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  if(NOT ARG_TARGET)
    message(FATAL_ERROR "orv_xdr_family_layout(${family}): no TARGET given")
  endif()
  get_property(_schemas GLOBAL PROPERTY ORV_XDR_SCHEMAS_${family})
  get_property(_depends GLOBAL PROPERTY ORV_XDR_DEPENDS_${family})
  if(NOT _schemas)
    message(FATAL_ERROR "orv_xdr_family_layout(${family}): the family is not declared")
  endif()
  file(GLOB _generator CONFIGURE_DEPENDS ${ORV_XDRGEN_DIR}/*.py)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/xdrgen_layout)
  add_custom_command(
    OUTPUT ${_out}/${family}_layout.cpp
    COMMAND Python3::Interpreter ${ORV_XDRGEN_DIR} --family ${family} --out-dir ${_out}
            --src-root ${PROJECT_SOURCE_DIR}/src --layout ${_schemas}
    DEPENDS ${_generator} ${PROJECT_SOURCE_DIR}/tools/genoutput.py ${_schemas} ${_depends}
    COMMENT "Generating the layout of ${family}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${_out}/${family}_layout.cpp)
  set_source_files_properties(${_out}/${family}_layout.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(${ARG_TARGET} PRIVATE ${ORV_XDRGEN_OUT})
endfunction()

# orv_rpcgen(<Family> <schema.x> TARGET <target> [SOURCES <file.c>...])
#
#   Runs rpcgen at build time on a family schema (the '%//@' lines pass through as comments) and
#   compiles its C codecs into <target>: the reference that tests and benchmarks hold our codecs
#   against. The header is "<Family>.h"; only the C files given in SOURCES see it, so that its C
#   types never meet ours or another family's.
set(ORV_RPCGEN_INPUT ${CMAKE_CURRENT_LIST_DIR}/RpcgenInput.cmake)
function(orv_rpcgen family schema)
  cmake_parse_arguments(ARG "" "TARGET" "SOURCES" ${ARGN})
  find_program(RPCGEN rpcgen REQUIRED)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/rpcgen)
  # The commands run inside the folder, so it must exist before the first one (Ninja makes output
  # folders itself, Make does not).
  file(MAKE_DIRECTORY ${_out})
  add_custom_command(
    OUTPUT ${_out}/${family}.h ${_out}/${family}_xdr.c
    COMMAND ${CMAKE_COMMAND} -DIN=${schema} -DOUT=${_out}/${family}.x -P ${ORV_RPCGEN_INPUT}
    # rpcgen will not overwrite its earlier output.
    COMMAND ${CMAKE_COMMAND} -E rm -f ${family}.h ${family}_xdr.c
    COMMAND ${RPCGEN} -h -o ${family}.h ${family}.x
    COMMAND ${RPCGEN} -c -o ${family}_xdr.c ${family}.x
    WORKING_DIRECTORY ${_out}
    DEPENDS ${schema} ${ORV_RPCGEN_INPUT}
    COMMENT "rpcgen codecs of ${family}"
    VERBATIM)
  set(_sources ${_out}/${family}_xdr.c ${ARG_SOURCES})
  target_sources(${ARG_TARGET} PRIVATE ${_sources})
  # rpcgen's output declares a scratch variable it does not always use, and defines the 64-bit
  # typedef codecs that libtirpc also exports: they are renamed so that they stay this family's.
  set_source_files_properties(${_sources} PROPERTIES
    INCLUDE_DIRECTORIES ${_out}
    COMPILE_OPTIONS "-Wno-unused-variable;-Dxdr_longlong_t=rpcgen_${family}_xdr_longlong_t;-Dxdr_u_longlong_t=rpcgen_${family}_xdr_u_longlong_t")
endfunction()
