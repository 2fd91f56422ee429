# Helpers shared by the module folders.
#
#   corvid_module(NAME name SOURCES a.cpp...        one library per module, corvid_<name>, known as
#                 [DEPENDS module...]               corvid::<name>; DEPENDS are modules its public
#                 [USES module...]                  headers need, USES modules only its sources
#                 [LINKS target...]                 need; LINKS/PRIVATE_LINKS are outside targets.
#                 [PRIVATE_LINKS target...])        Its include/ folder is the public interface, the
#                                                   module folder itself stays private to it; an
#                                                   internal/ folder is seen by the modules that use
#                                                   it but not installed.
#   corvid_test(NAME [LABEL e2e] file.cpp...)       one GoogleTest executable per module, linked with
#                                                   the module of the current folder and the test
#                                                   support, registered with CTest under the label
#                                                   unit (fast, in-process) or e2e (processes,
#                                                   sockets, wall-clock slots)
#   corvid_bench(file.cpp...)                       adds benchmark sources to the corvid_bench program
#   corvid_check_headers()                          every installed header compiled on its own (in a
#                                                   file that includes nothing else), with only the
#                                                   links its module declares; called once at the end
#   corvid_fuzz(NAME file.cpp... MAX_LEN n          a libFuzzer program (CORVID_FUZZ=ON only), linked
#               [MODULE name] [LINKS target...])    with MODULE or the module of the current folder; its seeds
#                                                   are fuzz/corpus/NAME/, and the CTest test
#                                                   NAME (label fuzz) runs it CORVID_FUZZ_RUNS
#                                                   times from them
include(GNUInstallDirs)

set(CORVID_WARNINGS -Wall -Wextra)
if(CORVID_WERROR)
  list(APPEND CORVID_WARNINGS -Werror)
endif()
if(CORVID_SANITIZE)
  # The sanitizers' instrumentation makes GCC's flow analysis see uninitialised reads that are not
  # there (in Boost.Beast's parser, for one).
  list(APPEND CORVID_WARNINGS -Wno-maybe-uninitialized)
endif()
if(CORVID_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence, which Boost.Asio's
  # handler hand-off uses; a race it then misreports shows as a TSan report of its own.
  list(APPEND CORVID_WARNINGS -Wno-tsan)
endif()

# Sanitizers slow the decoders five- to twentyfold; a two-minute WSPR slot then takes minutes.
if(CORVID_SANITIZE)
  set(CORVID_TEST_TIMEOUT 900)
else()
  set(CORVID_TEST_TIMEOUT 300)
endif()

set_property(GLOBAL PROPERTY CORVID_MODULES "")

function(corvid_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPENDS;USES;LINKS;PRIVATE_LINKS" ${ARGN})
  set(target corvid_${M_NAME})
  add_library(${target} ${M_SOURCES})
  add_library(corvid::${M_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${M_NAME} POSITION_INDEPENDENT_CODE ON
                                             VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_compile_options(${target} PRIVATE ${CORVID_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    # The last module of a folder that shares its include/ checks those headers: modules are
    # declared after the ones they use, so it links them all.
    set_property(GLOBAL PROPERTY CORVID_HEADER_DIR_${CMAKE_CURRENT_SOURCE_DIR} ${M_NAME})
    set_property(GLOBAL APPEND PROPERTY CORVID_HEADER_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
    get_directory_property(headers_installed CORVID_HEADERS_INSTALLED)
    if(NOT headers_installed)  # a folder may hold two modules that share its include/
      install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
      set_directory_properties(PROPERTIES CORVID_HEADERS_INSTALLED ON)
    endif()
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/internal)
    # Headers the modules of this library share among themselves (loop plumbing): seen by the
    # modules and tests built here, never installed, so no embedder comes to rely on them.
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/internal>)
  endif()
  list(TRANSFORM M_DEPENDS PREPEND corvid::)
  list(TRANSFORM M_USES PREPEND corvid::)
  target_link_libraries(${target} PUBLIC ${M_DEPENDS} ${M_LINKS} PRIVATE ${M_USES} ${M_PRIVATE_LINKS})
  install(TARGETS ${target} EXPORT corvidTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY CORVID_MODULES ${M_NAME})
  set(CORVID_MODULE ${M_NAME} PARENT_SCOPE)
endfunction()

function(corvid_test name)
  if(NOT CORVID_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL" "" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  elseif(NOT T_LABEL MATCHES "^(unit|e2e)$")
    message(FATAL_ERROR "corvid_test(${name}): LABEL must be unit or e2e, not ${T_LABEL}")
  endif()
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${CORVID_WARNINGS})
  if(CORVID_MODULE)
    target_link_libraries(${name} PRIVATE corvid::${CORVID_MODULE})
  endif()
  target_link_libraries(${name} PRIVATE corvid_testing GTest::gtest GTest::gmock GTest::gtest_main)
  # A module's tests may look at its internals.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${CORVID_TEST_TIMEOUT} LABELS ${T_LABEL})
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
  target_compile_options(corvid_bench PRIVATE ${CORVID_WARNINGS})
  # corvid_testing brings the signal generators and the reference-tool helpers; rxbench_files the
  # WAV files that outside tools read and write.
  target_link_libraries(corvid_bench PRIVATE corvid::corvid corvid_testing rxbench_files
                                             benchmark::benchmark benchmark::benchmark_main)
endfunction()

function(corvid_fuzz name)
  if(NOT CORVID_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "MAX_LEN;MODULE" "LINKS" ${ARGN})
  add_executable(${name} ${F_UNPARSED_ARGUMENTS})
  if(NOT F_MODULE)
    set(F_MODULE ${CORVID_MODULE})
  endif()
  if(F_MODULE)
    target_link_libraries(${name} PRIVATE corvid::${F_MODULE})
  endif()
  target_link_libraries(${name} PRIVATE ${F_LINKS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})  # the module's internals
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # New inputs go to the build tree; the committed seeds are only read.
  set(found ${CMAKE_CURRENT_BINARY_DIR}/fuzz-found/${name})
  file(MAKE_DIRECTORY ${found})
  add_test(NAME ${name}
           COMMAND ${name} -runs=${CORVID_FUZZ_RUNS} -max_len=${F_MAX_LEN} -seed=1 -print_final_stats=1
                   ${found} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# One object per installed header, each a source that includes only that header (twice, so that a
# header without its include guard fails too): a header that leans on what its users happened to
# include before it breaks the build here, not in an embedder's project.
function(corvid_check_headers)
  get_property(dirs GLOBAL PROPERTY CORVID_HEADER_DIRS)
  list(REMOVE_DUPLICATES dirs)
  foreach(dir ${dirs})
    get_property(module GLOBAL PROPERTY CORVID_HEADER_DIR_${dir})
    file(GLOB_RECURSE headers RELATIVE ${dir}/include CONFIGURE_DEPENDS ${dir}/include/*.hpp)
    set(sources "")
    foreach(header ${headers})
      string(MAKE_C_IDENTIFIER ${header} stem)
      set(source ${PROJECT_BINARY_DIR}/header_check/${module}/${stem}.cpp)
      file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n#include \"${header}\"\n")
      list(APPEND sources ${source})
    endforeach()
    if(sources)
      add_library(corvid_${module}_headers OBJECT ${sources})
      target_compile_options(corvid_${module}_headers PRIVATE ${CORVID_WARNINGS})
      target_link_libraries(corvid_${module}_headers PRIVATE corvid::${module})
    endif()
  endforeach()
endfunction()
