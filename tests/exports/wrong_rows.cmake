# The export check refuses a list whose row names the wrong defining file: each case rewrites one
# row of the real list and expects the check to fail with the given words.
# Usage: cmake -DLIB=libqnetlib.so -DLIST=src/exports.list -DSRC=src -DNM=nm -DCHECK=check_exports.cmake
#              -DWORK=dir -P wrong_rows.cmake
file(READ "${LIST}" list_text)
set(cases
    "NL_READSOCKET|6   NL_READSOCKET  sockets/select.cpp|NL_READSOCKET is not defined in sockets/select.cpp"
    "NL_READSOCKET|6   NL_READSOCKET|names no defining file"
    "NL_BIND|5   NL_BIND  sockets/no_such_file.cpp|NL_BIND is not defined in sockets/no_such_file.cpp"
    "NL_SEND|31  NL_SEND  ../tests/exports/declares_send.cpp|NL_SEND is not defined in ../tests/exports/declares_send.cpp")
set(failed "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 row)
  list(GET parts 2 words)
  string(REGEX REPLACE "\n[0-9]+ +${name} [^\n]*" "\n${row}" text "${list_text}")
  file(WRITE "${WORK}/wrong.list" "${text}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DLIB=${LIB} -DLIST=${WORK}/wrong.list -DSRC=${SRC}
                          -DNM=${NM} -P ${CHECK}
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
  string(FIND "${out}" "${words}" at)
  if(rc EQUAL 0 OR at EQUAL -1)
    string(APPEND failed "\n  row '${row}': exit ${rc}, output:\n${out}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the export check let a wrong row through:${failed}")
endif()
message(STATUS "the export check refuses every wrong row")
