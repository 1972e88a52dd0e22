// The contract checks of the video-encode layer (see layer_checks.h): how a violation is reported, the
// rate-control state as the extension compares it, and queue-family ownership of exclusive resources.
#include "standins/vulkan_video/layer_checks.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "standins/vulkan_video/layer_state.h"

namespace qor::video_layer {

bool separate_reference_images() {
  const char* cleared = std::getenv("QOR_VIDEO_LAYER_NO_SEPARATE_REFERENCE_IMAGES");
  // Separate reference images count as allowed unless the variable is set to exactly "1"; while
  // they are allowed, the one-reference-image check below does nothing.
  return cleared == nullptr || std::strcmp(cleared, "1") != 0;
}

void report_violation(InstanceData* instance, const char* id, const std::string& message) {
  // Every violation goes to stderr; it also reaches each registered messenger that asks for both
  // error severity and the validation type.
  std::fprintf(stderr, "[%s] ERROR %s: %s\n", kLayerName, id, message.c_str());
  std::vector<Messenger> messengers;
  {
    std::lock_guard<std::mutex> lock(gLock);
    // The messenger list is copied under gLock and the callbacks run after the lock is released,
    // so no callback runs with gLock held. A null instance reaches only stderr.
    if (instance != nullptr) messengers = instance->messengers;
  }
  // text must outlive the callbacks, since data.pMessage points into it.
  const std::string text = std::string(kLayerName) + " [" + id + "]: " + message;
  VkDebugUtilsMessengerCallbackDataEXT data{};
  data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
  data.pMessageIdName = id;
  data.pMessage = text.c_str();
  for (const Messenger& m : messengers) {
    if ((m.severities & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) == 0 ||
        (m.types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) == 0 || m.callback == nullptr) {
      continue;
    }
    m.callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data,
               m.userData);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Rate control
// ---------------------------------------------------------------------------------------------------------

RateControlState read_rate_control_state(const void* next, bool* found) {
  RateControlState state;
  const auto* info =
      find_in_chain<VkVideoEncodeRateControlInfoKHR>(next, VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR);
  *found = info != nullptr;
  // Without rate-control info the state stays default-constructed and *found is false.
  if (info == nullptr) return state;
  state.mode = info->rateControlMode;
  state.virtualBufferSizeInMs = info->virtualBufferSizeInMs;
  state.initialVirtualBufferSizeInMs = info->initialVirtualBufferSizeInMs;
  // A null pLayers yields no layers, whatever layerCount says.
  for (uint32_t i = 0; i < info->layerCount && info->pLayers != nullptr; ++i) {
    const VkVideoEncodeRateControlLayerInfoKHR& in = info->pLayers[i];
    RateControlLayerState layer;
    layer.averageBitrate = in.averageBitrate;
    layer.maxBitrate = in.maxBitrate;
    layer.frameRateNumerator = in.frameRateNumerator;
    layer.frameRateDenominator = in.frameRateDenominator;
    // Per-layer H.264 limits come from the layer's own pNext chain, not from the outer chain.
    if (const auto* h264 = find_in_chain<VkVideoEncodeH264RateControlLayerInfoKHR>(
            in.pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_LAYER_INFO_KHR)) {
      layer.hasH264 = true;
      layer.useMinQp = h264->useMinQp;
      layer.useMaxQp = h264->useMaxQp;
      layer.useMaxFrameSize = h264->useMaxFrameSize;
      const int32_t minQp[3] = {h264->minQp.qpI, h264->minQp.qpP, h264->minQp.qpB};
      const int32_t maxQp[3] = {h264->maxQp.qpI, h264->maxQp.qpP, h264->maxQp.qpB};
      const uint32_t maxSize[3] = {h264->maxFrameSize.frameISize, h264->maxFrameSize.framePSize,
                                   h264->maxFrameSize.frameBSize};
      // Index 0, 1 and 2 hold the I, P and B values.
      for (int k = 0; k < 3; ++k) {
        layer.minQp[k] = h264->useMinQp ? minQp[k] : 0;  // unused values do not take part
        layer.maxQp[k] = h264->useMaxQp ? maxQp[k] : 0;
        layer.maxFrameSize[k] = h264->useMaxFrameSize ? maxSize[k] : 0;
      }
    }
    state.layers.push_back(layer);
  }
  // Session-wide H.264 settings come from the outer chain.
  if (const auto* h264 = find_in_chain<VkVideoEncodeH264RateControlInfoKHR>(
          next, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_RATE_CONTROL_INFO_KHR)) {
    state.hasH264 = true;
    state.h264Flags = h264->flags;
    state.gopFrameCount = h264->gopFrameCount;
    state.idrPeriod = h264->idrPeriod;
    state.consecutiveBFrameCount = h264->consecutiveBFrameCount;
    state.temporalLayerCount = h264->temporalLayerCount;
  }
  return state;
}

void apply_coding_control(RateControlState* current, VkVideoCodingControlFlagsKHR flags, bool rateControlGiven,
                          const RateControlState& given) {
  // Reset is applied before rate control, so flags holding both leave the given state, and reset
  // alone leaves a default-constructed state. The rate-control flag without a rate-control
  // structure leaves current unchanged.
  if ((flags & VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR) != 0) *current = RateControlState{};
  if ((flags & VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR) != 0 && rateControlGiven) *current = given;
}

std::string describe(const RateControlState& s) {
  // Any mode other than the three named below prints as "default".
  const char* mode = "default";
  if (s.mode == VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR) mode = "disabled";
  if (s.mode == VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR) mode = "CBR";
  if (s.mode == VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR) mode = "VBR";
  // Each piece is formatted into the 256-byte buffer, which snprintf truncates rather than
  // overruns.
  char text[256];
  std::snprintf(text, sizeof(text), "%s, %zu layer(s), buffer %u/%u ms", mode, s.layers.size(),
                s.virtualBufferSizeInMs, s.initialVirtualBufferSizeInMs);
  std::string out = text;
  for (const RateControlLayerState& l : s.layers) {
    std::snprintf(text, sizeof(text), "; %llu/%llu bit/s at %u/%u fps",
                  static_cast<unsigned long long>(l.averageBitrate), static_cast<unsigned long long>(l.maxBitrate),
                  l.frameRateNumerator, l.frameRateDenominator);
    out += text;
  }
  if (s.hasH264) {
    std::snprintf(text, sizeof(text), "; H.264 GOP %u, IDR period %u", s.gopFrameCount, s.idrPeriod);
    out += text;
  }
  return out;
}

// The rate control a coding scope begins with against the session's state, through a submission's controls.
std::string check_rate_control(DeviceData* d, const std::vector<const std::vector<VideoOp>*>& buffers) {
  std::unordered_map<VkVideoSessionKHR, RateControlState> states;  // as the submission's controls leave them
  VkVideoSessionKHR current = VK_NULL_HANDLE;
  // Ops are walked in submission order across all buffers, so a control in one buffer affects
  // Begins in later ones. The states are local: the session's stored rate control is only read
  // here.
  for (const std::vector<VideoOp>* ops : buffers) {
    for (const VideoOp& op : *ops) {
      // An End closes the scope, so controls after it are not applied until the next Begin.
      if (op.kind == VideoOp::Kind::End) current = VK_NULL_HANDLE;
      if (op.kind == VideoOp::Kind::Begin) {
        current = op.session;
        auto it = states.find(current);
        // A session's first Begin in this submission starts from the session's stored state, read
        // under gLock; later Begins see that state as this submission's controls have left it.
        if (it == states.end()) {
          std::lock_guard<std::mutex> lock(gLock);
          auto session = d->sessions.find(current);
          // A Begin on a session the layer does not track is not checked, and controls are ignored
          // until the next Begin.
          if (session == d->sessions.end()) {
            current = VK_NULL_HANDLE;
            continue;
          }
          it = states.emplace(current, session->second->currentRateControl).first;
        }
        const RateControlState& state = it->second;
        // Example: a session whose tracked mode is CBR, and a Begin without rate control, returns
        // this message.
        if (!op.rateControlGiven && state.mode != VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DEFAULT_KHR) {
          return "a video coding scope begins without rate control while the session's current rate control is " +
                 describe(state);
        }
        // Given rate control must equal the tracked state as compared by RateControlState's ==.
        if (op.rateControlGiven && !(op.rateControlState == state)) {
          return "a video coding scope begins with rate control " + describe(op.rateControlState) +
                 " while the session's current rate control is " + describe(state);
        }
      }
      if (op.kind == VideoOp::Kind::Control && current != VK_NULL_HANDLE) {
        // states[current] already holds an entry here, since the Begin that set current inserted
        // it.
        apply_coding_control(&states[current], op.controlFlags, op.rateControlGiven, op.rateControlState);
      }
    }
  }
  // An empty string means every Begin matched the tracked state.
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Coding scopes and pictures, checked while recorded
// ---------------------------------------------------------------------------------------------------------

namespace {

VkImage view_image(DeviceData* d, VkImageView view) {
  // Takes gLock itself, so no caller may hold it at the call; an unknown view gives
  // VK_NULL_HANDLE.
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->views.find(view);
  return it == d->views.end() ? VK_NULL_HANDLE : it->second.image;
}

constexpr char kOneReferenceImage[] = "VUID-VkVideoBeginCodingInfoKHR-flags-07244";
constexpr char kOneReferenceImageText[] =
    "reference pictures in more than one image while the device does not advertise "
    "VK_VIDEO_CAPABILITY_SEPARATE_REFERENCE_IMAGES_BIT_KHR";

// Without separate reference images, every reference picture of a scope is in `*image` (the first one seen).
void check_one_reference_image(DeviceData* d, VkCommandBuffer cb, VkImage picture, VkImage* image) {
  // Null pictures (unknown views) are skipped, and while separate images are allowed nothing is
  // compared.
  if (picture == VK_NULL_HANDLE || separate_reference_images()) return;
  // The first picture seen becomes the image every later one must match: pictures in images A, A,
  // B report once, at B.
  if (*image == VK_NULL_HANDLE) *image = picture;
  if (picture != *image) note_violation(d, cb, kOneReferenceImage, kOneReferenceImageText);
}

}  // namespace

void check_begin_coding(DeviceData* d, VkCommandBuffer cb, const VkVideoBeginCodingInfoKHR& info) {
  bool known = false;
  bool bound = false;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto s = d->sessions.find(info.videoSession);
    known = s != d->sessions.end();
    bound = known && s->second->memoryBound;
  }
  // An untracked session is not checked for bound memory.
  if (known && !bound) {
    note_violation(d, cb, "VUID-vkCmdBeginVideoCodingKHR-videoSession-07237",
                   "a video coding scope begins on a session with no memory bound (vkBindVideoSessionMemoryKHR)");
  }
  // The lock above is released before this loop because view_image takes gLock itself and
  // std::mutex is not recursive.
  VkImage image = VK_NULL_HANDLE;
  for (uint32_t i = 0; i < info.referenceSlotCount && info.pReferenceSlots != nullptr; ++i) {
    const VkVideoPictureResourceInfoKHR* picture = info.pReferenceSlots[i].pPictureResource;
    if (picture != nullptr) check_one_reference_image(d, cb, view_image(d, picture->imageViewBinding), &image);
  }
  // The scope's session and first reference image are stored on the command buffer so
  // check_encode_pictures compares its pictures with the same image; an untracked command buffer
  // stores nothing.
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->commandBuffers.find(cb);
  if (it != d->commandBuffers.end()) {
    it->second.scopeSession = info.videoSession;
    it->second.scopeReferenceImage = image;
  }
}

void check_encode_pictures(DeviceData* d, VkCommandBuffer cb, const VkVideoEncodeInfoKHR& info) {
  // Each access is recorded through note_access as an ownership event; the order of the calls
  // below is the order of the events apply_ownership replays.
  auto access = [&](uint64_t handle, bool image, OwnershipEvent::Kind kind, const char* what) {
    OwnershipEvent e;
    e.kind = kind;
    e.resource = handle;
    e.image = image;
    e.what = what;
    note_access(d, cb, e);
  };
  const VkImage source = view_image(d, info.srcPictureResource.imageViewBinding);
  access(reinterpret_cast<uint64_t>(source), true, OwnershipEvent::Kind::Read, "vkCmdEncodeVideoKHR (source picture)");
  VkImage image = VK_NULL_HANDLE;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto it = d->commandBuffers.find(cb);
    // Starts from the reference image found at begin, so encode pictures are compared with the
    // scope's reference slots.
    if (it != d->commandBuffers.end()) image = it->second.scopeReferenceImage;
  }
  std::vector<const VkVideoReferenceSlotInfoKHR*> slots;
  // The setup slot is checked first, then the reference slots; a slot with a null pPictureResource
  // is skipped.
  if (info.pSetupReferenceSlot != nullptr) slots.push_back(info.pSetupReferenceSlot);
  for (uint32_t i = 0; i < info.referenceSlotCount && info.pReferenceSlots != nullptr; ++i) {
    slots.push_back(&info.pReferenceSlots[i]);
  }
  for (const VkVideoReferenceSlotInfoKHR* slot : slots) {
    if (slot->pPictureResource == nullptr) continue;
    const VkImage picture = view_image(d, slot->pPictureResource->imageViewBinding);
    access(reinterpret_cast<uint64_t>(picture), true, OwnershipEvent::Kind::Read,
           "vkCmdEncodeVideoKHR (reference picture)");
    check_one_reference_image(d, cb, picture, &image);
  }
  // The bitstream buffer is recorded as a write, which takes ownership without a transfer.
  access(reinterpret_cast<uint64_t>(info.dstBuffer), false, OwnershipEvent::Kind::Write,
         "vkCmdEncodeVideoKHR (bitstream)");
}

// ---------------------------------------------------------------------------------------------------------
// Queue-family ownership
// ---------------------------------------------------------------------------------------------------------

namespace {

std::string family_text(uint32_t family) {
  // kNone prints as "no family".
  return family == OwnershipState::kNone ? std::string("no family") : "family " + std::to_string(family);
}

// Applies one event recorded on `family`; false with `error` set when it breaks the rules.
bool apply_event(OwnershipState* state, uint32_t family, const OwnershipEvent& e, std::string* error) {
  // Names the resource by kind and handle value for the messages.
  const std::string name = std::string(e.image ? "image " : "buffer ") + std::to_string(e.resource);
  switch (e.kind) {
    case OwnershipEvent::Kind::Read:
      // A read is allowed when nobody owns the contents or the reading family does, and it makes
      // that family the owner. Example: with owner 0 a read on family 2 fails; with kNone it sets
      // owner 2.
      if (state->owner != OwnershipState::kNone && state->owner != family) {
        *error = e.what + std::string(" on queue family ") + std::to_string(family) + " reads " + name +
                 ", whose contents " + family_text(state->owner) +
                 " owns: an exclusive resource moves between families only by a release and an acquire";
        return false;
      }
      state->owner = family;
      return true;
    case OwnershipEvent::Kind::Write:
      state->owner = family;  // taken over without a transfer: the contents are undefined and replaced
      // A write also cancels a pending release, so a later acquire against that release fails.
      state->releasedTo = OwnershipState::kNone;
      return true;
    case OwnershipEvent::Kind::Release:
      // A release must be recorded on its source family, and the resource must be unowned or owned
      // by that family.
      if (family != e.srcFamily || (state->owner != OwnershipState::kNone && state->owner != e.srcFamily)) {
        *error = std::string("a release of ") + name + " from family " + std::to_string(e.srcFamily) +
                 " recorded on family " + std::to_string(family) + " while " + family_text(state->owner) +
                 " owns it";
        return false;
      }
      // Ownership stays with the source until the acquire; releasedTo records the destination it
      // may move to.
      state->owner = e.srcFamily;
      state->releasedTo = e.dstFamily;
      return true;
    case OwnershipEvent::Kind::Acquire:
      // Example: owner 0, a release 0 to 2 recorded on family 0, then an acquire by 2 recorded on
      // family 2, leaves owner 2 and no pending release; an acquire without that release, or
      // recorded on another family, fails.
      if (family != e.dstFamily || state->releasedTo != e.dstFamily) {
        *error = std::string("an acquire of ") + name + " by family " + std::to_string(e.dstFamily) +
                 " recorded on family " + std::to_string(family) + " without a matching release (owner: " +
                 family_text(state->owner) + ")";
        return false;
      }
      state->owner = e.dstFamily;
      state->releasedTo = OwnershipState::kNone;
      return true;
  }
  // Reached only for a kind outside the four cases.
  return true;
}

}  // namespace

std::string apply_ownership(std::unordered_map<uint64_t, OwnershipState>* owners,
                            const std::vector<RecordedAccesses>& commandBuffers) {
  std::unordered_map<uint64_t, OwnershipState> changed;  // committed only when every event keeps the rules
  // Command buffers are replayed in the order given, each event under its buffer's queue family.
  for (const RecordedAccesses& cb : commandBuffers) {
    for (const OwnershipEvent& e : *cb.events) {
      auto it = changed.find(e.resource);
      // A resource's working state is seeded from owners the first time it appears, or
      // default-constructed when owners lacks it, so later events see the earlier ones of this
      // batch.
      if (it == changed.end()) {
        auto known = owners->find(e.resource);
        it = changed.emplace(e.resource, known == owners->end() ? OwnershipState{} : known->second).first;
      }
      std::string error;
      // The first broken rule returns its message and leaves owners as it was.
      if (!apply_event(&it->second, cb.family, e, &error)) return error;
    }
  }
  // Reached only when every event kept the rules, so all changes land together.
  for (auto& [resource, state] : changed) (*owners)[resource] = state;
  return {};
}

}  // namespace qor::video_layer
