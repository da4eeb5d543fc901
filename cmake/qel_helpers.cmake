# Every test carries one CTest label saying what it needs, so a developer can
# run a tier (`ctest -L unit` in seconds; `bash scripts/test` runs them all):
#   unit     in-process calls only
#   program  runs a built program or a peer (python servers, moto, node,
#            pyarrow, DuckDB, openssl) as a child process
#   browser  drives headless Chromium through playwright-core
#   fuzz     runs a fuzz target's entry over fixed mutations (the fuzz runs
#            themselves are scripts/fuzz, no CTest test)
# qel_test_label_of reads the label from the test's source, first match wins:
# an include of a fuzz/ folder is fuzz; a source naming Chromium or
# playwright is browser; a script (python, node), or a source that starts
# children (qel_source_starts_children) is program; anything else is unit.
# Where the rule is wrong for some cases of a file, qel_add_tests takes a
# LABEL ... CASES override.
set(QEL_TEST_LABELS unit program browser fuzz)
set(QEL_CHILD_PROCESS_HELPERS
    run_program killed_runs installed_copy copied_install library_hiding line_reporting_child loopback_http_server
    watched_child)

# TRUE when the C++ source calls std::system or popen, or includes a helper
# of tests/support that starts a child process, itself or through another
# header of tests/support (damaged_container.h runs `qel decompress`).
function(qel_source_starts_children source out_var)
  file(READ ${source} text)
  list(JOIN QEL_CHILD_PROCESS_HELPERS "|" helpers)
  set(starts FALSE)
  if(text MATCHES "#include \"tests/support/(${helpers})\\.h\"" OR text MATCHES "std::system\\(|popen\\(")
    set(starts TRUE)
  else()
    string(REGEX MATCHALL "#include \"tests/support/[A-Za-z0-9_]+\\.h\"" includes "${text}")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "#include \"(.*)\"" "\\1" header "${include}")
      qel_source_starts_children(${CMAKE_SOURCE_DIR}/${header} header_starts)
      if(header_starts)
        set(starts TRUE)
        break()
      endif()
    endforeach()
  endif()
  set(${out_var} ${starts} PARENT_SCOPE)
endfunction()

function(qel_test_label_of source out_var)
  # Configured again when the source changes, so its label follows it.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  if(text MATCHES "#include \"[^\"]*/fuzz/")
    set(label fuzz)
  elseif(text MATCHES "[Cc]hromium|playwright")
    set(label browser)
  elseif(source MATCHES "\\.(py|js)$")
    set(label program)
  else()
    qel_source_starts_children(${source} starts)
    if(starts)
      set(label program)
    else()
      set(label unit)
    endif()
  endif()
  set(${out_var} ${label} PARENT_SCOPE)
endfunction()

function(qel_check_test_label label context)
  if(NOT label IN_LIST QEL_TEST_LABELS)
    message(FATAL_ERROR "${context}: '${label}' is not a test label (${QEL_TEST_LABELS})")
  endif()
endfunction()

# A test that cannot run where it is (and says why on its output) ends with
# this status, and CTest counts it as skipped, not passed: a script (the
# python scripts take it from tests/support/watched_children.py) or a test
# program (tests/support/test_main.cpp, when none of its cases failed and
# one was skipped).
set(QEL_SKIP_STATUS 77)

# The cases of a test program are CTest tests whose verdict is the
# program's status alone (tests/support/test_main.cpp ends with
# QEL_SKIP_STATUS when none failed and one was skipped).
# gtest_discover_tests gives every case a SKIP_REGULAR_EXPRESSION for
# GoogleTest's "[  SKIPPED ]", which CTest obeys whatever the status: a
# failing case whose output holds those words (GoogleTest printed them for
# every case of a suite whose set-up failed; a test may show a child's
# output) was counted as skipped. That pattern cannot be taken back by a
# property (CTest adds patterns up), so the cases are read through a file of
# ours that drops it from what gtest_discover_tests wrote.
set(QEL_GTEST_CASE_PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE ${QEL_SKIP_STATUS})

# qel_discover_gtest_cases(<target> <label> [<positive gtest filter>])
# The cases of a test program (linked with qel_test_main) as CTest tests,
# each run on its own, labelled <label>.
function(qel_discover_gtest_cases target label)
  set(filter "")
  if(ARGC GREATER 2)
    set(filter TEST_FILTER "${ARGV2}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter}
                       PROPERTIES ${QEL_GTEST_CASE_PROPERTIES} LABELS ${label})
  # The file gtest_discover_tests just listed for CTest gives way to ours.
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK includes discovered)
  string(REGEX REPLACE "_include\\.cmake$" "_tests.cmake" cases "${discovered}")
  string(REGEX REPLACE "_include\\.cmake$" "_by_status.cmake" by_status "${discovered}")
  file(CONFIGURE OUTPUT "${by_status}" @ONLY CONTENT [====[
# The cases gtest_discover_tests found, without the skip pattern it gives
# each one: the status of the test program is the verdict.
if(EXISTS "@cases@")
  file(READ "@cases@" cases)
  string(REPLACE [===[SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]]===] "" cases "${cases}")
  cmake_language(EVAL CODE "${cases}")
else()
  include("@discovered@")
endif()
]====])
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes} "${by_status}")
endfunction()

# qel_add_tests(<prefix> [LIBS <libs...>] [TEST <stem> LIBS <libs...>]...
#               [LABEL <label> CASES <stem> <gtest filter>]...)
# Every tests/*_test.cpp of the calling folder becomes its own test program,
# so one unfinished test file never stops the others from building. The
# first LIBS are linked into every test of the folder; a "TEST <stem> LIBS"
# group adds libraries to the one test tests/<stem>.cpp only, so one folder
# can hold the tests of several libraries:
#   qel_add_tests(server LIBS qel_common
#                 TEST gateway_test LIBS qel_gateway
#                 TEST agent_test LIBS qel_agent)
# Each test case is labelled by qel_test_label_of from its file; a
# "LABEL <label> CASES <stem> <filter>" group gives the cases of
# tests/<stem>.cpp that the positive gtest filter names (Suite.*:Other.Case)
# another label:
#   qel_add_tests(qel_page LIBS qel_page LABEL program CASES qel_page_test Page.*)
function(qel_add_tests prefix)
  set(common_libs "")
  set(stems "")
  set(state "")
  set(current "")
  set(override_label "")
  foreach(word IN LISTS ARGN)
    if(word STREQUAL "TEST")
      set(state "stem")
    elseif(word STREQUAL "LABEL")
      set(state "override_label")
    elseif(word STREQUAL "CASES" AND state STREQUAL "override_label_seen")
      set(state "override_stem")
    elseif(state STREQUAL "override_label")
      qel_check_test_label(${word} "qel_add_tests(${prefix})")
      set(override_label ${word})
      set(state "override_label_seen")
    elseif(state STREQUAL "override_stem")
      set(current ${word})
      list(APPEND stems ${word})
      set(state "override_filter")
    elseif(state STREQUAL "override_filter")
      if(word MATCHES "-")
        message(FATAL_ERROR "qel_add_tests(${prefix}): the filter of LABEL ${override_label} must be positive: '${word}'")
      endif()
      list(APPEND overrides_of_${current} "${override_label}=${word}")
      set(state "")
    elseif(word STREQUAL "LIBS")
      if(state STREQUAL "stem_seen")
        set(state "test_libs")
      else()
        set(state "common_libs")
      endif()
    elseif(state STREQUAL "stem")
      set(current ${word})
      list(APPEND stems ${word})
      set(libs_of_${word} "")
      set(state "stem_seen")
    elseif(state STREQUAL "test_libs")
      list(APPEND libs_of_${current} ${word})
    elseif(state STREQUAL "common_libs")
      list(APPEND common_libs ${word})
    else()
      message(FATAL_ERROR "qel_add_tests(${prefix}): unexpected word '${word}'")
    endif()
  endforeach()

  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(found_stems "")
  foreach(src IN LISTS test_sources)
    get_filename_component(stem ${src} NAME_WE)
    list(APPEND found_stems ${stem})
    set(target ${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${common_libs} ${libs_of_${stem}} GTest::gtest qel_test_main)
    target_compile_definitions(${target} PRIVATE
      QEL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QEL_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    qel_test_label_of(${src} label)
    set(overridden "")
    foreach(override IN LISTS overrides_of_${stem})
      string(REGEX REPLACE "=.*" "" case_label "${override}")
      string(REGEX REPLACE "^[^=]*=" "" filter "${override}")
      qel_discover_gtest_cases(${target} ${case_label} "${filter}")
      list(APPEND overridden "${filter}")
    endforeach()
    set(rest "")
    if(overridden)
      list(JOIN overridden ":" excluded)
      set(rest "*-${excluded}")
    endif()
    if(rest)
      qel_discover_gtest_cases(${target} ${label} "${rest}")
    else()
      qel_discover_gtest_cases(${target} ${label})
    endif()
  endforeach()
  foreach(stem IN LISTS stems)
    if(NOT stem IN_LIST found_stems)
      message(FATAL_ERROR "qel_add_tests(${prefix}): no tests/${stem}.cpp for ${stem}")
    endif()
  endforeach()
endfunction()

# qel_add_script_test(<name> <script> [TIMEOUT <seconds>] [LABEL <label>]
#                     [RESOURCE_LOCK <lock>] [ENVIRONMENT <NAME=value>...])
# A test run by a script of the calling folder: python3 for *.py, node for
# *.js. Its label comes from qel_test_label_of (program, or browser for a
# script that drives Chromium) unless LABEL says otherwise; TIMEOUT defaults
# to 600 seconds. Every script gets QEL_SOURCE_DIR (the checkout, for the
# helpers of tests/support/) besides ENVIRONMENT, and ends with
# QEL_SKIP_STATUS to be reported as skipped.
function(qel_add_script_test name script)
  cmake_parse_arguments(ARG "" "TIMEOUT;LABEL;RESOURCE_LOCK" "ENVIRONMENT" ${ARGN})
  get_filename_component(script ${script} ABSOLUTE)
  if(script MATCHES "\\.py$")
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    set(runner ${Python3_EXECUTABLE})
  elseif(script MATCHES "\\.js$")
    set(runner node)
  else()
    message(FATAL_ERROR "qel_add_script_test(${name}): no runner for ${script}")
  endif()
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  else()
    qel_test_label_of(${script} label)
  endif()
  set(timeout 600)
  if(ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  add_test(NAME ${name} COMMAND ${runner} ${script})
  qel_label_test(${name} ${label})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} SKIP_RETURN_CODE ${QEL_SKIP_STATUS})
  set(environment "QEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${ARG_ENVIRONMENT})
  list(REMOVE_DUPLICATES environment)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
endfunction()

# qel_label_test(<test> <label>)
# Labels a test added by add_test in the calling folder, and records it for
# qel_check_every_test_labelled.
function(qel_label_test test label)
  qel_check_test_label(${label} "qel_label_test(${test})")
  set_tests_properties(${test} PROPERTIES LABELS ${label})
  set_property(GLOBAL APPEND PROPERTY QEL_LABELLED_TESTS ${test})
endfunction()

# qel_check_every_test_labelled(<folder>)
# Fails the configuration when a test added under <folder> by add_test was
# not labelled through qel_label_test or qel_add_script_test (the cases that
# qel_add_tests discovers always are).
function(qel_check_every_test_labelled folder)
  get_property(labelled GLOBAL PROPERTY QEL_LABELLED_TESTS)
  get_property(tests DIRECTORY ${folder} PROPERTY TESTS)
  foreach(test IN LISTS tests)
    if(NOT test IN_LIST labelled)
      message(FATAL_ERROR "test ${test} (${folder}) has no label: add it with qel_add_script_test or label it with qel_label_test")
    endif()
  endforeach()
  get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS subfolders)
    qel_check_every_test_labelled(${subfolder})
  endforeach()
endfunction()

# qel_add_program(<library> <main source> [TARGET <target>] [OUTPUT_NAME <name>] [LIBS <libs...>])
# A library that is also a program: a second target (default <library>_program)
# built from the thin main source, linked with the library, written to bin/
# as OUTPUT_NAME (default: the library's name) and installed in bin/.
function(qel_add_program library main_source)
  cmake_parse_arguments(ARG "" "TARGET;OUTPUT_NAME" "LIBS" ${ARGN})
  set(target ${library}_program)
  if(ARG_TARGET)
    set(target ${ARG_TARGET})
  endif()
  set(output_name ${library})
  if(ARG_OUTPUT_NAME)
    set(output_name ${ARG_OUTPUT_NAME})
  endif()
  add_executable(${target} ${main_source})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_LIBS})
  install(TARGETS ${target} RUNTIME DESTINATION bin)
endfunction()

# qel_add_library(<name> [SOURCES files...] [GLOB] LIBS ...)
# A shared library built from the listed sources, or from every *.cpp of the
# calling folder (tests/ excluded) when GLOB is given; installed in lib/.
function(qel_add_library name)
  cmake_parse_arguments(ARG "GLOB" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(ARG_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(APPEND sources ${globbed})
  endif()
  add_library(${name} SHARED ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_LIBS})
  install(TARGETS ${name} LIBRARY DESTINATION lib)
endfunction()

# qel_add_fuzzer(<name> <source> [SOURCES files...] LIBS <libs...>)
# A libFuzzer target, built only with -DQEL_FUZZ=ON and clang (scripts/fuzz
# builds and runs them all). Under QEL_FUZZ every library is compiled with
# coverage and sanitizers too, so the fuzzer sees the code it drives; extra
# SOURCES let a target take a few files instead of a whole library. Its seed
# corpus is the folder fuzz/corpus/<name> beside the source; the target is
# listed in <build>/fuzzers.txt and built by the "fuzzers" target.
function(qel_add_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QEL_FUZZ)
    return()
  endif()
  add_executable(${name} ${source} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  # Tabs apart: the paths may hold spaces.
  set_property(GLOBAL APPEND PROPERTY QEL_FUZZERS
               "${name}\t$<TARGET_FILE:${name}>\t${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
endfunction()
