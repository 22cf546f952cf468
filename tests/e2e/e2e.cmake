# Browser tests (Playwright on Debian's chromium), registered with CTest.
#
#   include(<path to>/tests/e2e/e2e.cmake)
#   pv_e2e_test(NAME <test name> SCRIPT <file.js> PROGRAM <target> [ARGS ...] [TIMEOUT s])
#
# The program serves its page on 127.0.0.1 and prints "PAGE <url>"; the script
# exports its cases (see tests/e2e/harness.js). Tests get the label "browser".
set(PV_E2E_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(PV_E2E_NODE_MODULES ${CMAKE_CURRENT_LIST_DIR}/../../testing/node/node_modules ABSOLUTE)
find_program(PV_NODE node)
find_program(PV_CHROMIUM NAMES chromium chromium-browser)

function(pv_e2e_test)
  cmake_parse_arguments(E "" "NAME;SCRIPT;PROGRAM;TIMEOUT" "ARGS" ${ARGN})
  if(NOT PV_TESTS)
    return()
  endif()
  if(NOT PV_NODE OR NOT PV_CHROMIUM)
    message(STATUS "browser test ${E_NAME} not registered: node or chromium missing")
    return()
  endif()
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 120)
  endif()
  add_test(NAME ${E_NAME}
    COMMAND ${PV_NODE} ${PV_E2E_DIR}/harness.js ${E_SCRIPT} $<TARGET_FILE:${E_PROGRAM}> ${E_ARGS})
  set_tests_properties(${E_NAME} PROPERTIES
    TIMEOUT ${E_TIMEOUT}
    LABELS browser
    ENVIRONMENT "PV_NODE_MODULES=${PV_E2E_NODE_MODULES};PV_CHROMIUM=${PV_CHROMIUM}")
endfunction()
