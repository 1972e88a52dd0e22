# Test of the Vulkan header check (cmake -DQOR_TEST_DIR=<scratch folder> -P vulkan_headers_test.cmake): header
# folders written for each case are accepted or refused, and a refusal is one message naming ./setup.sh.
set(cases
  # name | VK_HEADER_VERSION_COMPLETE minor | patch | 1.4 define | H.264 capabilities struct | accepted
  "debian12|3|239|0|0|0"
  "final_h264_but_1_3|3|296|0|1|0"
  "api_1_4_without_h264|4|303|1|0|0"
  "debian13|4|309|1|1|1"
  "missing_header|-|-|-|-|0")
set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 minor)
  list(GET f 2 patch)
  list(GET f 3 has_1_4)
  list(GET f 4 has_h264)
  list(GET f 5 accepted)
  set(dir "${QOR_TEST_DIR}/${name}")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}/vulkan")
  if(NOT name STREQUAL "missing_header")
    set(text "#define VK_HEADER_VERSION ${patch}\n#define VK_HEADER_VERSION_COMPLETE VK_MAKE_API_VERSION(0, 1, ${minor}, VK_HEADER_VERSION)\n")
    if(has_1_4)
      string(APPEND text "#define VK_API_VERSION_1_4 VK_MAKE_API_VERSION(0, 1, 4, 0)\n")
    endif()
    if(has_h264)
      string(APPEND text "typedef struct VkVideoEncodeH264CapabilitiesKHR {\n  int flags;\n} VkVideoEncodeH264CapabilitiesKHR;\n")
    endif()
    file(WRITE "${dir}/vulkan/vulkan_core.h" "${text}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DQOR_CHECK_DIR=${dir} -P ${CMAKE_CURRENT_LIST_DIR}/vulkan_headers_check.cmake
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(accepted AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: refused: ${err}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT accepted)
    string(REGEX MATCHALL "CMake Error" errors "${err}")
    list(LENGTH errors error_count)
    string(REGEX REPLACE "[ \n]+" " " flat "${err}")  # CMake wraps the message
    if(result EQUAL 0 OR NOT error_count EQUAL 1 OR NOT flat MATCHES "too old" OR NOT flat MATCHES "Run \\./setup\\.sh first")
      message(SEND_ERROR "${name}: expected one refusal naming ./setup.sh, got result ${result}: ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
