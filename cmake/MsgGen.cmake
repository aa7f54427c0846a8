# kw_msggen(<target> <variant> <schema>...)
#
#   Generates the typed-message schema registry from the compact schema files with tools/msggen at
#   build time into <build>/<variant>/msggen/ and adds it to <target>: MessageRegistry.cpp (the
#   constant tables), SubsystemHooks.h and one <Subsystem>Fields.h per subsystem, included as
#   "msggen/<name>". The build fails, naming the schema line, on any schema error; stated ids that
#   differ from the name hash are listed in the build log.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KW_MSGGEN_DIR ${PROJECT_SOURCE_DIR}/tools/msggen)

function(kw_msggen target variant)
  if(NOT ARGN)
    message(FATAL_ERROR "kw_msggen(${target}): no schema given")
  endif()
  set(_out ${PROJECT_BINARY_DIR}/${variant}/msggen)
  set(_schemas)
  set(_outputs ${_out}/MessageRegistry.cpp ${_out}/SubsystemHooks.h)
  foreach(_schema ${ARGN})
    get_filename_component(_path ${_schema} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _schemas ${_path})
    file(STRINGS ${_path} _lines REGEX "^subsystem[ \t]")
    foreach(_line ${_lines})
      string(REGEX REPLACE "^subsystem[ \t]+[0-9]+[ \t]+([A-Za-z0-9_]+).*$" "\\1" _name "${_line}")
      list(APPEND _outputs ${_out}/${_name}Fields.h)
    endforeach()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_schemas})
  file(GLOB _generator CONFIGURE_DEPENDS ${KW_MSGGEN_DIR}/*.py)
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND Python3::Interpreter ${KW_MSGGEN_DIR} --out-dir ${_out} ${_schemas}
    DEPENDS ${_generator} ${PROJECT_SOURCE_DIR}/tools/genoutput.py ${_schemas}
    COMMENT "Generating the typed-message registry (${variant})"
    VERBATIM)
  target_sources(${target} PRIVATE ${_outputs})
  set_source_files_properties(${_outputs} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/${variant})
endfunction()
