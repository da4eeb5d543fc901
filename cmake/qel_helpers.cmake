# qel_add_tests(<prefix> LIBS <libs...>)
# Every tests/*_test.cpp of the calling folder becomes its own test program,
# so one unfinished test file never stops the others from building.
function(qel_add_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src IN LISTS test_sources)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      QEL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      QEL_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

# qel_add_library(<name> [SOURCES files...] [GLOB] LIBS ...)
# A shared library built from the listed sources, or from every *.cpp of the
# calling folder (tests/ excluded) when GLOB is given.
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
endfunction()

# qel_add_fuzzer(<name> <source> LIBS <libs...>)
# A libFuzzer target, built only with -DQEL_FUZZ=ON and a compiler that has
# libFuzzer (clang): cmake -DQEL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ ...
function(qel_add_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT QEL_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
