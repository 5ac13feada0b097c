# Fails unless every whole program printed in a page compiles, warning-free, against the library,
# and every page of section 3 prints at least one.
# Usage: cmake -DCC=cc -DINCLUDE=include -DLIBRARY=libqnetlib.so -DWORK=dir "-DPAGES=a.3;b.1"
#        -P check_programs.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(failed "")
foreach(page IN LISTS PAGES)
  get_filename_component(name "${page}" NAME)
  file(READ "${page}" text)
  # Semicolons and brackets would cut CMake's lists apart: held as words until written out.
  string(REPLACE ";" "@SEMICOLON@" text "${text}")
  string(REPLACE "[" "@OPEN@" text "${text}")
  string(REPLACE "]" "@CLOSE@" text "${text}")
  # A display is a program when it defines main; the fragments that explain a record are not.
  string(REGEX MATCHALL "\n\\.Bd -literal[^\n]*\n([^.]|\\.[^E]|\\.E[^d])*\n\\.Ed" displays
               "${text}")
  set(programs 0)
  foreach(display IN LISTS displays)
    if(NOT display MATCHES "\nint main\\(")
      continue()
    endif()
    math(EXPR programs "${programs} + 1")
    string(REGEX REPLACE "^\n\\.Bd[^\n]*\n" "" source "${display}")
    string(REGEX REPLACE "\n\\.Ed$" "\n" source "${source}")
    # The roff escapes a C text needs, turned back into the characters they print.
    string(REPLACE "\\e" "\\" source "${source}")
    string(REPLACE "\\-" "-" source "${source}")
    string(REPLACE "\\(aq" "'" source "${source}")
    string(REPLACE "\\(dq" "\"" source "${source}")
    string(REPLACE "\\&" "" source "${source}")
    string(REPLACE "@SEMICOLON@" ";" source "${source}")
    string(REPLACE "@OPEN@" "[" source "${source}")
    string(REPLACE "@CLOSE@" "]" source "${source}")
    set(file "${WORK}/${name}.${programs}.c")
    file(WRITE "${file}" "${source}")
    execute_process(COMMAND "${CC}" -std=c11 -Wall -Wextra -Werror -pedantic "-I${INCLUDE}"
                            "${file}" "${LIBRARY}" -o "${file}.out"
                    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      string(APPEND failed "\n${name}, program ${programs} (${file}):\n${out}")
    endif()
  endforeach()
  if(programs EQUAL 0 AND name MATCHES "\\.3$")
    string(APPEND failed "\n${name} prints no whole program")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the pages' programs:${failed}")
endif()
message(STATUS "every program of the pages compiles")
