# talmira_add_test_suite(NAME SOURCES... LIBS... [LABELS...]): one GoogleTest executable per subsystem.
include(GoogleTest)
find_package(GTest QUIET)

function(talmira_add_test_suite name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;DEFINES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TALMIRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TALMIRA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TALMIRA_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    TALMIRA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    TALMIRA_PYTHON="${TALMIRA_PYTHON}"
    TALMIRA_TEST_MODELS_DIR="${CMAKE_BINARY_DIR}/testmodels"
    ${ARG_DEFINES})
  # The generated test models (tools/testmodels) are built before any suite that may read them.
  foreach(models talmira_test_models talmira_pipeline_test_models)
    if(TARGET ${models})
      add_dependencies(${name} ${models})
    endif()
  endforeach()
  # An empty label list would swallow the keyword after it, so LABELS is passed only when set.
  set(properties TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
