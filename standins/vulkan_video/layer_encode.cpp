// The x264 encode of the video-encode layer: a session's rate control and SPS become libx264 settings (a new
// bitrate applied in place, anything else reopens the encoder), and the recorded video commands of a command
// buffer run on the CPU at submission: each encode reads the NV12 source picture from host-visible driver
// memory and writes the slices into the bitstream buffer, with the status the feedback query reports.
#include "standins/vulkan_video/layer_state.h"

namespace qor::video_layer {

// ---------------------------------------------------------------------------------------------------------
// libx264
// ---------------------------------------------------------------------------------------------------------

uint32_t to_kbit(uint64_t bits) { return static_cast<uint32_t>(std::min<uint64_t>((bits + 999) / 1000, INT32_MAX)); }

// The encoder's rate control for one the application gave (the bitrates clamped to what the encoder takes, the
// QP bounds of I and P pictures); false when a bitrate mode comes without a layer (the encoder keeps its own).
bool encoder_rate_control(const RateControlState& given, RateControl* rc) {
  rc->mode = given.mode;
  if (given.mode == VK_VIDEO_ENCODE_RATE_CONTROL_MODE_CBR_BIT_KHR ||
      given.mode == VK_VIDEO_ENCODE_RATE_CONTROL_MODE_VBR_BIT_KHR) {
    if (given.layers.empty()) return false;
    const RateControlLayerState& layer = given.layers[0];
    rc->averageBitrate = static_cast<uint32_t>(std::clamp<uint64_t>(layer.averageBitrate, 1000, kMaxBitrate));
    rc->maxBitrate = static_cast<uint32_t>(std::clamp<uint64_t>(layer.maxBitrate, rc->averageBitrate, kMaxBitrate));
    if (layer.frameRateNumerator != 0 && layer.frameRateDenominator != 0) {
      rc->fpsNum = layer.frameRateNumerator;
      rc->fpsDen = layer.frameRateDenominator;
    }
    if (given.virtualBufferSizeInMs != 0) {
      rc->virtualBufferMs = given.virtualBufferSizeInMs;
      rc->initialVirtualBufferMs = std::min(given.initialVirtualBufferSizeInMs, given.virtualBufferSizeInMs);
    }
    rc->qpMin = layer.useMinQp ? std::clamp(std::min(layer.minQp[0], layer.minQp[1]), 1, 51) : -1;
    rc->qpMax = layer.useMaxQp ? std::clamp(std::max(layer.maxQp[0], layer.maxQp[1]), 1, 51) : -1;
  }
  return true;
}

// The settings for a session's current rate control and a picture size/level.
qor::video_layer::X264Settings settings_for(const VideoSession& s, const SpsInfo& sps) {
  qor::video_layer::X264Settings x;
  x.width = sps.width;
  x.height = sps.height;
  x.levelIdc = sps.levelIdc;
  const RateControl& rc = s.rateControl;
  x.fpsNum = rc.fpsNum;
  x.fpsDen = rc.fpsDen;
  x.qpMin = rc.qpMin;
  x.qpMax = rc.qpMax;
  x.constantQp = rc.mode == VK_VIDEO_ENCODE_RATE_CONTROL_MODE_DISABLED_BIT_KHR;
  const uint64_t maxBits = std::max(rc.maxBitrate, rc.averageBitrate);
  x.bitrateKbps = std::max<uint32_t>(1, to_kbit(rc.averageBitrate));
  x.maxBitrateKbps = std::max<uint32_t>(1, to_kbit(maxBits));
  x.vbvBufferKbit = std::max<uint32_t>(1, to_kbit(maxBits * rc.virtualBufferMs / 1000));
  x.vbvInit = rc.virtualBufferMs > 0
                  ? std::min(1.0f, static_cast<float>(rc.initialVirtualBufferMs) / rc.virtualBufferMs)
                  : 0.5f;
  return x;
}

// Bitrate control keeps the frame rate the encoder was opened with: a new frame rate scales the bitrate so
// that every frame gets the budget it would get at that rate.
void scale_for_frame_rate(const VideoSession& s, qor::video_layer::X264Settings* x) {
  if (x->constantQp || x->fpsNum == 0 || x->fpsDen == 0) return;
  const double factor = (static_cast<double>(s.createdFpsNum) / s.createdFpsDen) /
                        (static_cast<double>(x->fpsNum) / x->fpsDen);
  auto scale = [factor](uint32_t v) {
    return static_cast<uint32_t>(std::clamp(v * factor, 1.0, static_cast<double>(INT32_MAX)));
  };
  x->bitrateKbps = scale(x->bitrateKbps);
  x->maxBitrateKbps = scale(x->maxBitrateKbps);
  x->vbvBufferKbit = scale(x->vbvBufferKbit);
  x->fpsNum = s.createdFpsNum;
  x->fpsDen = s.createdFpsDen;
}

// A hardware encoder keeps a frame within the bitstream range it is given: bitrate control gets a buffer (VBV)
// no larger than the range, and a peak rate that refills no more than one range per frame, so libx264 sizes
// every frame to fit. A frame that still does not fit is reported as an insufficient range.
void cap_to_bitstream(const VideoSession& s, qor::video_layer::X264Settings* x) {
  if (x->constantQp || s.bitstreamCap == 0 || x->fpsNum == 0 || x->fpsDen == 0) return;
  const uint64_t capKbit = std::max<uint64_t>(1, s.bitstreamCap * 8 / 1000);
  const double fps = static_cast<double>(x->fpsNum) / x->fpsDen;
  const uint64_t peakKbps = std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(capKbit) * fps));
  x->vbvBufferKbit = static_cast<uint32_t>(std::min<uint64_t>(x->vbvBufferKbit, capKbit));
  x->maxBitrateKbps = static_cast<uint32_t>(std::min<uint64_t>(x->maxBitrateKbps, peakKbps));
  x->bitrateKbps = std::min(x->bitrateKbps, x->maxBitrateKbps);
}

// Makes the session's encoder match the picture size/level of `sps` and the current rate control (within the
// latest bitstream range): bitrate changes are applied in place, anything else reopens the encoder.
bool ensure_encoder(VideoSession* s, const SpsInfo& sps) {
  qor::video_layer::X264Settings want = settings_for(*s, sps);
  if (s->encoder != nullptr) {
    const auto& have = s->settings;
    const bool sameStream = have.width == want.width && have.height == want.height &&
                            have.levelIdc == want.levelIdc && have.constantQp == want.constantQp &&
                            have.qpMin == want.qpMin && have.qpMax == want.qpMax;
    if (sameStream) {
      scale_for_frame_rate(*s, &want);
      cap_to_bitstream(*s, &want);
      if (!want.constantQp &&
          (have.bitrateKbps != want.bitrateKbps || have.maxBitrateKbps != want.maxBitrateKbps ||
           have.vbvBufferKbit != want.vbvBufferKbit)) {
        x264_param_t param;
        x264_encoder_parameters(s->encoder, &param);
        param.rc.i_bitrate = static_cast<int>(want.bitrateKbps);
        param.rc.i_vbv_max_bitrate = static_cast<int>(want.maxBitrateKbps);
        param.rc.i_vbv_buffer_size = static_cast<int>(want.vbvBufferKbit);
        if (x264_encoder_reconfig(s->encoder, &param) < 0) {
          report("libx264 refused the new bitrate; keeping the old one.");
        } else {
          s->settings = want;
        }
      }
      return true;
    }
    x264_encoder_close(s->encoder);
    s->encoder = nullptr;
  }
  cap_to_bitstream(*s, &want);
  x264_param_t param;
  if (!qor::video_layer::configure_x264(&param, want)) {
    report("libx264 refused the encoder settings.");
    return false;
  }
  s->encoder = x264_encoder_open(&param);
  if (s->encoder == nullptr) {
    report("libx264 could not open an encoder.");
    return false;
  }
  s->settings = want;
  s->createdFpsNum = want.fpsNum;
  s->createdFpsDen = want.fpsDen;
  s->pts = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Executing recorded video commands
// ---------------------------------------------------------------------------------------------------------

// Encodes one picture; returns the query status and the bytes written.
int32_t run_encode(DeviceData* d, const VideoOp& op, VideoSession* session, SessionParameters* params,
                   uint32_t* bytesOut) {
  *bytesOut = 0;
  if (!op.pictureValid || session == nullptr || params == nullptr) {
    report("encode without a valid session, parameters or H.264 picture information.");
    return VK_QUERY_RESULT_STATUS_ERROR_KHR;
  }
  SpsInfo sps;
  ViewInfo view;
  ImageInfo image;
  BufferInfo dst;
  {
    std::lock_guard<std::mutex> lock(gLock);
    auto pps = params->pps.find(op.ppsId);
    auto spsIt = pps == params->pps.end() ? params->sps.end() : params->sps.find(pps->second);
    auto viewIt = d->views.find(op.srcView);
    auto imageIt = viewIt == d->views.end() ? d->images.end() : d->images.find(viewIt->second.image);
    auto dstIt = d->buffers.find(op.dstBuffer);
    if (spsIt == params->sps.end() || imageIt == d->images.end() || dstIt == d->buffers.end()) {
      report("encode with an unknown parameter set, source picture or bitstream buffer.");
      return VK_QUERY_RESULT_STATUS_ERROR_KHR;
    }
    sps = spsIt->second;
    view = viewIt->second;
    image = imageIt->second;
    dst = dstIt->second;
  }
  const int64_t x = op.srcOffset.x;
  const int64_t y = op.srcOffset.y;
  const uint32_t layer = view.baseLayer + op.srcLayer;
  if (!sps.usable || image.format != kPictureFormat || x < 0 || y < 0 || x % 2 != 0 || y % 2 != 0 ||
      x + sps.width > image.extent.width || y + sps.height > image.extent.height ||
      op.srcExtent.width < static_cast<uint32_t>(sps.width) ||
      op.srcExtent.height < static_cast<uint32_t>(sps.height) || layer >= image.layers ||
      sps.width > static_cast<int>(session->maxWidth) || sps.height > static_cast<int>(session->maxHeight) ||
      image.memory == VK_NULL_HANDLE || dst.memory == VK_NULL_HANDLE) {
    report("encode source picture does not fit the parameter set or the session.");
    return VK_QUERY_RESULT_STATUS_ERROR_KHR;
  }
  VkSubresourceLayout planes[2]{};
  const VkImageAspectFlagBits aspects[2] = {VK_IMAGE_ASPECT_PLANE_0_BIT, VK_IMAGE_ASPECT_PLANE_1_BIT};
  VkDeviceSize end = 0;
  for (int i = 0; i < 2; ++i) {
    const VkImageSubresource sub{static_cast<VkImageAspectFlags>(aspects[i]), view.baseMip, layer};
    d->GetImageSubresourceLayout(d->device, view.image, &sub, &planes[i]);
    end = std::max(end, planes[i].offset + planes[i].size);
  }
  HostRange source(d, image.memory, image.offset, end);
  if (source.data() == nullptr) {
    report("cannot read the encode source picture.");
    return VK_QUERY_RESULT_STATUS_ERROR_KHR;
  }
  thread_local std::vector<uint8_t> encoded;
  {
    std::lock_guard<std::mutex> lock(gLock);  // the session's encoder
    session->bitstreamCap = op.dstRange;
    if (!ensure_encoder(session, sps)) return VK_QUERY_RESULT_STATUS_ERROR_KHR;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = static_cast<int>(planes[0].rowPitch);
    in.img.i_stride[1] = static_cast<int>(planes[1].rowPitch);
    in.img.plane[0] = source.data() + planes[0].offset + y * planes[0].rowPitch + x;
    in.img.plane[1] = source.data() + planes[1].offset + (y / 2) * planes[1].rowPitch + x;
    in.i_type = op.frameType;
    in.i_pts = session->pts++;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(session->encoder, &nals, &nalCount, &in, &out);
    if (size <= 0 || nals == nullptr) {
      report("libx264 returned no picture.");
      return VK_QUERY_RESULT_STATUS_ERROR_KHR;
    }
    encoded.assign(nals[0].p_payload, nals[0].p_payload + size);  // x264's payloads are contiguous
  }
  const VkDeviceSize size = encoded.size();
  if (op.dstOffset > dst.size || op.dstRange > dst.size - op.dstOffset || size > op.dstRange) {
    return VK_QUERY_RESULT_STATUS_INSUFFICIENT_BITSTREAM_BUFFER_RANGE_KHR;  // nothing is written
  }
  HostRange target(d, dst.memory, dst.offset + op.dstOffset, size);
  if (target.data() == nullptr) {
    report("cannot write the bitstream buffer.");
    return VK_QUERY_RESULT_STATUS_ERROR_KHR;
  }
  std::memcpy(target.data(), encoded.data(), encoded.size());
  *bytesOut = static_cast<uint32_t>(size);
  return VK_QUERY_RESULT_STATUS_COMPLETE_KHR;
}

void run_video_ops(DeviceData* d, const std::vector<VideoOp>& ops) {
  VideoSession* session = nullptr;
  SessionParameters* params = nullptr;
  FeedbackQueryPool* activePool = nullptr;
  uint32_t activeQuery = 0;
  auto find_pool = [d](VkQueryPool pool) -> FeedbackQueryPool* {
    auto it = d->queryPools.find(pool);
    return it == d->queryPools.end() ? nullptr : it->second.get();
  };
  for (const VideoOp& op : ops) {
    switch (op.kind) {
      case VideoOp::Kind::Begin: {
        std::lock_guard<std::mutex> lock(gLock);
        auto s = d->sessions.find(op.session);
        auto p = d->parameters.find(op.parameters);
        session = s == d->sessions.end() ? nullptr : s->second.get();
        params = p == d->parameters.end() ? nullptr : p->second.get();
        if (params != nullptr && params->session != session) params = nullptr;  // of another session
        break;
      }
      case VideoOp::Kind::Control: {
        std::lock_guard<std::mutex> lock(gLock);
        if (session == nullptr) break;
        if ((op.controlFlags & VK_VIDEO_CODING_CONTROL_RESET_BIT_KHR) != 0 && session->encoder != nullptr) {
          x264_encoder_close(session->encoder);  // a reset starts a new stream with an IDR picture
          session->encoder = nullptr;
        }
        RateControl rc;
        if (op.rateControlGiven && encoder_rate_control(op.rateControlState, &rc)) session->rateControl = rc;
        // The state the contract checks compare coding scopes with.
        apply_coding_control(&session->currentRateControl, op.controlFlags, op.rateControlGiven, op.rateControlState);
        break;
      }
      case VideoOp::Kind::Encode: {
        uint32_t bytes = 0;
        const int32_t status = run_encode(d, op, session, params, &bytes);
        std::lock_guard<std::mutex> lock(gLock);
        if (activePool != nullptr && activeQuery < activePool->queries.size()) {
          activePool->queries[activeQuery] = QueryResult{true, status, bytes};
        }
        break;
      }
      case VideoOp::Kind::End:
        session = nullptr;
        params = nullptr;
        break;
      case VideoOp::Kind::QueryReset: {
        std::lock_guard<std::mutex> lock(gLock);
        if (FeedbackQueryPool* pool = find_pool(op.pool)) {
          for (uint32_t i = 0; i < op.count; ++i) pool->queries[op.first + i] = QueryResult{};
        }
        break;
      }
      case VideoOp::Kind::QueryBegin: {
        std::lock_guard<std::mutex> lock(gLock);
        activePool = find_pool(op.pool);
        activeQuery = op.first;
        if (activePool != nullptr) activePool->queries[activeQuery] = QueryResult{};
        break;
      }
      case VideoOp::Kind::QueryEnd:
        activePool = nullptr;
        break;
      case VideoOp::Kind::QueryCopy: {
        FeedbackQueryPool pool;
        BufferInfo dst;
        {
          std::lock_guard<std::mutex> lock(gLock);
          FeedbackQueryPool* p = find_pool(op.pool);
          auto b = d->buffers.find(op.dstBuffer);
          if (p == nullptr || b == d->buffers.end()) break;
          pool = *p;
          dst = b->second;
        }
        const VkDeviceSize each = query_result_size(pool, op.resultFlags);
        const bool strideOk = op.count <= 1 || (op.stride >= each && op.stride <= dst.size);
        const VkDeviceSize need = op.count == 0 || !strideOk ? 0 : (op.count - 1) * op.stride + each;
        if (need == 0 || op.dstOffset > dst.size || need > dst.size - op.dstOffset) {
          report("query result copy does not fit the buffer.");
          break;
        }
        HostRange target(d, dst.memory, dst.offset + op.dstOffset, need);
        if (target.data() != nullptr) {
          write_query_results(pool, op.first, op.count, target.data(), op.stride, op.resultFlags);
        }
        break;
      }
    }
  }
}

}  // namespace qor::video_layer
