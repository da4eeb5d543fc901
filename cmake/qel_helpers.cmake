# qel_add_tests(<prefix> [LIBS <libs...>] [TEST <stem> LIBS <libs...>]...)
# Every tests/*_test.cpp of the calling folder becomes its own test program,
# so one unfinished test file never stops the others from building. The
# first LIBS are linked into every test of the folder; a "TEST <stem> LIBS"
# group adds libraries to the one test tests/<stem>.cpp only, so one folder
# can hold the tests of several libraries:
#   qel_add_tests(server LIBS qel_common
#                 TEST gateway_test LIBS qel_gateway
#                 TEST agent_test LIBS qel_agent)
function(qel_add_tests prefix)
  set(common_libs "")
  set(stems "")
  set(state "")
  set(current "")
  foreach(word IN LISTS ARGN)
    if(word STREQUAL "TEST")
      set(state "stem")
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
    target_link_libraries(${target} PRIVATE ${common_libs} ${libs_of_${stem}} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      QEL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QEL_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endforeach()
  foreach(stem IN LISTS stems)
    if(NOT stem IN_LIST found_stems)
      message(FATAL_ERROR "qel_add_tests(${prefix}): no tests/${stem}.cpp for TEST ${stem}")
    endif()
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
  set_property(GLOBAL APPEND PROPERTY QEL_FUZZERS
               "${name} $<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
endfunction()
