# quorvalis_component(<name>
#   SOURCES a.cc ...        library sources (may be empty for header-only)
#   DEPS q_base ...         libraries it uses (other components are q_<name>)
#   TESTS a_test.cc ...     GoogleTest sources, one test binary per component
#   TEST_DEPS ...)          extra libraries for the tests
# Declares library q_<name> with src/ as include root, and test binary <name>_test.
function(quorvalis_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  set(lib q_${name})
  if(ARG_SOURCES)
    add_library(${lib} STATIC ${ARG_SOURCES})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  if(ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    target_link_libraries(${name}_test PRIVATE ${lib} q_testing ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                         PROPERTIES ENVIRONMENT "QUORVALIS_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
