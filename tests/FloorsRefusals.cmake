# cmake -DSOURCE_DIR=<top> -DFACTS=<file> [-DFLOORS=...] [-DROOMS=...] -DPLANTS=<file> -DSCRATCH=<folder>
#       -P FloorsRefusals.cmake
# Whether the floors check, with the same arguments, refuses what PLANTS plants. The sources the check reads are copied
# into SCRATCH, where the check must first hold; then each plant(<file> <line> <refusal>) of PLANTS appends <line> to
# <file> (relative to the top) of the copy, and the check must fail with a violation matching the regular expression
# <refusal>. The file is restored before the next plant.
cmake_minimum_required(VERSION 3.25)
set(check ${CMAKE_CURRENT_LIST_DIR}/CheckFloors.cmake)

# What the check reads: the sources and CMakeLists.txt directly at the top and in its folders that hold a
# CMakeLists.txt.
file(REMOVE_RECURSE ${SCRATCH})
file(GLOB top LIST_DIRECTORIES false ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.cc
     ${SOURCE_DIR}/CMakeLists.txt)
file(COPY ${top} DESTINATION ${SCRATCH})
file(GLOB children LIST_DIRECTORIES true ${SOURCE_DIR}/*)
foreach(child IN LISTS children)
  if(EXISTS ${child}/CMakeLists.txt)
    file(COPY ${child} DESTINATION ${SCRATCH} FILES_MATCHING PATTERN *.h PATTERN *.hpp PATTERN *.cpp PATTERN *.cc
         PATTERN CMakeLists.txt)
  endif()
endforeach()

function(run_check result_out output_out)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SCRATCH} -DFACTS=${FACTS} "-DFLOORS=${FLOORS}"
                          "-DROOMS=${ROOMS}" -P ${check}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_out} ${result} PARENT_SCOPE)
  set(${output_out} "${output}" PARENT_SCOPE)
endfunction()

run_check(result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the check does not hold on the copy before anything is planted:\n${output}")
endif()

set_property(GLOBAL PROPERTY failures "")
function(plant file line refusal)
  if(NOT EXISTS ${SCRATCH}/${file})
    message(FATAL_ERROR "nothing to plant in: ${file} is not among the sources")
  endif()
  file(APPEND ${SCRATCH}/${file} "\n${line}\n")
  run_check(result output)
  file(COPY_FILE ${SOURCE_DIR}/${file} ${SCRATCH}/${file})
  if(result EQUAL 0)
    set_property(GLOBAL APPEND_STRING PROPERTY failures "\n${file} with ${line}: the check holds")
  elseif(NOT output MATCHES "${refusal}")
    set_property(GLOBAL APPEND_STRING PROPERTY failures
                 "\n${file} with ${line}: refused, but without \"${refusal}\":\n${output}")
  endif()
endfunction()

include(${PLANTS})
get_property(failures GLOBAL PROPERTY failures)
if(failures)
  message(FATAL_ERROR "plants the check let through or refused for another reason:${failures}")
endif()
