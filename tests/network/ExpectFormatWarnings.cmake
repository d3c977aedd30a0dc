# cmake -DCOMPILER=<c++> -DSOURCE=<file> -DINCLUDES=<dir|dir...> -DEXPECTED=<n> -P ExpectFormatWarnings.cmake
# Compiles SOURCE with format checking and fails unless the compiler reports exactly EXPECTED format
# mismatches.
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags -std=c++20 -fsyntax-only -Wformat)
foreach(dir IN LISTS dirs)
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} ${flags} ${SOURCE} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(REGEX MATCHALL "-Wformat" found "${out}${err}")
list(LENGTH found count)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe did not compile:\n${err}")
endif()
if(NOT count EQUAL EXPECTED)
  message(FATAL_ERROR "expected ${EXPECTED} format mismatches, the compiler reported ${count}:\n${err}")
endif()
