# Writes the linker version script from the export list: exactly the listed names are global.
# Usage: cmake -DLIST=src/exports.list -DOUT=qnetlib.map -P version_script.cmake
include(${CMAKE_CURRENT_LIST_DIR}/export_names.cmake)
qnetlib_export_names("${LIST}" names)
set(text "QNETLIB_5 {\n  global:\n")
foreach(name IN LISTS names)
  string(APPEND text "    ${name};\n")
endforeach()
string(APPEND text "  local:\n    *;\n};\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
