# Writes the linker version script from the export list: exactly the listed names are global.
# Usage: cmake -DLIST=src/exports.list -DOUT=qnetlib.map -P version_script.cmake
file(STRINGS "${LIST}" lines REGEX "^[0-9]+ ")
set(text "QNETLIB_5 {\n  global:\n")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9]+ +" "" name "${line}")
  string(APPEND text "    ${name};\n")
endforeach()
string(APPEND text "  local:\n    *;\n};\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
