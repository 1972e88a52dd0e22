// GPUCamera, the 384-byte record that describes one camera to the shaders ("_CameraBuffer", and
// "_CameraBufferRW" for the transform pass), and CameraSet, which packs one record per scene camera plus the
// view camera (index 0xFFFFFFFF) and uploads them into the buffer "CamBuff" through "CamUpBuff".
//
// Record rules: little-endian, cameras back to back at a stride of 384; halves are IEEE binary16 with the
// first value in bits 0-15 of a word; matrices are row-major for row vectors. A resolution above 65535 in
// either direction cannot be carried and is refused; a resolution of 0 packs 0 reciprocals and an aspect of
// 1, so no record ever holds inf or NaN because of it.
// CameraSet: main thread only; buffer writes and copies are recorded into the caller's command buffer, the
// caller submits and waits. The scene cameras are uploaded with the scene, the view camera every frame.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/math_types.h"
#include "core/scene_assets.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

class SceneInstance;
class TextureManager;

struct GPUCamera {
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
  static constexpr uint32_t kMaxResolution = 0xFFFFu;  // each dimension is a 16-bit half of a word

  float4x4 rotationMatrix;           // rotation only, no translation
  float4x4 projectionMatrix;         // perspective(fov, near, far, width / height), from the packed halves
  float4x4 viewProjectionMatrix;     // transpose(rotationMatrix) x projectionMatrix
  float4x4 invViewProjectionMatrix;  // all zero when singular
  float invWidth;                    // 1 / width (0 for width 0)
  float invHeight;                   // 1 / height (0 for height 0)
  uint32_t nearFar;                  // half near | half far << 16
  uint32_t resolution;               // width | height << 16
  float3 position;                   // world position
  uint32_t rotationXY;               // half x | half y << 16
  uint32_t rotationZW;               // half z | half w << 16
  uint32_t sppFrame;                 // samples per pixel | frame index << 16
  uint32_t fovSpread;                // half effective vertical FOV | half pixel spread angle << 16 (radians)
  uint32_t flags;                    // bit 0: denoise
  float4 depthParams;                // (1 - far/near, far/near, 1/far - 1/near, 1/near)
  uint32_t modes;                    // bits 0-2 tone mapper, bits 3-5 anti-aliasing
  uint32_t lutSlot;                  // 3D texture slot of the colour look-up table, kNoSlot for none
  uint32_t samplerSlot;              // sampler slot of the camera sampler
  uint32_t chromaticAberration;      // half lateralRScale | half lateralBScale << 16
  uint32_t sensorVignette;           // half sensorHeight | half vignette strength << 16
  uint32_t tintRG;                   // half tint red | half tint green << 16
  uint32_t tintBVignetteK1;          // half tint blue | half vignette k1 << 16
  uint32_t distortionLutSlot;        // 2D texture slot of the lens-distortion table, kNoSlot for none
  uint32_t vignetteK2;               // half vignette k2 (low half only)
  uint32_t reserved[7];              // never written

  // Fills the record from a camera and a camera profile (matrices included), with the camera's planes and
  // samples per pixel brought within their limits (limit_camera_values, silently). Leaves lutSlot, samplerSlot,
  // the high half of vignetteK2 and the reserved words as they were. False (ERROR under "GPUCamera", the
  // record untouched) for a resolution above 65535.
  static bool pack(const CameraAsset& camera, const CameraProfileAsset& profile, GPUCamera& out);
  // pack for the renderer's view camera: with the camera's profile when it is Ready (and of the profile's size),
  // else the default profile, and the lens's own field of view (the view camera draws no lens distortion).
  static bool pack_with_profile(const CameraAsset& camera, GPUCamera& out);
  // The profile a camera without one, or with one that cannot be read, is packed with.
  static CameraProfileAsset default_profile();
  // Recomputes the four matrices from the packed halves and resolution.
  void update_matrices();

  // Accessors: each reads or writes only its own bits. Half getters answer the decoded float.
  uint2 resolution_size() const;
  // Also writes invWidth and invHeight. False (ERROR, nothing written) above 65535.
  bool set_resolution(const uint2& size);
  // (width, height, invWidth, invHeight).
  float4 viewport() const;
  float3 get_position() const { return position; }
  void set_position(const float3& p) { position = p; }
  quaternion rotation() const;
  void set_rotation(const quaternion& q);
  float2 near_far() const;
  void set_near_far(const float2& planes);
  float fov() const;
  void set_fov(float radians);
  float spread_angle() const;
  void set_spread_angle(float radians);
  uint16_t spp() const { return uint16_t(sppFrame & 0xFFFFu); }
  void set_spp(uint16_t samples) { sppFrame = (sppFrame & 0xFFFF0000u) | samples; }
  uint16_t frame_index() const { return uint16_t(sppFrame >> 16); }
  void set_frame_index(uint16_t index) { sppFrame = (sppFrame & 0xFFFFu) | (uint32_t(index) << 16); }
  bool denoise() const { return (flags & 1u) != 0; }
  void set_denoise(bool on) { flags = (flags & ~1u) | (on ? 1u : 0u); }
  EToneMapper tone_mapper() const { return EToneMapper(modes & 7u); }
  void set_tone_mapper(EToneMapper t) { modes = (modes & ~7u) | (uint32_t(t) & 7u); }
  EAntiAliasing anti_aliasing() const { return EAntiAliasing((modes >> 3) & 7u); }
  void set_anti_aliasing(EAntiAliasing a) { modes = (modes & ~0x38u) | ((uint32_t(a) & 7u) << 3); }
  float4 depth_params() const { return depthParams; }
  void set_depth_params(const float4& d) { depthParams = d; }
  uint32_t lut_slot() const { return lutSlot; }
  void set_lut_slot(uint32_t slot) { lutSlot = slot; }
  uint32_t sampler_slot() const { return samplerSlot; }
  void set_sampler_slot(uint32_t slot) { samplerSlot = slot; }
  uint32_t distortion_lut_slot() const { return distortionLutSlot; }
  void set_distortion_lut_slot(uint32_t slot) { distortionLutSlot = slot; }
  float2 chromatic_aberration() const;
  void set_chromatic_aberration(const float2& scales);
  float sensor_height() const;
  void set_sensor_height(float h);
  float vignette_strength() const;
  void set_vignette_strength(float s);
  float3 vignette_tint() const;
  void set_vignette_tint(const float3& tint);
  float vignette_k1() const;
  void set_vignette_k1(float k);
  float vignette_k2() const;
  void set_vignette_k2(float k);
};
static_assert(sizeof(GPUCamera) == 384, "GPUCamera is the 384-byte stride of the camera buffers");

class CameraSet {
 public:
  static constexpr uint32_t kViewCamera = 0xFFFFFFFFu;
  static constexpr uint32_t kStride = sizeof(GPUCamera);

  explicit CameraSet(Allocator* allocator);
  ~CameraSet();
  CameraSet(const CameraSet&) = delete;
  CameraSet& operator=(const CameraSet&) = delete;

  // Stores the device, packs the default camera into the view camera and requests the sampler asset
  // "linear_clamp_sampler".
  void startup(GraphicsDevice* device);
  // kViewCamera: the view camera; otherwise scene camera `index` (an index at or past the count is
  // reported "i < mSize" and answered with a zeroed scratch record).
  GPUCamera& camera(uint32_t index);
  uint32_t scene_camera_count() const { return mCameras.size(); }
  // Packs every camera of the scene with its profile and resolves its LUT, distortion and sampler slots.
  // False (after an ERROR, no scene cameras left) when the record list cannot grow to the scene's count.
  bool build(const SceneInstance& scene, TextureManager& textures);
  // Writes the scene cameras into "CamUpBuff" and records the copy of the whole buffer into "CamBuff".
  void upload_all(CommandBuffer* cmd);
  // Writes the view camera at 384 n and records the copy of those 384 bytes.
  void upload_view(CommandBuffer* cmd);
  // (Re)creates both buffers for n + 1 cameras when their capacity differs.
  void ensure_buffers();
  void clear() { mCameras.shrink(0); }
  void release_buffers();
  void shutdown();

  GraphicsBuffer* camera_buffer() const { return mCameraBuffer; }
  GraphicsBuffer* upload_buffer() const { return mUploadBuffer; }
  uint32_t buffer_capacity() const { return mBufferCapacity; }
  AssetId sampler_asset() const { return mSampler; }

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  GPUCamera mViewCamera;
  Vector<GPUCamera> mCameras;  // scene cameras in the SceneInstance's order; new elements zero
  GraphicsBuffer* mCameraBuffer = nullptr;
  GraphicsBuffer* mUploadBuffer = nullptr;
  uint32_t mBufferCapacity = 0;
  AssetId mSampler = 0;
};

}  // namespace qor
