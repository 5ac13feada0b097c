# Fails unless mandoc lints every page without a warning or an error.
# Usage: cmake -DMANDOC=mandoc "-DPAGES=a.3;b.1" -P lint_pages.cmake
if(NOT MANDOC)
  message(FATAL_ERROR "mandoc is not installed (Debian package mandoc)")
endif()
set(failed "")
foreach(page IN LISTS PAGES)
  execute_process(COMMAND "${MANDOC}" -T lint -W warning "${page}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND failed "${out}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "mandoc -T lint:\n${failed}")
endif()
list(LENGTH PAGES count)
message(STATUS "${count} pages lint clean")
