# A dropped must-use result stops the build: results.cxx compiles as it is,
# and fails with the compiler's unused-result diagnostic for each way of
# dropping one. Run as: cmake -DCXX=... -DINCLUDE=... -DFLAGS=... -P check.cmake
set(source ${CMAKE_CURRENT_LIST_DIR}/results.cxx)
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(command ${CXX} -std=c++2b -fsyntax-only ${flags} -I${INCLUDE} ${source})

execute_process(COMMAND ${command} RESULT_VARIABLE status ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "results.cxx does not compile with every result used:\n${output}")
endif()

foreach(drop RANGE 1 6)
  execute_process(COMMAND ${command} -DDROP=${drop} RESULT_VARIABLE status ERROR_VARIABLE output)
  if(status EQUAL 0)
    message(FATAL_ERROR "dropped result ${drop} compiled")
  endif()
  if(NOT output MATCHES "ignoring return(ed)? value")
    message(FATAL_ERROR "dropped result ${drop} failed for another reason:\n${output}")
  endif()
endforeach()
