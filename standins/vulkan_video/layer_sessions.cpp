// Video sessions and session parameters of the video-encode layer, and the recording of video commands: the
// session's limits and memory binding, the H.264 SPS/PPS it keeps (picture size and level of each SPS), the
// encoded parameter sets (x264's own), and the begin, control, encode and end commands, kept per command
// buffer and run at submission (layer_encode).
#include "standins/vulkan_video/layer_state.h"

namespace qor::video_layer {

// ---------------------------------------------------------------------------------------------------------
// Profile and capability checks
// ---------------------------------------------------------------------------------------------------------

int level_idc_times_ten(StdVideoH264LevelIdc level) {
  // Maps the level enum's ordinal to the level times ten by table position: ordinal 11 gives 41,
  // ordinal 0 gives 10. Any ordinal outside the 19 entries, negative ones included, falls back to
  // 41, the same as SpsInfo's default.
  static const int kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51, 52, 60, 61, 62};
  const int index = static_cast<int>(level);
  return index >= 0 && index < static_cast<int>(sizeof(kLevels) / sizeof(kLevels[0])) ? kLevels[index] : 41;
}

// The displayed picture size an SPS describes (4:2:0, crop units of two pixels).
SpsInfo read_sps(const StdVideoH264SequenceParameterSet& sps) {
  SpsInfo info;
  // Without frame_mbs_only_flag a map unit is two macroblock rows high. Such an SPS still gets a
  // size here, but it is marked unusable below.
  const int64_t mapUnitHeight = sps.flags.frame_mbs_only_flag ? 1 : 2;
  // Sizes are computed in 64 bits so that large minus1 fields and crop offsets cannot overflow
  // before the range checks. Example: pic_width_in_mbs_minus1 = 119 gives 120 * 16 = 1920.
  int64_t width = (static_cast<int64_t>(sps.pic_width_in_mbs_minus1) + 1) * 16;
  int64_t height = (static_cast<int64_t>(sps.pic_height_in_map_units_minus1) + 1) * 16 * mapUnitHeight;
  if (sps.flags.frame_cropping_flag) {
    // Each crop unit is two pixels on both axes, and twice that vertically for field map units.
    // Example: a height of 68 * 16 = 1088 with frame_crop_bottom_offset 4 gives 1088 - 2 * 1 * 4 =
    // 1080.
    width -= 2 * (static_cast<int64_t>(sps.frame_crop_left_offset) + sps.frame_crop_right_offset);
    height -= 2 * mapUnitHeight *
              (static_cast<int64_t>(sps.frame_crop_top_offset) + sps.frame_crop_bottom_offset);
  }
  info.levelIdc = level_idc_times_ten(sps.level_idc);
  // Usable means progressive 4:2:0 with even, positive sizes no larger than kMaxCodedSize.
  // GetEncodedVideoSessionParametersKHR refuses any SPS that fails this.
  info.usable = sps.flags.frame_mbs_only_flag && width > 0 && height > 0 && width % 2 == 0 &&
                height % 2 == 0 && width <= kMaxCodedSize && height <= kMaxCodedSize &&
                (sps.chroma_format_idc == STD_VIDEO_H264_CHROMA_FORMAT_IDC_420);
  // A negative size left over from oversized crops is stored as 0, so the int fields never hold a
  // negative number.
  info.width = static_cast<int>(width > 0 ? width : 0);
  info.height = static_cast<int>(height > 0 ? height : 0);
  return info;
}

// ---------------------------------------------------------------------------------------------------------
// Video sessions and parameters
// ---------------------------------------------------------------------------------------------------------

VKAPI_ATTR VkResult VKAPI_CALL CreateVideoSessionKHR(VkDevice device, const VkVideoSessionCreateInfoKHR* pInfo,
                                                     const VkAllocationCallbacks*, VkVideoSessionKHR* pSession) {
  DeviceData* d = device_data(device);
  // Sessions are made only on devices the layer emulates, so a driver with its own video queue
  // never reaches this record.
  if (d == nullptr || !d->emulate || pInfo == nullptr || pSession == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // The only family accepted is the index equal to the driver's family count, the one just past
  // the driver's own families.
  if (pInfo->queueFamilyIndex != d->info.realFamilyCount) return VK_ERROR_INITIALIZATION_FAILED;
  if (VkResult r = check_profile(pInfo->pVideoProfile); r != VK_SUCCESS) return r;
  // The reference picture format matters only when the session has DPB slots.
  if (pInfo->pictureFormat != kPictureFormat ||
      (pInfo->maxDpbSlots > 0 && pInfo->referencePictureFormat != kPictureFormat)) {
    return VK_ERROR_FORMAT_NOT_SUPPORTED;
  }
  const VkExtent2D e = pInfo->maxCodedExtent;
  if (e.width < kMinCodedSize || e.height < kMinCodedSize || e.width > kMaxCodedSize || e.height > kMaxCodedSize ||
      pInfo->maxDpbSlots > kMaxDpbSlots || pInfo->maxActiveReferencePictures > kMaxActiveReferences) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // The Std header must name the H.264 encode extension. A spec version newer than the layer's
  // headers is refused, while equal or older ones are accepted.
  const VkExtensionProperties* header = pInfo->pStdHeaderVersion;
  if (header == nullptr ||
      std::strncmp(header->extensionName, VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_EXTENSION_NAME,
                   VK_MAX_EXTENSION_NAME_SIZE) != 0 ||
      header->specVersion > VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_SPEC_VERSION) {
    return VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR;
  }
  // The encoder is not opened here; ensure_encoder opens it later from an SPS.
  auto session = std::make_unique<VideoSession>();
  session->maxWidth = e.width;
  session->maxHeight = e.height;
  *pSession = to_handle<VkVideoSessionKHR>(session.get());
  std::lock_guard<std::mutex> lock(gLock);
  d->sessions[*pSession] = std::move(session);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyVideoSessionKHR(VkDevice device, VkVideoSessionKHR session,
                                                  const VkAllocationCallbacks*) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->sessions.find(session);
  if (it == d->sessions.end()) return;
  // Parameters may outlive their session. Clearing their back pointer makes
  // GetEncodedVideoSessionParametersKHR refuse them instead of following a freed record.
  for (auto& [handle, params] : d->parameters) {
    if (params->session == it->second.get()) params->session = nullptr;  // parameters outliving their session
  }
  d->sessions.erase(it);
}

VKAPI_ATTR VkResult VKAPI_CALL GetVideoSessionMemoryRequirementsKHR(
    VkDevice device, VkVideoSessionKHR session, uint32_t* pCount, VkVideoSessionMemoryRequirementsKHR* pReqs) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pCount == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  {
    // The lock covers only the existence check, since the answer below depends on no session
    // state.
    std::lock_guard<std::mutex> lock(gLock);
    if (d->sessions.count(session) == 0) return VK_ERROR_INITIALIZATION_FAILED;
  }
  // This is the usual two-call pattern: a null array asks only for the count, which is always one.
  if (pReqs == nullptr) {
    *pCount = 1;
    return VK_SUCCESS;
  }
  // A zero-sized array gets nothing written, and VK_INCOMPLETE tells the caller to supply room for
  // the one requirement.
  if (*pCount == 0) return VK_INCOMPLETE;
  pReqs[0].memoryBindIndex = 0;
  // The single requirement is kSessionMemorySize bytes with 256-byte alignment, on any memory type
  // the driver reported to the layer.
  pReqs[0].memoryRequirements = {kSessionMemorySize, 256, d->info.memoryTypeBits};
  *pCount = 1;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL BindVideoSessionMemoryKHR(VkDevice device, VkVideoSessionKHR session, uint32_t count,
                                                         const VkBindVideoSessionMemoryInfoKHR* pInfos) {
  DeviceData* d = device_data(device);
  if (d == nullptr || (count > 0 && pInfos == nullptr)) return VK_ERROR_INITIALIZATION_FAILED;
  std::lock_guard<std::mutex> lock(gLock);
  auto it = d->sessions.find(session);
  if (it == d->sessions.end()) return VK_ERROR_INITIALIZATION_FAILED;
  // A count of 0 succeeds and leaves memoryBound unchanged.
  for (uint32_t i = 0; i < count; ++i) {
    const VkBindVideoSessionMemoryInfoKHR& b = pInfos[i];
    auto m = d->memories.find(b.memory);
    // Offset is checked against the size before the subtraction, so the range test cannot wrap.
    // Example: an 8192-byte memory at offset 6144 leaves 2048 bytes, so a 4096-byte binding is
    // refused.
    if (b.memoryBindIndex != 0 || m == d->memories.end() || b.memorySize < kSessionMemorySize ||
        b.memoryOffset > m->second.size || b.memorySize > m->second.size - b.memoryOffset) {
      report("video session memory binding does not match the requirements.");
      return VK_ERROR_INITIALIZATION_FAILED;
    }
    it->second->memoryBound = true;
  }
  return VK_SUCCESS;
}

// Adds the H.264 parameter sets of `add` to `p`; false when they do not fit the capacity.
bool add_parameter_sets(SessionParameters* p, const VkVideoEncodeH264SessionParametersAddInfoKHR* add,
                        bool replace) {
  // A missing add structure means there is nothing to add, which is not a failure.
  if (add == nullptr) return true;
  if ((add->stdSPSCount > 0 && add->pStdSPSs == nullptr) || (add->stdPPSCount > 0 && add->pStdPPSs == nullptr)) {
    return false;
  }
  for (uint32_t i = 0; i < add->stdSPSCount; ++i) {
    const uint8_t id = add->pStdSPSs[i].seq_parameter_set_id;
    // With replace false, an id already present is refused. With replace true it is overwritten.
    if (!replace && p->sps.count(id) != 0) return false;
    // Capacity is checked only when an id is new, so replacing an existing set never counts
    // against maxSps or maxPps. Sets added before a failure stay in `p`, so callers work on
    // records they can discard.
    if (p->sps.count(id) == 0 && p->sps.size() >= p->maxSps) return false;
    p->sps[id] = read_sps(add->pStdSPSs[i]);
  }
  for (uint32_t i = 0; i < add->stdPPSCount; ++i) {
    const uint8_t id = add->pStdPPSs[i].pic_parameter_set_id;
    if (!replace && p->pps.count(id) != 0) return false;
    if (p->pps.count(id) == 0 && p->pps.size() >= p->maxPps) return false;
    // Only the PPS-to-SPS link is kept. The SPS it names does not have to exist yet.
    p->pps[id] = add->pStdPPSs[i].seq_parameter_set_id;
  }
  return true;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateVideoSessionParametersKHR(VkDevice device,
                                                               const VkVideoSessionParametersCreateInfoKHR* pInfo,
                                                               const VkAllocationCallbacks*,
                                                               VkVideoSessionParametersKHR* pParams) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pParams == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  // Without the H.264 create structure there are no capacities to read, so creation is refused.
  const auto* h264 = find_in_chain<VkVideoEncodeH264SessionParametersCreateInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_CREATE_INFO_KHR);
  if (h264 == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  std::lock_guard<std::mutex> lock(gLock);
  auto s = d->sessions.find(pInfo->videoSession);
  if (s == d->sessions.end()) return VK_ERROR_INITIALIZATION_FAILED;
  auto params = std::make_unique<SessionParameters>();
  params->session = s->second.get();
  params->maxSps = h264->maxStdSPSCount;
  params->maxPps = h264->maxStdPPSCount;
  if (pInfo->videoSessionParametersTemplate != VK_NULL_HANDLE) {
    auto t = d->parameters.find(pInfo->videoSessionParametersTemplate);
    // A template must belong to the same session as the new parameters.
    if (t == d->parameters.end() || t->second->session != params->session) return VK_ERROR_INITIALIZATION_FAILED;
    params->sps = t->second->sps;
    params->pps = t->second->pps;
    // Capacities are raised to at least the template's set counts, so the copied sets always fit
    // even when the new maxima are smaller.
    params->maxSps = std::max<uint32_t>(params->maxSps, static_cast<uint32_t>(params->sps.size()));
    params->maxPps = std::max<uint32_t>(params->maxPps, static_cast<uint32_t>(params->pps.size()));
  }
  // Duplicate ids overwrite the template's sets here. On failure `params` is dropped, so nothing
  // is registered and *pParams is not written.
  if (!add_parameter_sets(params.get(), h264->pParametersAddInfo, true)) return VK_ERROR_TOO_MANY_OBJECTS;
  *pParams = to_handle<VkVideoSessionParametersKHR>(params.get());
  d->parameters[*pParams] = std::move(params);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL UpdateVideoSessionParametersKHR(VkDevice device, VkVideoSessionParametersKHR params,
                                                               const VkVideoSessionParametersUpdateInfoKHR* pInfo) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  std::lock_guard<std::mutex> lock(gLock);
  auto p = d->parameters.find(params);
  if (p == d->parameters.end()) return VK_ERROR_INITIALIZATION_FAILED;
  const auto* add = find_in_chain<VkVideoEncodeH264SessionParametersAddInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_ADD_INFO_KHR);
  // The update is applied to a copy and stored only on success, so a refused update leaves the
  // parameters as they were. Duplicate ids are refused here, unlike at creation. A chain without
  // the H.264 add structure is a no-op that succeeds.
  SessionParameters updated = *p->second;
  if (!add_parameter_sets(&updated, add, false)) return VK_ERROR_INITIALIZATION_FAILED;
  *p->second = std::move(updated);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyVideoSessionParametersKHR(VkDevice device, VkVideoSessionParametersKHR params,
                                                            const VkAllocationCallbacks*) {
  DeviceData* d = device_data(device);
  if (d == nullptr) return;
  std::lock_guard<std::mutex> lock(gLock);
  // Erasing an unknown handle does nothing.
  d->parameters.erase(params);
}

// The parameter sets are x264's own, made by the session's encoder for the requested SPS.
VKAPI_ATTR VkResult VKAPI_CALL GetEncodedVideoSessionParametersKHR(
    VkDevice device, const VkVideoEncodeSessionParametersGetInfoKHR* pInfo,
    VkVideoEncodeSessionParametersFeedbackInfoKHR* pFeedback, size_t* pDataSize, void* pData) {
  DeviceData* d = device_data(device);
  if (d == nullptr || pInfo == nullptr || pDataSize == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  const auto* get = find_in_chain<VkVideoEncodeH264SessionParametersGetInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_GET_INFO_KHR);
  // At least one of SPS and PPS has to be requested.
  if (get == nullptr || (!get->writeStdSPS && !get->writeStdPPS)) return VK_ERROR_INITIALIZATION_FAILED;
  std::lock_guard<std::mutex> lock(gLock);
  auto p = d->parameters.find(pInfo->videoSessionParameters);
  if (p == d->parameters.end()) return VK_ERROR_INITIALIZATION_FAILED;
  SessionParameters* params = p->second.get();
  if (params->session == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  uint8_t spsId = static_cast<uint8_t>(get->stdSPSId);
  if (get->writeStdPPS) {
    auto pps = params->pps.find(static_cast<uint8_t>(get->stdPPSId));
    if (pps == params->pps.end()) return VK_ERROR_INITIALIZATION_FAILED;
    // When only a PPS is requested, the SPS comes from the PPS's own link. When both are
    // requested, stdSPSId decides, even if the PPS links elsewhere.
    if (!get->writeStdSPS) spsId = pps->second;
  }
  auto sps = params->sps.find(spsId);
  if (get->stdSPSId > 31 || get->stdPPSId > 255 || sps == params->sps.end() || !sps->second.usable) {
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  // ensure_encoder may open or reopen the session's encoder for this SPS's size and level. The
  // bytes below therefore describe x264's own headers, not the application's Std structures.
  if (!ensure_encoder(params->session, sps->second)) return VK_ERROR_INITIALIZATION_FAILED;
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  // x264_encoder_headers can return NAL types besides SPS and PPS. Only the requested types are
  // kept, in x264's order.
  if (x264_encoder_headers(params->session->encoder, &nals, &nalCount) < 0) return VK_ERROR_INITIALIZATION_FAILED;
  std::vector<uint8_t> bytes;
  for (int i = 0; i < nalCount; ++i) {
    const bool want = (nals[i].i_type == NAL_SPS && get->writeStdSPS) ||
                      (nals[i].i_type == NAL_PPS && get->writeStdPPS);
    if (want) bytes.insert(bytes.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
  }
  if (pFeedback != nullptr) {
    // Overrides are always reported, because the written sets are x264's and not the
    // application's.
    pFeedback->hasOverrides = VK_TRUE;
    if (auto* f = find_in_out_chain<VkVideoEncodeH264SessionParametersFeedbackInfoKHR>(
            pFeedback->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_SESSION_PARAMETERS_FEEDBACK_INFO_KHR)) {
      f->hasStdSPSOverrides = get->writeStdSPS ? VK_TRUE : VK_FALSE;
      f->hasStdPPSOverrides = get->writeStdPPS ? VK_TRUE : VK_FALSE;
    }
  }
  // With a null pData the call only reports the size.
  if (pData == nullptr) {
    *pDataSize = bytes.size();
    return VK_SUCCESS;
  }
  // Output is truncated to the caller's buffer, *pDataSize becomes the count actually copied, and
  // VK_INCOMPLETE marks a truncated result.
  const size_t n = std::min(*pDataSize, bytes.size());
  std::memcpy(pData, bytes.data(), n);
  *pDataSize = n;
  return n < bytes.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// Video commands
// ---------------------------------------------------------------------------------------------------------

VKAPI_ATTR void VKAPI_CALL CmdBeginVideoCodingKHR(VkCommandBuffer cb, const VkVideoBeginCodingInfoKHR* pInfo) {
  // The command buffer's dispatch key is the one its device is registered under.
  DeviceData* d = device_data(cb);
  if (d == nullptr || pInfo == nullptr) return;
  VideoOp op = make_op(VideoOp::Kind::Begin);
  op.session = pInfo->videoSession;
  op.parameters = pInfo->videoSessionParameters;
  op.rateControlState = read_rate_control_state(pInfo->pNext, &op.rateControlGiven);
  // The scope's session memory and reference pictures are checked at record time, before the op is
  // stored.
  check_begin_coding(d, cb, *pInfo);
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdControlVideoCodingKHR(VkCommandBuffer cb, const VkVideoCodingControlInfoKHR* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || pInfo == nullptr) return;
  VideoOp op = make_op(VideoOp::Kind::Control);
  op.controlFlags = pInfo->flags;
  // Rate control is read only when the control asks for it; otherwise rateControlGiven keeps the
  // false that make_op gives it.
  if ((pInfo->flags & VK_VIDEO_CODING_CONTROL_ENCODE_RATE_CONTROL_BIT_KHR) != 0) {
    op.rateControlState = read_rate_control_state(pInfo->pNext, &op.rateControlGiven);
  }
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdEncodeVideoKHR(VkCommandBuffer cb, const VkVideoEncodeInfoKHR* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || pInfo == nullptr) return;
  // The pictures and bitstream are checked at record time, before the op is stored.
  check_encode_pictures(d, cb, *pInfo);
  VideoOp op = make_op(VideoOp::Kind::Encode);
  op.dstBuffer = pInfo->dstBuffer;
  op.dstOffset = pInfo->dstBufferOffset;
  op.dstRange = pInfo->dstBufferRange;
  op.srcView = pInfo->srcPictureResource.imageViewBinding;
  op.srcOffset = pInfo->srcPictureResource.codedOffset;
  op.srcExtent = pInfo->srcPictureResource.codedExtent;
  op.srcLayer = pInfo->srcPictureResource.baseArrayLayer;
  const auto* h264 = find_in_chain<VkVideoEncodeH264PictureInfoKHR>(
      pInfo->pNext, VK_STRUCTURE_TYPE_VIDEO_ENCODE_H264_PICTURE_INFO_KHR);
  // Without H.264 picture info, a Std picture and at least one slice entry, the op keeps
  // pictureValid false, ppsId 0 and frame type P.
  if (h264 != nullptr && h264->pStdPictureInfo != nullptr && h264->naluSliceEntryCount >= 1 &&
      h264->pNaluSliceEntries != nullptr) {
    const StdVideoEncodeH264PictureInfo& pic = *h264->pStdPictureInfo;
    op.ppsId = pic.pic_parameter_set_id;
    // B pictures are recorded but marked invalid.
    op.pictureValid = pic.primary_pic_type != STD_VIDEO_H264_PICTURE_TYPE_B;
    // Either the IDR flag or the IDR picture type forces an IDR. Everything that is neither IDR
    // nor I, B included, is encoded as P.
    if (pic.flags.IdrPicFlag || pic.primary_pic_type == STD_VIDEO_H264_PICTURE_TYPE_IDR) {
      op.frameType = X264_TYPE_IDR;
    } else if (pic.primary_pic_type == STD_VIDEO_H264_PICTURE_TYPE_I) {
      op.frameType = X264_TYPE_I;
    } else {
      op.frameType = X264_TYPE_P;
    }
  }
  record(d, cb, op);
}

VKAPI_ATTR void VKAPI_CALL CmdEndVideoCodingKHR(VkCommandBuffer cb, const VkVideoEndCodingInfoKHR* pInfo) {
  DeviceData* d = device_data(cb);
  if (d == nullptr || pInfo == nullptr) return;
  // The end info's contents are not used; only the scope's end is recorded.
  record(d, cb, make_op(VideoOp::Kind::End));
}

}  // namespace qor::video_layer
