# Helpers shared by the module folders.
#
#   corvid_module(SOURCES a.cpp b.cpp)   adds a module's sources to corvid_lib and its include/
#                                        folder to the library's public include path
#   corvid_test(NAME file.cpp...)        one GoogleTest executable per module, registered with CTest
#   corvid_bench(file.cpp...)            adds benchmark sources to the single corvid_bench program

function(corvid_module)
  cmake_parse_arguments(M "" "" "SOURCES" ${ARGN})
  target_sources(corvid_lib PRIVATE ${M_SOURCES})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(corvid_lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
endfunction()

function(corvid_test name)
  if(NOT CORVID_TESTS)
    return()
  endif()
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE corvid_lib corvid_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

set_property(GLOBAL PROPERTY CORVID_BENCH_SOURCES "")
function(corvid_bench)
  if(NOT CORVID_BENCH)
    return()
  endif()
  foreach(src ${ARGN})
    get_filename_component(abs ${src} ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY CORVID_BENCH_SOURCES ${abs})
  endforeach()
endfunction()

function(corvid_finish_benchmarks)
  get_property(srcs GLOBAL PROPERTY CORVID_BENCH_SOURCES)
  if(NOT srcs)
    return()
  endif()
  add_executable(corvid_bench ${srcs})
  target_link_libraries(corvid_bench PRIVATE corvid_lib benchmark::benchmark benchmark::benchmark_main)
  if(TARGET corvid_testing)
    target_link_libraries(corvid_bench PRIVATE corvid_testing)
  endif()
  if(TARGET rxbench_core)  # WAV files for benchmarks that compare with outside tools
    target_link_libraries(corvid_bench PRIVATE rxbench_core)
  endif()
endfunction()
