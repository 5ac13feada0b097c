# The call names of the export list (lines "<ordinal> <name>"), in the list's order, into OUT.
function(qnetlib_export_names list_file out)
  file(STRINGS "${list_file}" lines REGEX "^[0-9]+ ")
  list(TRANSFORM lines REPLACE "^[0-9]+ +" "")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()
