# Checks the product library: an ELF shared object of the build's width for x86 (32-bit Intel
# 80386 or x86-64), whose defined dynamic symbols are exactly the names in EXPECTED.
file(READ ${LIBRARY} header LIMIT 20 HEX)
string(SUBSTRING "${header}" 0 8 magic)
string(SUBSTRING "${header}" 8 2 elfClass)
string(SUBSTRING "${header}" 32 4 fileType)
string(SUBSTRING "${header}" 36 4 machine)
if(NOT magic STREQUAL "7f454c46" OR NOT fileType STREQUAL "0300")
  message(FATAL_ERROR "${LIBRARY} is not an ELF shared object")
endif()
if(POINTER_SIZE EQUAL 4)
  set(expectedClass 01)
  set(expectedMachine 0300)  # EM_386
else()
  set(expectedClass 02)
  set(expectedMachine 3e00)  # EM_X86_64
endif()
if(NOT elfClass STREQUAL expectedClass OR NOT machine STREQUAL expectedMachine)
  message(FATAL_ERROR "${LIBRARY}: ELF class ${elfClass} machine ${machine}, expected class "
                      "${expectedClass} machine ${expectedMachine}")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX REPLACE "[^\n]* [A-Za-z] ([^\n]*)" "\\1" names "${listing}")
string(REPLACE "\n" ";" names "${names}")
list(FILTER names EXCLUDE REGEX "^$")
# AddressSanitizer marks each exported variable with an indicator of its own ("__odr_asan." and
# the name); the product as shipped has none.
list(FILTER names EXCLUDE REGEX "^__odr_asan[.]")
list(SORT names)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT names STREQUAL expected)
  set(extra ${names})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${names})
  message(FATAL_ERROR "exported names differ from ${EXPECTED}\n  not expected: ${extra}\n  missing: ${missing}")
endif()
