# qor_add_engine_library(<name> <dir> [DEPS ...]): one engine library made of the sources of <dir>.
# Sources are picked up by pattern so that parallel work on separate files never edits one list:
#   <dir>/*.cpp           library sources
#   <dir>/*_test.cpp      GoogleTest cases, built into <name>_tests and registered with CTest
#   <dir>/*_bench.cpp     Google Benchmark cases, built into <name>_bench (never run by CTest)
function(qor_add_engine_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      # fuzz harnesses are built by the fuzz configuration only
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(QOR_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "QOR_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  if(QOR_BUILD_BENCHMARKS AND bench_sources)
    add_executable(${name}_bench ${bench_sources})
    target_link_libraries(${name}_bench PRIVATE ${name} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
