include(GoogleTest)

# qavra_add_test(<name> LABELS <labels...> SOURCES <files...> LIBS <libs...> [TIMEOUT s])
# One GoogleTest executable registered with CTest as one test, labelled by part.
function(qavra_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qavra_test_support GTest::gtest GTest::gmock GTest::gtest_main qavra_warnings)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QAVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR};QAVRA_BINARY_DIR=${CMAKE_BINARY_DIR};QAVRA_PYTHON=${QAVRA_PYTHON}")
  if(QAVRA_SANITIZER_ENV)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${QAVRA_SANITIZER_ENV})
  endif()
endfunction()
