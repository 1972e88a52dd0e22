# qor_add_engine_library(<name> <dir> [SUBDIRS ...] [OWN_TESTS ...] [OWN_SOURCES ...] [DEPS ...] [TEST_DEPS ...]):
# one engine library made of the sources of <dir> and of its listed sub-folders (e.g. a backend). Test files
# listed in OWN_TESTS are left out of <name>_tests, and sources listed in OWN_SOURCES out of <name>: the
# folder's CMakeLists builds them into a program or a smaller library of their own.
# Sources are picked up by pattern so that parallel work on separate files never edits one list:
#   <dir>/*.cpp           library sources
#   <dir>/*_test.cpp      GoogleTest cases, built into <name>_tests and registered with CTest
#   <dir>/*_bench.cpp     Google Benchmark cases, built into <name>_bench (never run by CTest)
#   <dir>/*_fuzz.cpp      libFuzzer harnesses, one executable each, built only with QOR_FUZZ
function(qor_add_engine_library name dir)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;OWN_TESTS;OWN_SOURCES;DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(sub IN LISTS ARG_SUBDIRS)
    file(GLOB sub_sources CONFIGURE_DEPENDS ${dir}/${sub}/*.cpp)
    list(APPEND all_sources ${sub_sources})
  endforeach()
  foreach(own IN LISTS ARG_OWN_TESTS ARG_OWN_SOURCES)
    list(REMOVE_ITEM all_sources ${dir}/${own})
  endforeach()
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(NOT lib_sources)
    return()  # nothing built here yet
  endif()
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(QOR_FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${stem} ${src})
      target_link_libraries(${stem} PRIVATE ${name})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    endforeach()
  endif()
  if(QOR_BUILD_TESTS AND test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE QOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # Registered at the end of the folder's CMakeLists, once the folder has added what the program links
    # (a deferred call reads variables when it runs, so the arguments are written out now).
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qor_discover_tests [[${name}_tests]]
                              ENVIRONMENT [[QOR_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}]])")
  endif()
  if(QOR_BUILD_BENCHMARKS AND bench_sources)
    add_executable(${name}_bench ${bench_sources})
    target_link_libraries(${name}_bench PRIVATE ${name} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# qor_discover_tests(<target> [ENVIRONMENT <var=value>]): registers a GoogleTest program's cases with CTest.
# A program that uses a Vulkan device carries the label "gpu": the validation run (tools/run_gpu_validation.sh)
# selects those cases and runs them under the Khronos validation layer; the plain run leaves them out. Such a
# program is one that links the software-driver pin (gfx/testing/pin_software_driver.cpp), as every program
# that opens a device does, or whose QOR_GPU_TESTS property is set (ON or OFF overrides the rule).
function(qor_discover_tests target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  get_target_property(gpu ${target} QOR_GPU_TESTS)
  if(gpu STREQUAL "gpu-NOTFOUND")
    get_target_property(sources ${target} SOURCES)
    set(gpu OFF)
    foreach(src IN LISTS sources)
      if(src MATCHES "(^|/)pin_software_driver\\.cpp$")
        set(gpu ON)
      endif()
    endforeach()
  endif()
  set(properties "")
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(gpu)
    list(APPEND properties LABELS gpu)
  endif()
  if(properties)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()

# qor_needs_video_layer(<target>): a test program that enables the software driver's video-encode layer
# (standins/vulkan_video). The layer is a target of the stand-ins, configured after the engine's folders, so
# the dependency is added at the end of the configure, when the layer target exists.
function(qor_needs_video_layer target)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL qor_add_video_layer_dependency [[${target}]])")
endfunction()
function(qor_add_video_layer_dependency target)
  if(TARGET qor_vulkan_video_layer)
    add_dependencies(${target} qor_vulkan_video_layer)
  endif()
endfunction()

# qor_add_xvfb_test(<name> <timeout> <program> [<argument>...]): registers <program> run on a virtual X server
# of its own (xvfb-run), labelled "gpu", in the calling folder's build folder; nothing where xvfb-run is not
# installed. The first server number tried is spread by process id: parallel xvfb-run calls that start from the
# same number race for it. The server never resets (-noreset): by default it resets when its last client
# leaves, and a window opened during the reset finds no display (GLFW: "Failed to detect any supported
# platform"), which a program that closes one window and opens the next meets under load.
function(qor_add_xvfb_test name timeout)
  find_program(QOR_XVFB_RUN xvfb-run)
  if(NOT QOR_XVFB_RUN)
    return()
  endif()
  add_test(NAME ${name}
           COMMAND sh -c "exec ${QOR_XVFB_RUN} -a -n $((100 + $$ % 3000)) -s '-screen 0 1024x768x24 -noreset' \"$@\""
                   xvfb ${ARGN})
  set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} TIMEOUT ${timeout} LABELS gpu)
endfunction()
