// The video-encode layer as a contract checker: the rules of the video extensions that a real implementation
// relies on and a software emulation would let pass silently. A broken rule is reported as an error through the
// application's debug-utils messengers (and on stderr), and the submission that carries it is refused with
// VK_ERROR_VALIDATION_FAILED_EXT before anything of it runs. Checked: the rate-control state a coding scope
// begins with equals the session's current state; reference pictures in one image unless separate reference
// images are advertised; session memory bound before the first coding scope; queue-family ownership of the
// exclusive images and buffers that video commands and copies read.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qor::video_layer {

struct DeviceData;
struct InstanceData;

// Whether the layer advertises VK_VIDEO_CAPABILITY_SEPARATE_REFERENCE_IMAGES_BIT_KHR (it honours both; the
// environment variable QOR_VIDEO_LAYER_NO_SEPARATE_REFERENCE_IMAGES=1 clears it, so the one-image path runs).
bool separate_reference_images();

// A contract violation: an ERROR through every messenger of the instance that listens for validation errors,
// and a line on stderr. `id` names the rule (the extension's VUID where it has one).
void report_violation(InstanceData* instance, const char* id, const std::string& message);

// The messengers the application made (the layer calls them itself; the driver's are made as well).
struct Messenger {
  VkDebugUtilsMessengerEXT handle = VK_NULL_HANDLE;
  PFN_vkDebugUtilsMessengerCallbackEXT callback = nullptr;
  void* userData = nullptr;
  VkDebugUtilsMessageSeverityFlagsEXT severities = 0;
  VkDebugUtilsMessageTypeFlagsEXT types = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Rate control
// ---------------------------------------------------------------------------------------------------------

// Everything of an encode rate control that must match between the session's current state and the state a
// coding scope begins with.
struct RateControlLayerState {
  uint64_t averageBitrate = 0;
  uint64_t maxBitrate = 0;
  uint32_t frameRateNumerator = 0;
  uint32_t frameRateDenominator = 0;
  bool hasH264 = false;
  VkBool32 useMinQp = VK_FALSE;
  VkBool32 useMaxQp = VK_FALSE;
  VkBool32 useMaxFrameSize = VK_FALSE;
  int32_t minQp[3] = {};
  int32_t maxQp[3] = {};
  uint32_t maxFrameSize[3] = {};
  bool operator==(const RateControlLayerState&) const = default;
};
struct RateControlState {
  VkVideoEncodeRateControlModeFlagBitsKHR mode = VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DEFAULT_KHR;
  uint32_t virtualBufferSizeInMs = 0;
  uint32_t initialVirtualBufferSizeInMs = 0;
  std::vector<RateControlLayerState> layers;
  bool hasH264 = false;
  VkVideoEncodeH264RateControlFlagsKHR h264Flags = 0;
  uint32_t gopFrameCount = 0;
  uint32_t idrPeriod = 0;
  uint32_t consecutiveBFrameCount = 0;
  uint32_t temporalLayerCount = 0;
  bool operator==(const RateControlState&) const = default;
};

// The rate control a chain carries; `found` tells whether it carries one (the default state otherwise).
RateControlState read_rate_control_state(const void* next, bool* found);
// A session's current rate control after a coding control with `flags`, which carries `given` when
// `rateControlGiven`: a reset returns it to the default state, then a rate control given becomes current. The
// submission check and the run both keep the session's state through it.
void apply_coding_control(RateControlState* current, VkVideoCodingControlFlagsKHR flags, bool rateControlGiven,
                          const RateControlState& given);
// A short text of a state for messages ("CBR 4000000/4000000 bit/s at 30/1, buffer 200/100 ms").
std::string describe(const RateControlState& state);

// ---------------------------------------------------------------------------------------------------------
// Queue-family ownership
// ---------------------------------------------------------------------------------------------------------

// One access to an exclusive image or buffer, recorded in command-buffer order and checked at submission in
// submission order.
struct OwnershipEvent {
  enum class Kind {
    Read,      // contents read (a copy source, an encode's source or reference picture, a layout transition)
    Write,     // contents replaced without reading them (a copy destination, a transition from UNDEFINED)
    Release,   // the first half of an ownership transfer, on the source family
    Acquire,   // the second half, on the destination family
  };
  Kind kind = Kind::Read;
  uint64_t resource = 0;
  bool image = false;
  uint32_t srcFamily = 0;  // Release and Acquire
  uint32_t dstFamily = 0;
  const char* what = "";   // the command, for messages
};

// The family that owns an exclusive resource, and a release waiting for its acquire.
struct OwnershipState {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t owner = kNone;
  uint32_t releasedTo = kNone;
};

// Applies the events of a submission's command buffers (each with the family of its pool), in order, to
// `owners` (the device's table; unchanged when a rule is broken). Empty when every access is owned, else the
// first violation's message.
struct RecordedAccesses {
  uint32_t family = 0;
  const std::vector<OwnershipEvent>* events = nullptr;
};
std::string apply_ownership(std::unordered_map<uint64_t, OwnershipState>* owners,
                            const std::vector<RecordedAccesses>& commandBuffers);

}  // namespace qor::video_layer
