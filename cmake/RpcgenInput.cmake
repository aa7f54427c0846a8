# cmake -DIN=<schema.x> -DOUT=<file.x> -P RpcgenInput.cmake
#
# Writes the schema as rpcgen reads it: an enumeration record without enumerators
# ('%//@enum NAME', a 32-bit value that any number may take) becomes 'typedef int NAME;', which
# rpcgen codes with the same four bytes. Everything else is copied unchanged.
file(READ ${IN} _text)
string(REGEX REPLACE "(^|\n)%//@enum[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*" "\\1typedef int \\2;"
       _text "${_text}")
file(WRITE ${OUT}.tmp "${_text}")
file(RENAME ${OUT}.tmp ${OUT})
