# orv_xdr_family(<Family> <schema.x>... [TARGET <target>])
#
#   Generates the codecs, printers and entry points of one XDR message family with tools/xdrgen at
#   build time and adds them to <target> (default kw_xdr). The header is included as
#   "xdrgen/<Family>.h". Families named by a schema's '%//@import FAMILY PATH' line are read from
#   PATH below src/ and must be generated too. The build fails, naming the schema line, on any
#   schema error and when a generated function takes a name that libtirpc exports.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ORV_XDRGEN_DIR ${PROJECT_SOURCE_DIR}/tools/xdrgen)
set(ORV_XDRGEN_OUT ${PROJECT_BINARY_DIR}/gen)

function(orv_xdr_family family)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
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
  add_custom_command(
    OUTPUT ${_out}/${family}.h ${_out}/${family}.cpp
    COMMAND Python3::Interpreter ${ORV_XDRGEN_DIR} --family ${family} --out-dir ${_out}
            --src-root ${PROJECT_SOURCE_DIR}/src --nm ${CMAKE_NM} ${_reserved} ${_schemas}
    DEPENDS ${_generator} ${PROJECT_SOURCE_DIR}/tools/genoutput.py ${_schemas} ${_depends}
    COMMENT "Generating the XDR codecs of ${family}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${_out}/${family}.cpp ${_out}/${family}.h)
  target_include_directories(${ARG_TARGET} PUBLIC ${ORV_XDRGEN_OUT})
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
