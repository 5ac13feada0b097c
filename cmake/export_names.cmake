# Readers of the export list, whose rows are "<ordinal> <name> <defining file under src/>".

# The call names, in the list's order, into OUT.
function(qnetlib_export_names list_file out)
  file(STRINGS "${list_file}" lines REGEX "^[0-9]+ ")
  list(TRANSFORM lines REPLACE "^[0-9]+ +([A-Za-z_][A-Za-z0-9_]*).*$" "\\1")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()
