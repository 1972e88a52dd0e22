# Checks, at configure time, that the Vulkan headers the build compiles against are new enough: version 1.4
# or later, with the final H.264 video-encode types. Debian 12's own headers (1.3.239) are older; setup.sh
# unpacks newer ones into build-deps/vulkan, which the top-level file then puts first on the include path.
# Older headers stop the configure step with one message that says what to run, instead of a build that
# fails later with a hundred compile errors. Works in script mode too (cmake -P), for its test.

# Stops with FATAL_ERROR unless <include_dir>/vulkan/vulkan_core.h is new enough.
function(qor_check_vulkan_headers include_dir)
  set(core "${include_dir}/vulkan/vulkan_core.h")
  set(found "no vulkan/vulkan_core.h")
  set(new_enough FALSE)
  if(EXISTS "${core}")
    file(STRINGS "${core}" lines REGEX "^#define VK_HEADER_VERSION(_COMPLETE)? |^#define VK_API_VERSION_1_4 |^typedef struct VkVideoEncodeH264CapabilitiesKHR ")
    set(patch "?")
    set(major_minor "?")
    set(has_1_4 FALSE)
    set(has_h264 FALSE)
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define VK_HEADER_VERSION ([0-9]+)")
        set(patch "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^#define VK_HEADER_VERSION_COMPLETE VK_MAKE_API_VERSION\\(0, *([0-9]+), *([0-9]+),")
        set(major_minor "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
      elseif(line MATCHES "^#define VK_API_VERSION_1_4 ")
        set(has_1_4 TRUE)
      elseif(line MATCHES "^typedef struct VkVideoEncodeH264CapabilitiesKHR ")
        set(has_h264 TRUE)
      endif()
    endforeach()
    set(found "version ${major_minor}.${patch}")
    if(has_1_4 AND has_h264)
      set(new_enough TRUE)
    endif()
  endif()
  if(NOT new_enough)
    message(FATAL_ERROR
      "The Vulkan headers in ${include_dir} (${found}) are too old: Qor needs Vulkan headers 1.4 or newer, "
      "with the final H.264 video-encode types. Run ./setup.sh first (it unpacks newer headers into "
      "build-deps/vulkan, which the build then uses), or point -DQOR_VULKAN_INCLUDE_DIR at a folder holding "
      "newer vulkan/vulkan_core.h.")
  endif()
  message(STATUS "Vulkan headers: ${include_dir} (${found})")
endfunction()
