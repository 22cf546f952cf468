# Helpers shared by every library directory.
#
#   pv_library(NAME <target> [DEPS <public deps>...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#              [TEST_LABELS ...] [TEST_TIMEOUT <s>])
#
# Sources are src/**/*.cc of the calling directory (include root src/); tests are
# tests/**/*.cc, built into one GoogleTest executable <target>_tests and registered
# test by test with CTest; fuzz/*.cc become libFuzzer harnesses fuzz_<name> when
# PV_FUZZ is on.
include(GoogleTest)

function(pv_library)
  cmake_parse_arguments(PV "" "NAME;TEST_TIMEOUT;SRC_DIR;TEST_DIR" "DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
  if(NOT PV_SRC_DIR)
    set(PV_SRC_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  if(NOT PV_TEST_DIR)
    set(PV_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PV_SRC_DIR}/*.cc ${PV_SRC_DIR}/*.cpp)
  foreach(ex IN LISTS PV_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${PV_NAME} STATIC ${srcs})
    target_include_directories(${PV_NAME} PUBLIC ${PV_SRC_DIR})
    target_link_libraries(${PV_NAME} PUBLIC ${PV_DEPS} PRIVATE ${PV_PRIVATE_DEPS})
  else()
    add_library(${PV_NAME} INTERFACE)
    target_include_directories(${PV_NAME} INTERFACE ${PV_SRC_DIR})
    target_link_libraries(${PV_NAME} INTERFACE ${PV_DEPS})
  endif()

  if(PV_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${PV_TEST_DIR}/*.cc)
    if(tsrcs)
      pv_test_executable(${PV_NAME}_tests
        SOURCES ${tsrcs}
        DEPS ${PV_NAME} ${PV_TEST_DEPS}
        DIR ${PV_TEST_DIR}
        TIMEOUT ${PV_TEST_TIMEOUT}
        LABELS ${PV_TEST_LABELS})
    endif()
  endif()

  pv_fuzz_harnesses(${PV_NAME})
endfunction()

#   pv_fuzz_harnesses(<library target>)
# Every fuzz/*.cc of the calling directory is a harness over the library: with
# PV_FUZZ a libFuzzer executable fuzz_<name> (seeds in fuzz/corpus/<name>/); in
# test builds a replay executable and a CTest test fuzz_replay.<name> that runs
# the harness once over each committed seed.
function(pv_fuzz_harnesses lib)
  file(GLOB fsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cc)
  foreach(f IN LISTS fsrcs)
    get_filename_component(fname ${f} NAME_WE)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${fname})
    if(PV_FUZZ)
      add_executable(fuzz_${fname} ${f})
      target_link_libraries(fuzz_${fname} PRIVATE ${lib})
      target_compile_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${fname} PRIVATE -fsanitize=fuzzer)
      set_target_properties(fuzz_${fname} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz/bin)
      file(WRITE ${PROJECT_BINARY_DIR}/fuzz/corpus_fuzz_${fname}.txt ${corpus})
      set_property(GLOBAL APPEND PROPERTY PV_FUZZ_TARGETS fuzz_${fname})
    elseif(PV_TESTS AND EXISTS ${corpus})
      add_executable(fuzz_replay_${fname} ${f} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
      target_link_libraries(fuzz_replay_${fname} PRIVATE ${lib})
      add_test(NAME fuzz_replay.${fname} COMMAND fuzz_replay_${fname} ${corpus})
      set_tests_properties(fuzz_replay.${fname} PROPERTIES TIMEOUT 120 LABELS fuzz)
    endif()
  endforeach()
endfunction()

#   pv_test_executable(<name> SOURCES ... DEPS ... [DIR <fixture dir>] [TIMEOUT s] [LABELS ...])
# Tests see PV_TEST_DIR (their source folder), PV_SOURCE_ROOT and PV_BINARY_ROOT.
function(pv_test_executable name)
  cmake_parse_arguments(T "" "DIR;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_DIR)
    set(T_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock_main)
  target_compile_definitions(${name} PRIVATE
    PV_TEST_DIR="${T_DIR}"
    PV_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
    PV_BINARY_ROOT="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

#   pv_app_module(<module> [DEPS ...] [TEST_DEPS ...] [EXCLUDE regex...])
# A module of the application: sources src/<module>/**/*.cc with include root src/,
# tests tests/<module>/**/*.cc. The target is app_<module>.
function(pv_app_module module)
  cmake_parse_arguments(M "" "TEST_TIMEOUT" "DEPS;TEST_DEPS;EXCLUDE;TEST_LABELS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/src/${module})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  foreach(ex IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(app_${module} STATIC ${srcs})
    target_include_directories(app_${module} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(app_${module} PUBLIC ${M_DEPS})
  else()
    add_library(app_${module} INTERFACE)
    target_include_directories(app_${module} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(app_${module} INTERFACE ${M_DEPS})
  endif()
  if(PV_TESTS)
    set(tdir ${PROJECT_SOURCE_DIR}/tests/${module})
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${tdir}/*.cc)
    if(tsrcs)
      pv_test_executable(app_${module}_tests SOURCES ${tsrcs} DEPS app_${module} ${M_TEST_DEPS}
        DIR ${tdir} TIMEOUT ${M_TEST_TIMEOUT} LABELS ${M_TEST_LABELS})
    endif()
  endif()
endfunction()
