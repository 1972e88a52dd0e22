// Tests of H.264 encoding through the device's video-encode engine, run with the software driver's video-encode
// layer, which this program enables through the loader's environment (the engine never names the layer). The
// device's video entry points are wrapped to see what each encode records; the streams are decoded with ffmpeg.
// Without the layer built the tests skip; with it built but not offering video encode they fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/temp_path.h"
#include "core/testing/test_logger.h"
#include "gfx/gpu_submit.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/h264_stream.h"
#include "gfx/testing/video_layer_env.h"
#include "gfx/vulkan/vk_resources.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "gfx/vulkan/vk_video.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using testing::find_video_layer_manifest;
using testing::LayerManifest;
using testing::nal_types;
using testing::psnr;

// --- What the encoder records, seen through wrapped entry points. ---
struct ControlCall {
  // One vkCmdControlVideoCodingKHR call as wrapped_control saw it: the control's own flags and
  // rate control, plus the state of the begin-coding scope it was recorded in.
  VkVideoCodingControlFlagsKHR flags;
  // Read from the rate-control info at the head of the control's pNext chain, and only when it has
  // exactly one layer; otherwise all three stay 0.
  uint32_t averageBitrate, maxBitrate, frameRate;
  // Reference slot count of the enclosing begin-coding scope, copied from
  // gCalls.lastBeginSlotCount at the time of the control.
  uint32_t beginSlotCount;
  uint32_t beginBitrate, beginFrameRate;  // the rate control the scope began with (0: none)
};
// One vkCmdEncodeVideoKHR call as wrapped_encode saw it; the begin* fields copy the most recent
// begin-coding scope, so they describe the scope the encode ran in.
struct EncodeCall {
  uint32_t beginSlotCount;
  // The slot indices of the begin info's first and second reference-slot entries; -2 marks an
  // entry the begin info did not have.
  int32_t beginSetupSlot, beginReferenceSlot;
  bool beginRateControl;
  uint32_t beginBitrate, beginFrameRate;
  // baseArrayLayer of the setup and first reference picture resources, which tell apart the
  // one-image layout (layer per slot) from separate images (layer 0).
  uint32_t setupLayer, referenceLayer;
  VkImageView setupView, referenceView;
  // -2 when the encode carries no setup slot.
  int32_t setupSlot;
  uint32_t referenceSlotCount;
  int32_t referenceSlot;
  bool idr, isReference;
  StdVideoH264SliceType sliceType;
  StdVideoH264PictureType pictureType;
  uint32_t frameNum;
  int32_t poc;
  // First entries of the picture's reference lists; 0xEE marks a picture with no reference lists
  // at all.
  uint8_t refList0First, refList0Second, refList1First;
  // Taken from the H.264 DPB slot info chained to the setup slot and to the first reference slot.
  uint32_t setupFrameNum, referenceFrameNum;
  int32_t setupPoc, referencePoc;
  StdVideoH264PictureType referenceType;
  // The destination range the encoder gave the encode, compared against the bitstream buffer's
  // size rounded down to the device's alignment.
  VkDeviceSize dstOffset, dstRange;
};
// Everything the wrapped entry points record during one test; SetUp replaces it with a fresh value
// before installing the wrappers.
struct Calls {
  std::vector<ControlCall> controls;
  std::vector<EncodeCall> encodes;
  // One character per recorded call, in recording order, so a test can check that the control
  // comes before its frame.
  std::vector<char> order;  // 'c' control, 'e' encode
  // Counts only calls that pass a data pointer: the size query of the two-call fetch passes null
  // and is not counted.
  uint32_t headerFetches = 0;
  VkVideoBeginCodingInfoKHR lastBegin = {};
  // State of the most recent begin-coding scope, copied into every later ControlCall and
  // EncodeCall until the next begin.
  int32_t lastBeginSlots[2] = {};
  uint32_t lastBeginSlotCount = 0;
  bool lastBeginRateControl = false;
  uint32_t lastBeginBitrate = 0, lastBeginFrameRate = 0;
  bool clearSeparateReferenceImages = false;  // the capabilities wrapper hides the device's support
  // The device's own video entry points, saved in SetUp before the wrappers replace them; every
  // wrapper forwards through this table.
  VideoTable real;
};
// A global because the wrappers are plain Vulkan function pointers with no user data to carry the
// record.
Calls gCalls;

// Records the slots and rate control a coding scope begins with, then forwards the call unchanged.
void VKAPI_CALL wrapped_begin(VkCommandBuffer cmd, const VkVideoBeginCodingInfoKHR* info) {
  gCalls.lastBeginSlotCount = info->referenceSlotCount;
  // Only the first two reference-slot entries are kept, which matches the encoder's two DPB slots.
  for (uint32_t i = 0; i < 2; ++i) gCalls.lastBeginSlots[i] = i < info->referenceSlotCount ? info->pReferenceSlots[i].slotIndex : -2;
  const VkBaseInStructure* next = static_cast<const VkBaseInStructure*>(info->pNext);
  // Only the head of the pNext chain is looked at; a rate-control info anywhere else in the chain
  // counts as none.
  gCalls.lastBeginRateControl = next != nullptr && next->sType == VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR;
  gCalls.lastBeginBitrate = 0;
  gCalls.lastBeginFrameRate = 0;
  if (gCalls.lastBeginRateControl) {
    const auto* rc = reinterpret_cast<const VkVideoEncodeRateControlInfoKHR*>(next);
    // Bitrate and frame rate are kept only for a single-layer rate control; the 64-bit bitrate is
    // narrowed to 32 bits, enough for the rates the tests set.
    if (rc->layerCount == 1) {
      gCalls.lastBeginBitrate = uint32_t(rc->pLayers[0].averageBitrate);
      gCalls.lastBeginFrameRate = rc->pLayers[0].frameRateNumerator;
    }
  }
  // Forwarded after recording, so the record is in place before the driver sees the call.
  gCalls.real.vkCmdBeginVideoCodingKHR(cmd, info);
}
// Forwards the capabilities query, then optionally hides separate-reference-image support so the
// encoder chooses one image with a layer per slot.
VkResult VKAPI_CALL wrapped_capabilities(VkPhysicalDevice physical, const VkVideoProfileInfoKHR* profile,
                                         VkVideoCapabilitiesKHR* capabilities) {
  const VkResult result = gCalls.real.vkGetPhysicalDeviceVideoCapabilitiesKHR(physical, profile, capabilities);
  // Cleared after the driver has filled the structure, whatever the call returned.
  if (gCalls.clearSeparateReferenceImages) capabilities->flags &= ~VK_VIDEO_CAPABILITY_SEPARATE_REFERENCE_IMAGES_BIT_KHR;
  return result;
}
// Records the control's flags and rate control together with the enclosing scope's state, appends
// 'c' to the order and forwards.
void VKAPI_CALL wrapped_control(VkCommandBuffer cmd, const VkVideoCodingControlInfoKHR* info) {
  // The begin fields come from the last begin-coding call, that is from the scope this control is
  // recorded inside.
  ControlCall c = {info->flags, 0, 0, 0, gCalls.lastBeginSlotCount, gCalls.lastBeginBitrate, gCalls.lastBeginFrameRate};
  // As in wrapped_begin, only a rate-control info at the head of pNext is read.
  const auto* rc = static_cast<const VkVideoEncodeRateControlInfoKHR*>(info->pNext);
  if (rc != nullptr && rc->sType == VK_STRUCTURE_TYPE_VIDEO_ENCODE_RATE_CONTROL_INFO_KHR && rc->layerCount == 1) {
    c.averageBitrate = uint32_t(rc->pLayers[0].averageBitrate);
    c.maxBitrate = uint32_t(rc->pLayers[0].maxBitrate);
    c.frameRate = rc->pLayers[0].frameRateNumerator;
  }
  gCalls.controls.push_back(c);
  gCalls.order.push_back('c');
  gCalls.real.vkCmdControlVideoCodingKHR(cmd, info);
}
// Copies what the encode says about slots, picture-order fields, reference lists and destination
// range into an EncodeCall, appends 'e' and forwards.
void VKAPI_CALL wrapped_encode(VkCommandBuffer cmd, const VkVideoEncodeInfoKHR* info) {
  EncodeCall e = {};
  e.beginSlotCount = gCalls.lastBeginSlotCount;
  e.beginSetupSlot = gCalls.lastBeginSlots[0];
  e.beginReferenceSlot = gCalls.lastBeginSlots[1];
  e.beginRateControl = gCalls.lastBeginRateControl;
  e.beginBitrate = gCalls.lastBeginBitrate;
  e.beginFrameRate = gCalls.lastBeginFrameRate;
  // The setup slot's picture resource is read directly; every encode these tests record carries a
  // setup slot.
  e.setupLayer = info->pSetupReferenceSlot->pPictureResource->baseArrayLayer;
  e.setupView = info->pSetupReferenceSlot->pPictureResource->imageViewBinding;
  if (info->referenceSlotCount > 0) {
    e.referenceLayer = info->pReferenceSlots[0].pPictureResource->baseArrayLayer;
    e.referenceView = info->pReferenceSlots[0].pPictureResource->imageViewBinding;
  }
  e.setupSlot = info->pSetupReferenceSlot ? info->pSetupReferenceSlot->slotIndex : -2;
  e.referenceSlotCount = info->referenceSlotCount;
  e.referenceSlot = info->referenceSlotCount > 0 ? info->pReferenceSlots[0].slotIndex : -2;
  // The head of pNext is taken as the H.264 picture info without an sType check; the encoder
  // chains it there.
  const auto* h264 = static_cast<const VkVideoEncodeH264PictureInfoKHR*>(info->pNext);
  const StdVideoEncodeH264PictureInfo* picture = h264->pStdPictureInfo;
  e.idr = picture->flags.IdrPicFlag;
  e.isReference = picture->flags.is_reference;
  // The slice type comes from the first NALU slice entry; the encoder codes one slice per frame.
  e.sliceType = h264->pNaluSliceEntries[0].pStdSliceHeader->slice_type;
  e.pictureType = picture->primary_pic_type;
  e.frameNum = picture->frame_num;
  e.poc = picture->PicOrderCnt;
  e.refList0First = picture->pRefLists ? picture->pRefLists->RefPicList0[0] : 0xEE;
  e.refList0Second = picture->pRefLists ? picture->pRefLists->RefPicList0[1] : 0xEE;
  e.refList1First = picture->pRefLists ? picture->pRefLists->RefPicList1[0] : 0xEE;
  // The setup slot's own pNext holds its H.264 reference info: the frame_num and order count the
  // reconstructed picture will have as a reference.
  const auto* setup = static_cast<const VkVideoEncodeH264DpbSlotInfoKHR*>(info->pSetupReferenceSlot->pNext);
  e.setupFrameNum = setup->pStdReferenceInfo->FrameNum;
  e.setupPoc = setup->pStdReferenceInfo->PicOrderCnt;
  // Reference fields are filled only for frames with a reference; for IDR frames they stay zero
  // from the value-initialisation above.
  if (info->referenceSlotCount > 0) {
    const auto* reference = static_cast<const VkVideoEncodeH264DpbSlotInfoKHR*>(info->pReferenceSlots[0].pNext);
    e.referenceFrameNum = reference->pStdReferenceInfo->FrameNum;
    e.referencePoc = reference->pStdReferenceInfo->PicOrderCnt;
    e.referenceType = reference->pStdReferenceInfo->primary_pic_type;
  }
  e.dstOffset = info->dstBufferOffset;
  e.dstRange = info->dstBufferRange;
  gCalls.encodes.push_back(e);
  gCalls.order.push_back('e');
  // Forwarded after the record is pushed, so gCalls.encodes.size() already counts this encode when
  // later barriers are recorded.
  gCalls.real.vkCmdEncodeVideoKHR(cmd, info);
}
// Counts fetches of the parameter-set bytes; the size-only query (null data) passes through
// uncounted.
VkResult VKAPI_CALL wrapped_get_parameters(VkDevice device, const VkVideoEncodeSessionParametersGetInfoKHR* info,
                                           VkVideoEncodeSessionParametersFeedbackInfoKHR* feedback, size_t* size, void* data) {
  if (data != nullptr) ++gCalls.headerFetches;
  return gCalls.real.vkGetEncodedVideoSessionParametersKHR(device, info, feedback, size, data);
}

// Creation steps that can be made to fail, and the objects released.
enum class EFailAt { Nothing, Session, MemoryRequirements, BindMemory, Parameters, Header };
// Which creation step the failing_* wrappers make fail; SetUp and the failure test put it back to
// Nothing.
EFailAt gFailAt = EFailAt::Nothing;
// Destroy calls seen, so a test can tell which objects a failed creation released.
uint32_t gDestroyedSessions = 0, gDestroyedParameters = 0;

// With gFailAt at Session the session is never made, so the failure case expects no session to be
// destroyed.
VkResult VKAPI_CALL failing_create_session(VkDevice device, const VkVideoSessionCreateInfoKHR* info,
                                           const VkAllocationCallbacks* callbacks, VkVideoSessionKHR* session) {
  if (gFailAt == EFailAt::Session) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return gCalls.real.vkCreateVideoSessionKHR(device, info, callbacks, session);
}
VkResult VKAPI_CALL failing_memory_requirements(VkDevice device, VkVideoSessionKHR session, uint32_t* count,
                                                VkVideoSessionMemoryRequirementsKHR* requirements) {
  // Fails only the second call, the one with a requirements array, so the count query succeeds and
  // a session already exists to be released.
  if (gFailAt == EFailAt::MemoryRequirements && requirements != nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  return gCalls.real.vkGetVideoSessionMemoryRequirementsKHR(device, session, count, requirements);
}
VkResult VKAPI_CALL failing_bind_memory(VkDevice device, VkVideoSessionKHR session, uint32_t count,
                                        const VkBindVideoSessionMemoryInfoKHR* binds) {
  // Fails the bind after the session and its memory requirements exist.
  if (gFailAt == EFailAt::BindMemory) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  return gCalls.real.vkBindVideoSessionMemoryKHR(device, session, count, binds);
}
VkResult VKAPI_CALL failing_create_parameters(VkDevice device, const VkVideoSessionParametersCreateInfoKHR* info,
                                              const VkAllocationCallbacks* callbacks, VkVideoSessionParametersKHR* out) {
  // Fails the parameters object; the session created before it must be destroyed, but no
  // parameters object exists yet.
  if (gFailAt == EFailAt::Parameters) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return gCalls.real.vkCreateVideoSessionParametersKHR(device, info, callbacks, out);
}
VkResult VKAPI_CALL failing_get_parameters(VkDevice device, const VkVideoEncodeSessionParametersGetInfoKHR* info,
                                           VkVideoEncodeSessionParametersFeedbackInfoKHR* feedback, size_t* size, void* data) {
  // Checked before forwarding to wrapped_get_parameters, so a failed fetch is not counted in
  // headerFetches.
  if (gFailAt == EFailAt::Header) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return wrapped_get_parameters(device, info, feedback, size, data);
}
// Counts each destroyed session before forwarding; the failure test compares the count with what
// each failing step leaves made.
void VKAPI_CALL counting_destroy_session(VkDevice device, VkVideoSessionKHR session, const VkAllocationCallbacks* callbacks) {
  ++gDestroyedSessions;
  gCalls.real.vkDestroyVideoSessionKHR(device, session, callbacks);
}
void VKAPI_CALL counting_destroy_parameters(VkDevice device, VkVideoSessionParametersKHR parameters,
                                            const VkAllocationCallbacks* callbacks) {
  ++gDestroyedParameters;
  gCalls.real.vkDestroyVideoSessionParametersKHR(device, parameters, callbacks);
}

// --- Bitstream inspection. ---
bool has_type(const std::vector<int>& types, int type) {
  for (int t : types)
    if (t == type) return true;
  return false;
}
// H.264 nal_unit_type codes: coded slice of an IDR picture, coded slice of a non-IDR picture,
// sequence parameter set, picture parameter set.
constexpr int kNalIdrSlice = 5, kNalSlice = 1, kNalSps = 7, kNalPps = 8;

// A moving, smooth NV12 pattern (full-size luma plane, then interleaved Cb/Cr at half size).
std::vector<uint8_t> moving_frame(uint32_t w, uint32_t h, uint32_t frame) {
  // NV12 size is w*h luma bytes plus half that for chroma; 64 x 48 gives 3072 + 1536 = 4608 bytes.
  std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
  // Two pi, so the luma pattern repeats every 64 pixels across and 48 down.
  const double kTau = 6.283185307179586;
  // Luma stays within 126 +/- 80, inside the byte range, and shifts by two pixels across and one
  // down per frame, so P frames have motion to code.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      nv12[size_t(y) * w + x] =
          uint8_t(126.0 + 80.0 * std::sin((x + 2.0 * frame) * kTau / 64.0) * std::cos((y + frame) * kTau / 48.0));
  // The chroma plane starts right after the w*h luma bytes.
  uint8_t* chroma = nv12.data() + size_t(w) * h;
  // h/2 rows of w/2 sample pairs: Cb at the even byte, Cr at the odd one; Cb varies across, Cr
  // down.
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      chroma[(size_t(y) * (w / 2) + x) * 2 + 0] = uint8_t(128.0 + 40.0 * std::sin((x + frame) * kTau / 32.0));
      chroma[(size_t(y) * (w / 2) + x) * 2 + 1] = uint8_t(128.0 + 40.0 * std::cos((y + 0.5 * frame) * kTau / 24.0));
    }
  return nv12;
}

// Runs a shell command; its exit status.
int run_command(const std::string& command) { return std::system(command.c_str()); }

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds the video-encode queue and command buffer to the GPU fixture, installs the recording and
// failing wrappers, and offers helpers that encode frames and decode streams.
class VideoEncodeTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // Nothing more to set up when the base fixture failed or skipped.
    if (HasFatalFailure() || IsSkipped()) return;
    // A missing video-encode feature is a skip only when the layer was not built; with the layer
    // found, it is a failure.
    if (!has(EDeviceFeatures::VideoEncode)) {
      const LayerManifest manifest = find_video_layer_manifest();
      if (manifest.name.empty()) GTEST_SKIP() << "the video-encode layer is not built";
      FAIL() << "the device offers no video encode although the layer " << manifest.name << " is enabled";
    }
    // Encode queue 0 and a command buffer of the same family; both must exist before any test
    // records.
    encodeQueue = request_command_queue(device, EQueueType::VideoEncode, 0);
    encodeCmd = create_command_buffer(device, EQueueType::VideoEncode);
    ASSERT_NE(encodeQueue, nullptr);
    ASSERT_NE(encodeCmd, nullptr);
    // The record is reset before the real table is saved, so gCalls.real holds the device's own
    // entry points and the wrappers never forward to themselves.
    gCalls = Calls();
    VideoTable& t = device->mVideo;
    gCalls.real = t;
    t.vkCmdBeginVideoCodingKHR = &wrapped_begin;
    t.vkGetPhysicalDeviceVideoCapabilitiesKHR = &wrapped_capabilities;
    t.vkCmdControlVideoCodingKHR = &wrapped_control;
    t.vkCmdEncodeVideoKHR = &wrapped_encode;
    t.vkGetEncodedVideoSessionParametersKHR = &failing_get_parameters;
    t.vkCreateVideoSessionKHR = &failing_create_session;
    t.vkGetVideoSessionMemoryRequirementsKHR = &failing_memory_requirements;
    t.vkBindVideoSessionMemoryKHR = &failing_bind_memory;
    t.vkCreateVideoSessionParametersKHR = &failing_create_parameters;
    t.vkDestroyVideoSessionKHR = &counting_destroy_session;
    t.vkDestroyVideoSessionParametersKHR = &counting_destroy_parameters;
    // Failure injection off and counters cleared for every test.
    gFailAt = EFailAt::Nothing;
    gDestroyedSessions = 0;
    gDestroyedParameters = 0;
  }

  // Releases the fixture's encoder and per-frame resources while the device still exists, then
  // lets the base fixture end.
  void TearDown() override {
    if (device != nullptr) {
      destroy_video_encoder(encoder);
      for (GraphicsBuffer* b : {bitstream, readback, upload}) destroy_buffer(b);
      destroy_texture(source);
      destroy_command_buffer(encodeCmd);
    }
    GpuTest::TearDown();
  }

  // Ends the fixture's encoder and starts a 64 x 48 one again with the given group of pictures, on a device that
  // does (or, with `clearSupport`, does not) offer separate reference images.
  void restart_64x48(bool clearSupport, uint32_t gop) {
    // Set before the new encoder is created, so the capabilities query made during creation
    // already sees the chosen support.
    gCalls.clearSeparateReferenceImages = clearSupport;
    destroy_video_encoder(encoder);
    for (GraphicsBuffer* b : {bitstream, readback, upload}) destroy_buffer(b);
    destroy_texture(source);
    // Only the encodes are cleared, so encode indices count from the new encoder's first frame;
    // controls and order keep earlier entries.
    gCalls.encodes.clear();
    start(64, 48, gop);
  }

  // The encoder and the per-frame resources of a w x h stream; bitstreamBytes 0 for the usual w*h*3/2.
  void start(uint32_t w, uint32_t h, uint32_t gop, uint32_t bitrate = 40000000, uint32_t fps = 60,
             uint64_t bitstreamBytes = 0) {
    width = w;
    height = h;
    encoder = create_video_encoder(device, w, h, bitrate, fps, gop);
    ASSERT_NE(encoder, nullptr);
    const float4 clear = {0, 0, 0, 0};
    source = create_texture(device, ETextureDimension::Tex2D, w, h, 1, 1, 0, ETextureFormat::NV12, &clear, "EncodeInTex");
    // Frame size in NV12 bytes, e.g. 200 x 120 gives 36000; the default bitstream buffer holds one
    // uncompressed frame.
    const uint64_t frameBytes = uint64_t(w) * h * 3 / 2;
    if (bitstreamBytes == 0) bitstreamBytes = frameBytes;
    // The encode destination: device-local with the video-bitstream flag; readback matches it so a
    // whole bitstream can be copied out.
    bitstream = create_buffer(device, bitstreamBytes, 4, EBufferType::DeviceLocal, uint32_t(EBufferFlags::VideoBitstream), "bitstream");
    readback = create_buffer(device, bitstreamBytes, 4, EBufferType::Readback, 0, "readback");
    upload = create_buffer(device, frameBytes, 4, EBufferType::Upload, 0, "nv12 upload");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(bitstream, nullptr);
    ASSERT_NE(readback, nullptr);
    ASSERT_NE(upload, nullptr);
  }

  // Uploads the frame, encodes it and answers what a caller writes out: the header on IDR frames, then the
  // frame's bitstream.
  std::vector<uint8_t> encode(const std::vector<uint8_t>& nv12) {
    // The frame goes into the upload buffer first; the graphics submission below copies it into
    // the source texture.
    set_buffer_data(upload, nv12.data(), nv12.size(), 0);
    // The source is overwritten on the graphics queue and handed to the encode queue family.
    run([&] {
      cmdb_discard_texture(cmd, source);
      cmdb_copy_buffer_to_texture(cmd, upload, 0, source, 0, 0);
      cmdb_release_texture(cmd, source, EQueueType::Graphics, EQueueType::VideoEncode);
    });
    // Asked before recording, because this frame's header decision must use the GOP position it is
    // coded at.
    const bool idr = next_frame_is_idr(encoder);
    begin_command_buffer(encodeCmd);
    // Matches the release recorded on the graphics queue, completing the source's transfer to the
    // encode family.
    cmdb_acquire_texture(encodeCmd, source, EQueueType::Graphics, EQueueType::VideoEncode);
    cmdb_encode_video_frame(encodeCmd, encoder, source, bitstream);
    // Orders the encode's write of the bitstream before the release to the graphics family, where
    // the copy below acquires it.
    cmdb_buffer_barrier(encodeCmd, bitstream);
    cmdb_release_buffer(encodeCmd, bitstream, EQueueType::VideoEncode, EQueueType::Graphics);
    end_command_buffer(encodeCmd);
    // Waiting here is required: the size may be read only after the submission has finished.
    EXPECT_TRUE(submit_and_wait(encodeQueue, encodeCmd));
    // Reading the size also commits the frame's changes to the encoder; 0 means the frame produced
    // no usable bitstream.
    const uint32_t size = get_video_encode_size(encoder);
    std::vector<uint8_t> out;
    // Slices carry no parameter sets, so the SPS/PPS header is written ahead of every IDR frame.
    if (idr) {
      uint32_t headerSize = 0;
      const uint8_t* header = static_cast<const uint8_t*>(get_video_encoder_header(encoder, &headerSize));
      out.assign(header, header + headerSize);
    }
    // With size 0 the copy is skipped and the result holds only the header, if any.
    if (size > 0) {
      run([&] {
        cmdb_acquire_buffer(cmd, bitstream, EQueueType::VideoEncode, EQueueType::Graphics);
        // Only the encoded bytes are copied, not the whole buffer.
        cmdb_copy_buffer(cmd, bitstream, 0, readback, 0, size);
      });
      const std::vector<uint8_t> bytes = read(readback, size);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // Kept so tests can check the reported size after encode_frame returns only the stream bytes.
    lastSize = size;
    return out;
  }

  // The moving pattern at frame number `frame`, in the fixture's current size.
  std::vector<uint8_t> encode_frame(uint32_t frame) { return encode(moving_frame(width, height, frame)); }

  // Writes the stream into `dir` and decodes it with ffmpeg to planar 4:2:0 frames of the stream's size; the
  // decoder must report nothing. Empty when the decoder failed.
  std::string decode(const std::vector<uint8_t>& stream, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "stream.h264";
    {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    const std::filesystem::path yuv = dir / "decoded.yuv";
    const std::filesystem::path errors = dir / "errors.txt";
    // Paths are single-quoted for the shell; -v error makes ffmpeg write only errors, which go to
    // errors.txt and must be empty.
    const int status = run_command("ffmpeg -nostdin -v error -y -i '" + file.string() +
                                   "' -f rawvideo -pix_fmt yuv420p '" + yuv.string() + "' 2> '" + errors.string() + "'");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(errors), "");
    // The decoded frames back to back in yuv420p: for each frame the Y, U and V planes in turn.
    return status == 0 ? read_text(yuv) : std::string();
  }

  CommandQueue* encodeQueue = nullptr;
  CommandBuffer* encodeCmd = nullptr;
  VideoEncoder* encoder = nullptr;
  Texture* source = nullptr;
  GraphicsBuffer* bitstream = nullptr;
  GraphicsBuffer* readback = nullptr;
  GraphicsBuffer* upload = nullptr;
  uint32_t width = 0, height = 0;
  // Size reported by get_video_encode_size for the last frame encoded through encode().
  uint32_t lastSize = 0;
};

TEST_F(VideoEncodeTest, TheValidationLayerWatchesAValidationRun) {
  // Runs only when the test environment says validation is on; it checks the layer reports a
  // deliberate misuse.
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

TEST_F(VideoEncodeTest, TheDeviceOffersAnEncodeFamilyAndTheH264Profile) {
  EXPECT_GT(get_queue_count(device, EQueueType::VideoEncode), 0u);
  // The encode family index must be set, i.e. not the all-ones value the device starts from.
  EXPECT_NE(device->mVideoEncodeFamily, 0xFFFFFFFFu);
  EXPECT_EQ(device->mVideo.mSourceFormat, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM);
  EXPECT_STREQ(device->mVideo.mStdHeaderName, VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME);
  EXPECT_NE(device->mVideo.mStdHeaderVersion, 0u);
  // A queue index the family lacks (the converter asks for graphics queue 3) gives the family's last queue.
  const uint32_t graphics = get_queue_count(device, EQueueType::Graphics);
  // Index 3 clamps to the family's last queue: with four or more graphics queues that is queue 3,
  // with two it is queue 1.
  EXPECT_EQ(request_command_queue(device, EQueueType::Graphics, 3), &device->mGraphicsQueues[(graphics > 3 ? 4 : graphics) - 1]);
  const uint32_t video = get_queue_count(device, EQueueType::VideoEncode);
  // Index 7 is expected to give the last encode queue, like the graphics clamp above.
  EXPECT_EQ(request_command_queue(device, EQueueType::VideoEncode, 7), &device->mVideoEncodeQueues[video - 1]);
}

TEST_F(VideoEncodeTest, CreationMakesTwoReferencePicturesAndFetchesTheParameterSets) {
  start(64, 48, 30);
  // DPB0, DPB1 and the test's source; or one DPB image with a layer per slot where the device wants that.
  EXPECT_EQ(device->mLiveTextures.load(), encoder->mSeparateReferenceImages ? 3u : 2u);
  EXPECT_EQ(encoder->mDpb[0]->mFormat, uint32_t(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM));
  EXPECT_EQ(encoder->mDpb[1]->mWidth, 64u);
  EXPECT_EQ(encoder->mDpb[1]->mHeight, 48u);
  EXPECT_TRUE(next_frame_is_idr(encoder));
  EXPECT_TRUE(encoder->mNeedsReset);
  EXPECT_TRUE(encoder->mRateControlDirty);
  uint32_t size = 0;
  const uint8_t* header = static_cast<const uint8_t*>(get_video_encoder_header(encoder, &size));
  ASSERT_NE(header, nullptr);
  ASSERT_GT(size, 8u);
  const std::vector<int> types = nal_types(std::vector<uint8_t>(header, header + size));
  EXPECT_EQ(types, (std::vector<int>{kNalSps, kNalPps}));
  // Only the creation fetch so far; each later control that runs triggers another.
  EXPECT_EQ(gCalls.headerFetches, 1u);  // fetched once, at creation
  EXPECT_TRUE(gCalls.controls.empty());  // the reset and the rate control wait for the first encode
}

TEST_F(VideoEncodeTest, UnusableSettingsAreRefusedWithNothingLeftBehind) {
  struct Case { uint32_t width, height, gop; const char* message; };
  // A GOP of 0, an odd width, an odd height and an empty frame, each refused before any Vulkan
  // object is made.
  const Case cases[] = {
      {64, 48, 0, "Vulkan API: gopSize must be at least 1."},
      {65, 48, 30, "Vulkan API: The video encoder's frame width and height must be even and not 0."},
      {64, 47, 30, "Vulkan API: The video encoder's frame width and height must be even and not 0."},
      {0, 0, 30, "Vulkan API: The video encoder's frame width and height must be even and not 0."},
  };
  for (const Case& c : cases) {
    CapturingLogger logger;
    EXPECT_EQ(create_video_encoder(device, c.width, c.height, 1000000, 30, c.gop), nullptr);
    EXPECT_TRUE(logger.saw(c.message)) << c.width << "x" << c.height << " gop " << c.gop;
    // Checked after each case, so no refused creation leaves a texture alive.
    EXPECT_EQ(device->mLiveTextures.load(), 0u);
  }
  // max + 2 keeps the width even, so only the extent check can refuse it; the check is skipped
  // when the device reports no limit (0).
  const uint32_t tooWide = device->mVideo.mMaxCodedWidth + 2;
  if (device->mVideo.mMaxCodedWidth != 0) {
    CapturingLogger logger;
    EXPECT_EQ(create_video_encoder(device, tooWide, 64, 1000000, 30, 30), nullptr);
    EXPECT_TRUE(logger.saw("Vulkan API: The video encoder's frame size exceeds the device's largest coded extent."));
  }
}

TEST_F(VideoEncodeTest, AFailedCreationStepReleasesWhatWasMade) {
  struct Case { EFailAt failAt; const char* message; uint32_t sessionsReleased, parametersReleased; };
  // Each later step releases the session made before it; only the header failure also releases a
  // parameters object, the one step that comes after it.
  const Case cases[] = {
      {EFailAt::Session, "Vulkan API: Failed to create video session.", 0, 0},
      {EFailAt::MemoryRequirements, "Vulkan API: Failed to query the video session's memory requirements.", 1, 0},
      {EFailAt::BindMemory, "Vulkan API: Failed to bind video session memory.", 1, 0},
      {EFailAt::Parameters, "Vulkan API: Failed to create video session parameters.", 1, 0},
      {EFailAt::Header, "Vulkan API: Failed to get the encoded video session parameters.", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    gFailAt = c.failAt;
    gDestroyedSessions = 0;
    gDestroyedParameters = 0;
    CapturingLogger logger;
    EXPECT_EQ(create_video_encoder(device, 64, 48, 1000000, 30, 30), nullptr);
    EXPECT_TRUE(logger.saw(c.message));
    EXPECT_EQ(gDestroyedSessions, c.sessionsReleased);
    EXPECT_EQ(gDestroyedParameters, c.parametersReleased);
    // The DPB textures are gone after every failure, whichever step failed.
    EXPECT_EQ(device->mLiveTextures.load(), 0u);  // both reference pictures released
  }
  gFailAt = EFailAt::Nothing;
  // Creating and encoding once afterwards shows the failures left no state that spoils a later
  // encoder.
  start(64, 48, 30);  // a later creation begins clean
  encode_frame(0);
  EXPECT_GT(lastSize, 0u);
}

TEST_F(VideoEncodeTest, EachFrameTakesItsGopPositionSlotsAndReferences) {
  // A GOP of 4 over 9 frames: frames 0, 4 and 8 are IDR, the others P frames referencing the frame
  // before.
  start(64, 48, 4);
  const uint32_t kFrames = 9;
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(next_frame_is_idr(encoder), i % 4 == 0) << i;
    encode_frame(i);
    EXPECT_GT(lastSize, 0u) << i;
  }
  // The first encode resets the session and applies the rate control in a scope of its own, before the frame.
  ASSERT_EQ(gCalls.controls.size(), 1u);
  EXPECT_EQ(gCalls.controls[0].flags, VkVideoCodingControlFlagsKHR(VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR |
                                                                   VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR));
  EXPECT_EQ(gCalls.controls[0].beginSlotCount, 0u);
  EXPECT_EQ(gCalls.controls[0].averageBitrate, 40000000u);
  EXPECT_EQ(gCalls.controls[0].frameRate, 60u);
  EXPECT_EQ(gCalls.order.front(), 'c');
  // The session parameters are fetched once more after the reset and rate control have run, adding
  // to the creation fetch.
  EXPECT_EQ(gCalls.headerFetches, 2u);  // at creation and again after the control
  ASSERT_EQ(gCalls.encodes.size(), kFrames);
  // Begin-coding setup slot: -1 while the slot holds no picture yet (frames 0 and 1).
  const int32_t kBeginSetup[kFrames] = {-1, -1, 0, 1, 0, 1, 0, 1, 0};
  for (uint32_t i = 0; i < kFrames; ++i) {
    const EncodeCall& e = gCalls.encodes[i];
    // GOP position and slot: frame 6 has cur 2 and slot 0, and references slot 1, where frame 5
    // (cur 1) was reconstructed.
    const uint32_t cur = i % 4;
    const int32_t s = int32_t(cur % 2);
    const bool idr = cur == 0;
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(e.idr, idr);
    EXPECT_EQ(e.sliceType, idr ? STD_VIDEO_H264_SLICE_TYPE_I : STD_VIDEO_H264_SLICE_TYPE_P);
    EXPECT_EQ(e.pictureType, idr ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P);
    EXPECT_TRUE(e.isReference);
    EXPECT_EQ(e.frameNum, cur);
    // The order count is twice frame_num, e.g. cur 3 gives 6; within a GOP of 32768 this stays
    // within 16 bits.
    EXPECT_EQ(e.poc, int32_t(2 * cur));
    EXPECT_EQ(e.setupFrameNum, cur);
    EXPECT_EQ(e.setupPoc, int32_t(2 * cur));
    EXPECT_TRUE(e.beginRateControl);
    EXPECT_EQ(e.beginSetupSlot, kBeginSetup[i]);
    EXPECT_EQ(e.setupSlot, s);
    // IDR scopes name only the setup slot; P scopes name the setup slot and the one reference
    // slot.
    EXPECT_EQ(e.beginSlotCount, idr ? 1u : 2u);
    EXPECT_EQ(e.referenceSlotCount, idr ? 0u : 1u);
    EXPECT_EQ(e.dstOffset, 0u);
    // The destination range is the buffer size rounded down to the device's bitstream alignment,
    // e.g. 4608 bytes with an alignment of 1024 gives 4096.
    EXPECT_EQ(e.dstRange, bitstream->mSize - bitstream->mSize % device->mVideo.mBitstreamSizeAlignment);
    if (!idr) {
      EXPECT_EQ(e.beginReferenceSlot, 1 - s);
      EXPECT_EQ(e.referenceSlot, 1 - s);
      EXPECT_EQ(e.refList0First, uint8_t(1 - s));
      // 0xFF in the second list-0 entry and in list 1 marks an unused entry: P frames use exactly
      // one reference.
      EXPECT_EQ(e.refList0Second, 0xFF);
      EXPECT_EQ(e.refList1First, 0xFF);
      EXPECT_EQ(e.referenceFrameNum, cur - 1);
      EXPECT_EQ(e.referencePoc, int32_t(2 * cur - 2));
      // The frame at GOP position 1 references the IDR picture; later P frames reference a P
      // picture.
      EXPECT_EQ(e.referenceType, cur == 1 ? STD_VIDEO_H264_PICTURE_TYPE_IDR : STD_VIDEO_H264_PICTURE_TYPE_P);
    }
  }
  // Nine frames in GOPs of four leave the next frame at position 9 % 4 = 1.
  EXPECT_EQ(encoder->mFrameIndex, kFrames % 4);
}

// Layout transitions recorded on the encode command buffer (queue-family transfers left out), with the number
// of encodes recorded before each.
struct EncodeTransition {
  VkImage image;
  VkImageLayout oldLayout, newLayout;
  VkPipelineStageFlags2 srcStage, dstStage;
  VkAccessFlags2 srcAccess, dstAccess;
  size_t encodesBefore;
};
std::vector<EncodeTransition> gEncodeTransitions;
VkCommandBuffer gEncodeCommandBuffer = VK_NULL_HANDLE;
PFN_vkCmdPipelineBarrier2 gRealBarrier2 = nullptr;
// Keeps only barriers on the encode command buffer that change layout, which leaves queue-family
// transfers out, then forwards.
void VKAPI_CALL recording_barrier2(VkCommandBuffer cmd, const VkDependencyInfo* info) {
  for (uint32_t i = 0; i < info->imageMemoryBarrierCount; ++i) {
    const VkImageMemoryBarrier2& b = info->pImageMemoryBarriers[i];
    if (cmd == gEncodeCommandBuffer && b.oldLayout != b.newLayout)
      gEncodeTransitions.push_back({b.image, b.oldLayout, b.newLayout, b.srcStageMask, b.dstStageMask, b.srcAccessMask,
                                    b.dstAccessMask, gCalls.encodes.size()});
  }
  gRealBarrier2(cmd, info);
}

// The transitions before an encode hold back the video-encode stage with the encode's accesses: the DPB images
// of the first frame's reset are read and written by the encode (the reconstructed picture is a write, which a
// transition for reads alone leaves unordered), after the earlier encodes' writes; the source of every frame is
// read, after any writer. With one DPB image, its one transition covers both slots.
TEST_F(VideoEncodeTest, TheEncodesPicturesAreTransitionedForTheEncodesReadsAndWrites) {
  struct Case { const char* name; bool clearSupport; };
  const Case cases[] = {{"as the device says", false}, {"without separate reference images", true}};
  constexpr VkAccessFlags2 kReadWrite = VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR | VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart_64x48(c.clearSupport, 30);
    gEncodeTransitions.clear();
    // The barrier wrapper is installed after the restart, and filters by the fixture's encode
    // command buffer.
    gEncodeCommandBuffer = encodeCmd->mCommandBuffer;
    gRealBarrier2 = device->mCore.vkCmdPipelineBarrier2;
    device->mCore.vkCmdPipelineBarrier2 = &recording_barrier2;
    for (uint32_t frame = 0; frame < 2; ++frame) {
      encode_frame(frame);
      EXPECT_GT(lastSize, 0u) << frame;
    }
    // Restored before any assertion below can end the test, so later tests see the device's own
    // barrier entry point.
    device->mCore.vkCmdPipelineBarrier2 = gRealBarrier2;
    // Frame 0: the reset's DPB images, then the source; frame 1: the source.
    std::vector<EncodeTransition> expected;
    // Frame 0's reset transitions each DPB image from undefined, before the first encode; with one
    // layered image there is only one such transition.
    for (uint32_t slot = 0; slot < (encoder->mSeparateReferenceImages ? 2u : 1u); ++slot)
      expected.push_back({encoder->mDpb[slot]->mImage, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_VIDEO_ENCODE_DPB_KHR,
                          VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR, VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR,
                          VK_ACCESS_2_VIDEO_ENCODE_WRITE_BIT_KHR, kReadWrite, 0});
    // The source is transitioned once per frame: before encode 0 for frame 0 and after one encode
    // for frame 1.
    for (size_t frame = 0; frame < 2; ++frame)
      expected.push_back({source->mImage, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_VIDEO_ENCODE_SRC_KHR,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_2_VIDEO_ENCODE_BIT_KHR,
                          VK_ACCESS_2_MEMORY_WRITE_BIT, VK_ACCESS_2_VIDEO_ENCODE_READ_BIT_KHR, frame});
    ASSERT_EQ(gEncodeTransitions.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const EncodeTransition& t = gEncodeTransitions[i];
      const EncodeTransition& e = expected[i];
      SCOPED_TRACE("transition " + std::to_string(i));
      EXPECT_EQ(t.image, e.image);
      if (e.image != source->mImage) EXPECT_EQ(t.oldLayout, e.oldLayout);  // the source's is what its copy left
      EXPECT_EQ(t.newLayout, e.newLayout);
      EXPECT_EQ(t.srcStage, e.srcStage);
      EXPECT_EQ(t.dstStage, e.dstStage);
      EXPECT_EQ(t.srcAccess, e.srcAccess);
      EXPECT_EQ(t.dstAccess, e.dstAccess);
      EXPECT_EQ(t.encodesBefore, e.encodesBefore);
    }
  }
}

TEST_F(VideoEncodeTest, AGopOfOneMakesEveryFrameAnIdrThatIsNoReference) {
  // With a GOP of one every frame is at position 0, so each is an IDR frame that stays frame_num
  // 0.
  start(64, 48, 1);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(next_frame_is_idr(encoder));
    const std::vector<int> types = nal_types(encode_frame(i));
    // The header is written ahead of each frame because every frame is IDR.
    EXPECT_TRUE(has_type(types, kNalIdrSlice)) << i;
    EXPECT_TRUE(has_type(types, kNalSps)) << i;
  }
  ASSERT_EQ(gCalls.encodes.size(), 3u);
  for (const EncodeCall& e : gCalls.encodes) {
    EXPECT_TRUE(e.idr);
    EXPECT_FALSE(e.isReference);
    EXPECT_EQ(e.frameNum, 0u);
    EXPECT_EQ(e.setupSlot, 0);
    EXPECT_EQ(e.beginSetupSlot, -1);  // a picture that is no reference never occupies its slot
    EXPECT_EQ(e.beginSlotCount, 1u);
  }
  EXPECT_TRUE(next_frame_is_idr(encoder));
}

TEST_F(VideoEncodeTest, NewRatesApplyAtTheNextFrameWithoutAnIdr) {
  start(64, 48, 30);
  encode_frame(0);
  encode_frame(1);
  const uint32_t fetches = gCalls.headerFetches;
  set_video_encoder_bitrate(encoder, 2000000);
  set_video_encoder_frame_rate(encoder, 30);
  // A rate change alone does not force an IDR frame.
  EXPECT_FALSE(next_frame_is_idr(encoder));
  const std::vector<int> types = nal_types(encode_frame(2));
  EXPECT_FALSE(has_type(types, kNalIdrSlice));
  EXPECT_FALSE(has_type(types, kNalSps));
  EXPECT_TRUE(has_type(types, kNalSlice));
  ASSERT_EQ(gCalls.controls.size(), 2u);
  EXPECT_EQ(gCalls.controls[1].flags, VkVideoCodingControlFlagsKHR(VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR));
  EXPECT_EQ(gCalls.controls[1].averageBitrate, 2000000u);
  EXPECT_EQ(gCalls.controls[1].maxBitrate, 2000000u);
  EXPECT_EQ(gCalls.controls[1].frameRate, 30u);
  // Reset plus rate control before frame 0, frames 0 and 1, then the new rate control before frame
  // 2.
  EXPECT_EQ(gCalls.order, (std::vector<char>{'c', 'e', 'e', 'c', 'e'}));
  EXPECT_EQ(gCalls.headerFetches, fetches + 1);  // the header is fetched again after the control
  EXPECT_EQ(gCalls.encodes[2].frameNum, 2u);
  encode_frame(3);
  // The rate control is dirty only until the frame carrying it has run.
  EXPECT_EQ(gCalls.controls.size(), 2u);  // applied once
}

TEST_F(VideoEncodeTest, AForcedIdrStartsANewGopInTheMiddleOfOne) {
  start(64, 48, 10);
  for (uint32_t i = 0; i < 3; ++i) encode_frame(i);
  // Forcing an IDR frame mid-GOP after three frames; frame 3 restarts at frame_num 0 and poc 0,
  // frame 4 continues at 1.
  force_next_frame_as_idr(encoder);
  EXPECT_TRUE(next_frame_is_idr(encoder));
  const std::vector<int> forced = nal_types(encode_frame(3));
  // The header comes first in the forced IDR's output, before its slice.
  EXPECT_EQ(forced.front(), kNalSps);
  EXPECT_TRUE(has_type(forced, kNalIdrSlice));
  const std::vector<int> after = nal_types(encode_frame(4));
  EXPECT_FALSE(has_type(after, kNalIdrSlice));
  ASSERT_EQ(gCalls.encodes.size(), 5u);
  EXPECT_TRUE(gCalls.encodes[3].idr);
  EXPECT_EQ(gCalls.encodes[3].frameNum, 0u);
  EXPECT_EQ(gCalls.encodes[3].poc, 0);
  EXPECT_EQ(gCalls.encodes[4].frameNum, 1u);
  EXPECT_EQ(gCalls.controls.size(), 1u);  // the session is not reset
}

TEST_F(VideoEncodeTest, SixtyFramesAtGop30DecodeToTheSourceWithFfmpeg) {
  // Coded size rounds up to whole 16-pixel macroblocks: 200 / 16 = 12.5 gives 13, i.e. 208; 120 /
  // 16 = 7.5 gives 8, i.e. 128.
  const uint32_t w = 200, h = 120, kFrames = 60;  // 208 x 128 coded, cropped back to 200 x 120
  start(w, h, 30);
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> sources;
  for (uint32_t i = 0; i < kFrames; ++i) {
    sources.push_back(moving_frame(w, h, i));
    const std::vector<uint8_t> out = encode(sources.back());
    const std::vector<int> types = nal_types(out);
    // A GOP of 30 over 60 frames gives exactly two IDR frames, at 0 and 30.
    const bool idr = i == 0 || i == 30;
    EXPECT_EQ(has_type(types, kNalIdrSlice), idr) << i;
    EXPECT_EQ(has_type(types, kNalSps), idr) << i;
    EXPECT_EQ(has_type(types, kNalPps), idr) << i;
    EXPECT_EQ(has_type(types, kNalSlice), !idr) << i;
    stream.insert(stream.end(), out.begin(), out.end());
  }
  const std::filesystem::path dir = testing::unique_test_temp_path("video");
  const std::filesystem::path file = dir / "stream.h264";
  const std::string decoded = decode(stream, dir);
  const size_t frameBytes = size_t(w) * h * 3 / 2;
  // 60 frames of 36000 bytes, 2160000 bytes in all; a short decode means frames were lost or
  // cropping went wrong.
  ASSERT_EQ(decoded.size(), kFrames * frameBytes);

  // Key frames as the decoder sees them.
  const std::filesystem::path keys = dir / "keys.txt";
  // ffprobe prints one key_frame flag per decoded frame, one per line.
  ASSERT_EQ(run_command("ffprobe -v error -show_frames -show_entries frame=key_frame -of csv=p=0 '" + file.string() +
                        "' > '" + keys.string() + "'"),
            0);
  std::string expectedKeys;
  for (uint32_t i = 0; i < kFrames; ++i) expectedKeys += (i == 0 || i == 30) ? "1\n" : "0\n";
  EXPECT_EQ(read_text(keys), expectedKeys);

  // Every frame within 35 dB of its source on each plane (the source's chroma de-interleaved).
  double worst = 99.0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    const uint8_t* d = reinterpret_cast<const uint8_t*>(decoded.data()) + i * frameBytes;
    const std::vector<uint8_t>& s = sources[i];
    // The source's interleaved chroma is split into Cb and Cr planes to match the decoder's planar
    // output.
    std::vector<uint8_t> cb(size_t(w / 2) * (h / 2)), cr(cb.size());
    for (size_t k = 0; k < cb.size(); ++k) {
      cb[k] = s[size_t(w) * h + 2 * k];
      cr[k] = s[size_t(w) * h + 2 * k + 1];
    }
    // Each plane is compared separately: Y at offset 0, U after w*h bytes, V after U.
    const double y = psnr(d, s.data(), size_t(w) * h);
    const double u = psnr(d + size_t(w) * h, cb.data(), cb.size());
    const double v = psnr(d + size_t(w) * h + cb.size(), cr.data(), cr.size());
    EXPECT_GE(y, 35.0) << "frame " << i;
    EXPECT_GE(u, 35.0) << "frame " << i;
    EXPECT_GE(v, 35.0) << "frame " << i;
    worst = std::min({worst, y, u, v});
  }
  // The worst plane over all frames, recorded for reports as well as printed.
  RecordProperty("worst_psnr_db", std::to_string(worst));
  std::printf("worst plane PSNR over %u frames: %.2f dB\n", kFrames, worst);
  std::filesystem::remove_all(dir);
}

TEST_F(VideoEncodeTest, AFullHdStreamDecodesToFullHdFrames) {
  const uint32_t w = 1920, h = 1080, kFrames = 3;
  start(w, h, 30);
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < kFrames; ++i) {
    const std::vector<uint8_t> out = encode_frame(i);
    stream.insert(stream.end(), out.begin(), out.end());
  }
  const std::filesystem::path dir = testing::unique_test_temp_path("video");
  const std::string decoded = decode(stream, dir);
  // Three frames of 1920 x 1080 x 1.5 = 3110400 bytes each.
  EXPECT_EQ(decoded.size(), kFrames * size_t(w) * h * 3 / 2);
  const std::filesystem::path size = dir / "size.txt";
  ASSERT_EQ(run_command("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" +
                        (dir / "stream.h264").string() + "' > '" + size.string() + "'"),
            0);
  // 1080 lines are 67.5 macroblocks, so 68 are coded and the crop takes the extra 8 lines off.
  EXPECT_EQ(read_text(size), "1920,1080\n");  // 1088 coded lines, 8 cropped
  std::filesystem::remove_all(dir);
}

TEST_F(VideoEncodeTest, ReadingTheSizeWithoutAnEncodeReportsZero) {
  start(64, 48, 30);
  CapturingLogger logger;
  // Reading before any encode answers 0 and logs the failure.
  EXPECT_EQ(get_video_encode_size(encoder), 0u);
  EXPECT_TRUE(logger.saw("Vulkan API: Failing retrieving video encode stats."));
  encode_frame(0);
  EXPECT_GT(lastSize, 0u);
  // The result of an encode is read once; a second read has no recorded frame and answers 0.
  EXPECT_EQ(get_video_encode_size(encoder), 0u);  // read once per encode
}

TEST_F(VideoEncodeTest, ABitstreamBufferTooSmallForTheFrameReportsZeroBytes) {
  // A 64-byte bitstream buffer for a 200 x 120 frame, too small for its encoded data.
  start(200, 120, 30, 40000000, 60, 64);
  CapturingLogger logger;
  const std::vector<uint8_t> out = encode_frame(0);
  EXPECT_EQ(lastSize, 0u);
  EXPECT_TRUE(logger.saw("Vulkan API: Failing retrieving video encode stats."));
  // The frame ran without a usable picture: the reset and rate control it carried are the session's state (the
  // next scope begins with that rate control and resets nothing), the frame itself counts for nothing.
  EXPECT_FALSE(encoder->mNeedsReset);
  EXPECT_TRUE(encoder->mRateControlApplied);
  EXPECT_FALSE(encoder->mRateControlDirty);
  EXPECT_FALSE(encoder->mSlotHasPicture[0]);
  // Slot 0 got no picture, so the next frame must again be IDR.
  EXPECT_TRUE(next_frame_is_idr(encoder));
  encode_frame(1);
  ASSERT_EQ(gCalls.controls.size(), 1u);
  ASSERT_EQ(gCalls.encodes.size(), 2u);
  EXPECT_TRUE(gCalls.encodes[1].idr);
  // The retried IDR frame finds slot 0 still empty and its scope already begins with the applied
  // 40 Mbit/s rate control.
  EXPECT_EQ(gCalls.encodes[1].beginSetupSlot, -1);
  EXPECT_EQ(gCalls.encodes[1].beginBitrate, 40000000u);
}

TEST_F(VideoEncodeTest, WrongSourcesAreReportedAndSmallerOnesNotEncoded) {
  start(64, 48, 30);
  const float4 clear = {0, 0, 0, 0};
  // A larger NV12 texture, a smaller one and a non-NV12 one of the right size; only the larger is
  // still encoded after the report.
  Texture* larger = create_texture(device, ETextureDimension::Tex2D, 128, 64, 1, 1, 0, ETextureFormat::NV12, &clear, "larger");
  Texture* smaller = create_texture(device, ETextureDimension::Tex2D, 32, 32, 1, 1, 0, ETextureFormat::NV12, &clear, "smaller");
  Texture* rgba = create_texture(device, ETextureDimension::Tex2D, 64, 48, 1, 1, 0, ETextureFormat::RGBA8_UNorm, &clear, "rgba");
  ASSERT_NE(larger, nullptr);
  ASSERT_NE(smaller, nullptr);
  ASSERT_NE(rgba, nullptr);
  struct Case { Texture* texture; const char* message; bool encoded; };
  const Case cases[] = {
      {larger, "Vulkan API: The provided image is not the right resolution for the video encoder.", true},
      {smaller, "Vulkan API: The provided image is not the right resolution for the video encoder.", false},
      {rgba, "Vulkan API: The video encoder's source must be an NV12 video texture.", false},
  };
  for (const Case& c : cases) {
    CapturingLogger logger;
    // Encodes counted before the case, so each case checks whether it recorded one.
    const size_t before = gCalls.encodes.size();
    begin_command_buffer(encodeCmd);
    cmdb_encode_video_frame(encodeCmd, encoder, c.texture, bitstream);
    end_command_buffer(encodeCmd);
    EXPECT_TRUE(submit_and_wait(encodeQueue, encodeCmd));
    EXPECT_TRUE(logger.saw(c.message)) << c.message;
    EXPECT_EQ(gCalls.encodes.size(), before + (c.encoded ? 1 : 0)) << c.message;
    if (c.encoded) {
      // The larger source gives a usable frame, and its size is read to commit it.
      EXPECT_GT(get_video_encode_size(encoder), 0u);
    }
  }
  for (Texture* t : {larger, smaller, rgba}) destroy_texture(t);
}

// Every coding scope begins with the rate control the session has at that point: none before the first control
// (a new session is in its default state), then what the last control applied; a control then applies the new
// state inside its scope, and the frame's scope begins with it.
TEST_F(VideoEncodeTest, EveryCodingScopeBeginsWithTheSessionsRateControl) {
  start(64, 48, 30, 40000000, 60);
  encode_frame(0);
  encode_frame(1);
  set_video_encoder_bitrate(encoder, 2000000);
  set_video_encoder_frame_rate(encoder, 30);
  encode_frame(2);
  set_video_encoder_bitrate(encoder, 3000000);
  encode_frame(3);
  ASSERT_EQ(gCalls.controls.size(), 3u);
  ASSERT_EQ(gCalls.encodes.size(), 4u);
  struct Scope { uint32_t beginBitrate, beginFrameRate, appliedBitrate; };
  // Control 0 begins with no rate control and applies 40 Mbit/s; control 1 begins with 40 Mbit/s
  // at 60 fps and applies 2 Mbit/s; control 2 begins with 2 Mbit/s at 30 fps and applies 3 Mbit/s.
  const Scope controls[] = {{0, 0, 40000000}, {40000000, 60, 2000000}, {2000000, 30, 3000000}};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gCalls.controls[i].beginBitrate, controls[i].beginBitrate) << "control " << i;
    EXPECT_EQ(gCalls.controls[i].beginFrameRate, controls[i].beginFrameRate) << "control " << i;
    EXPECT_EQ(gCalls.controls[i].averageBitrate, controls[i].appliedBitrate) << "control " << i;
  }
  const uint32_t frameBitrates[] = {40000000, 40000000, 2000000, 3000000};
  // Frames 0 and 1 run at the first rate; frames 2 and 3 each begin with the rate their own
  // control just applied.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(gCalls.encodes[i].beginBitrate, frameBitrates[i]) << "frame " << i;
  EXPECT_EQ(gCalls.encodes[2].beginFrameRate, 30u);
}

// A frame recorded whose submission was refused moves nothing: the caller abandons it (force_next_frame_as_idr),
// the reset or rate change it carried is recorded again, and the next frame is an IDR frame.
TEST_F(VideoEncodeTest, ARecordedFrameThatNeverRanMovesNothing) {
  struct Case { const char* name; uint32_t goodFrames; bool rateChange; };
  // A refused first frame, which carried the reset and rate control, and a refused P frame
  // carrying only a rate change after two good frames.
  const Case cases[] = {{"the first frame", 0, false}, {"a P frame after a rate change", 2, true}};
  start(64, 48, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new encoder per case, keeping the fixture's source and buffers; the record is cleared so
    // counts start from this encoder.
    destroy_video_encoder(encoder);
    gCalls.controls.clear();
    gCalls.encodes.clear();
    encoder = create_video_encoder(device, 64, 48, 40000000, 60, 30);
    ASSERT_NE(encoder, nullptr);
    for (uint32_t i = 0; i < c.goodFrames; ++i) encode_frame(i);
    if (c.rateChange) set_video_encoder_bitrate(encoder, 2000000);
    const size_t controlsBefore = gCalls.controls.size();
    begin_command_buffer(encodeCmd);
    cmdb_acquire_texture(encodeCmd, source, EQueueType::Graphics, EQueueType::VideoEncode);
    cmdb_encode_video_frame(encodeCmd, encoder, source, bitstream);
    end_command_buffer(encodeCmd);
    {
      CapturingLogger logger;
      // The next queue submission is made to fail; the logger takes the failure's report.
      vk_backend::testing::fail_next_submission();
      EXPECT_FALSE(submit_and_wait(encodeQueue, encodeCmd));
    }
    // The control was recorded with the refused frame, but it never ran.
    ASSERT_EQ(gCalls.controls.size(), controlsBefore + 1);  // recorded, never run
    // Abandoning drops the recorded frame's pending changes and makes the next frame IDR.
    force_next_frame_as_idr(encoder);
    EXPECT_FALSE(encoder->mCommit.mRecorded);
    EXPECT_TRUE(next_frame_is_idr(encoder));
    // The refused reset and rate control are still pending, while a session that already ran keeps
    // its applied 40 Mbit/s.
    EXPECT_EQ(encoder->mNeedsReset, c.goodFrames == 0);
    EXPECT_EQ(encoder->mRateControlDirty, c.goodFrames == 0 || c.rateChange);
    EXPECT_EQ(encoder->mRateControlApplied, c.goodFrames > 0);
    if (c.goodFrames > 0) EXPECT_EQ(encoder->mAppliedRateControl.mLayer.averageBitrate, 40000000u);

    const std::vector<int> types = nal_types(encode_frame(c.goodFrames));
    EXPECT_GT(lastSize, 0u);
    EXPECT_TRUE(has_type(types, kNalIdrSlice));
    ASSERT_EQ(gCalls.controls.size(), controlsBefore + 2);  // the control is recorded again
    const ControlCall& again = gCalls.controls.back();
    EXPECT_EQ(again.flags & VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR,
              c.goodFrames == 0 ? VkVideoCodingControlFlagsKHR(VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR) : 0u);
    // The retried scope begins with the rate control the session really has: none for a new
    // session, else the old 40 Mbit/s.
    EXPECT_EQ(again.beginBitrate, c.goodFrames == 0 ? 0u : 40000000u);  // the session still applies the old state
    const EncodeCall& frame = gCalls.encodes.back();
    EXPECT_TRUE(frame.idr);
    EXPECT_EQ(frame.frameNum, 0u);
    if (c.goodFrames == 0) EXPECT_EQ(frame.beginSetupSlot, -1);
    EXPECT_FALSE(encoder->mRateControlDirty);
    // Once the retried frame has run, the applied rate control is the new 2 Mbit/s where a rate
    // change was pending.
    EXPECT_EQ(encoder->mAppliedRateControl.mLayer.averageBitrate, c.rateChange ? 2000000u : 40000000u);
  }
}

// Without separate reference images the DPB is one image whose layers are the slots: every picture resource
// names its one view and the slot's layer. With them, each slot is an image of its own at layer 0.
TEST_F(VideoEncodeTest, TheReferencePicturesFollowTheDevicesSeparateImageSupport) {
  struct Case { const char* name; bool clearSupport; };
  const Case cases[] = {{"as the device says", false}, {"without separate reference images", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A GOP of 4, so six frames include an IDR at frame 4 and P frames referencing both slots.
    restart_64x48(c.clearSupport, 4);
    const bool separate = encoder->mSeparateReferenceImages;
    if (c.clearSupport) EXPECT_FALSE(separate);
    // With separate images there are two DPB textures plus the source; with one layered image, one
    // plus the source.
    EXPECT_EQ(device->mLiveTextures.load(), separate ? 3u : 2u);
    if (separate) {
      EXPECT_NE(encoder->mDpb[0], encoder->mDpb[1]);
    } else {
      EXPECT_EQ(encoder->mDpb[0], encoder->mDpb[1]);
      EXPECT_EQ(encoder->mDpb[0]->mDimension, ETextureDimension::Tex2DArray);
      EXPECT_EQ(vk_backend::image_layer_count(encoder->mDpb[0]), kVideoDpbSlots);
    }
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 6; ++i) {
      const std::vector<uint8_t> out = encode_frame(i);
      EXPECT_GT(lastSize, 0u) << i;
      stream.insert(stream.end(), out.begin(), out.end());
    }
    ASSERT_EQ(gCalls.encodes.size(), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
      const EncodeCall& e = gCalls.encodes[i];
      // Slot of frame i is (i % 4) % 2, e.g. frame 4 uses slot 0 and frame 5 slot 1.
      const uint32_t s = (i % 4) % 2;
      // With one image mDpb[0] and mDpb[1] are the same texture, so both slots name the same view
      // and differ only by layer.
      EXPECT_EQ(e.setupView, encoder->mDpb[s]->mView) << i;
      EXPECT_EQ(e.setupLayer, separate ? 0u : s) << i;
      if (e.referenceSlotCount > 0) {
        EXPECT_EQ(e.referenceView, encoder->mDpb[1 - s]->mView) << i;
        EXPECT_EQ(e.referenceLayer, separate ? 0u : 1 - s) << i;
      }
    }
    const std::filesystem::path dir = testing::unique_test_temp_path("video");
    // Six frames of 64 x 48 x 1.5 = 4608 bytes, 27648 in all.
    EXPECT_EQ(decode(stream, dir).size(), 6 * size_t(64) * 48 * 3 / 2);
    std::filesystem::remove_all(dir);
  }
  // The capabilities wrapper reports the device's real flags again after the test.
  gCalls.clearSeparateReferenceImages = false;
}

}  // namespace
}  // namespace qor
