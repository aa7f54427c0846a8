# kwn_family_router(<target> <output.cpp> <manifest>...)
#
#   Generates the session's family router (the switches of ConvertXdr, DebugXdr, KWN_PRIM_STRING
#   and KWS_PRIM_STRING) with tools/kwnfamilies.py from the manifests of the families in the build
#   and adds it to <target>. The product's manifest is src/session/KwnFamilies.txt; a family joins
#   it with one line.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(kwn_family_router target output)
  if(NOT ARGN)
    message(FATAL_ERROR "kwn_family_router(${target}): no manifest given")
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/kwnfamilies.py ${output} ${ARGN}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/kwnfamilies.py ${PROJECT_SOURCE_DIR}/tools/genoutput.py ${ARGN}
    COMMENT "Generating the family router of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
