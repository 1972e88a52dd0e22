// GPUCamera packing (halves, matrices from the packed values, lens settings of the camera profile) and the
// CameraSet's build and buffer uploads. A resolution the record cannot carry is refused; a zero resolution
// packs finite values; planes and samples per pixel are packed within their limits (scene_value_limits.h), so
// no plane packs an infinite half; a camera profile is copied only from a payload of a profile's size.
#include "rendering/scene/gpu_camera.h"

#include <cstring>

#include "assets/asset_db.h"
#include "core/half_float.h"
#include "core/log.h"
#include "core/matrix.h"
#include "core/scalar_math.h"
#include "core/transform.h"
#include "gfx/graphics_api.h"
#include "assets/lens_distortion.h"
#include "rendering/resources/texture_manager.h"
#include "rendering/scene/scene_instance.h"
#include "rendering/scene/scene_value_limits.h"

namespace qor {
namespace {

// Log tag of every ERROR this file reports.
constexpr const char* kTag = "GPUCamera";

// Converts both floats to halves and puts the first in bits 0-15 and the second in bits 16-31;
// pack_halves(1.0f, 2.0f) gives 0x3C00 | 0x4000 << 16 = 0x40003C00.
uint32_t pack_halves(float low, float high) {
  return uint32_t(float_to_half(low)) | (uint32_t(float_to_half(high)) << 16);
}
// The shift alone drops the low half, so only the low decoder needs a mask.
float low_half(uint32_t word) { return half_to_float(uint16_t(word & 0xFFFFu)); }
float high_half(uint32_t word) { return half_to_float(uint16_t(word >> 16)); }
// Replaces one half and keeps the other; fields that share a word (fovSpread, sensorVignette,
// tintBVignetteK1, vignetteK2) are written through these so one setter never clobbers its
// neighbour.
uint32_t with_low_half(uint32_t word, float v) { return (word & 0xFFFF0000u) | float_to_half(v); }
uint32_t with_high_half(uint32_t word, float v) { return (word & 0xFFFFu) | (uint32_t(float_to_half(v)) << 16); }

// Each dimension must fit the 16 bits it gets in resolution: 65535 passes, 65536 is refused.
bool fits(const uint2& size) { return size.x <= GPUCamera::kMaxResolution && size.y <= GPUCamera::kMaxResolution; }
// Zero maps to 0, not inf, so a zero-sized camera packs finite reciprocals.
float reciprocal(uint32_t n) { return n != 0 ? 1.0f / float(n) : 0.0f; }
// width / height; 1 when either is 0 (no frame to shape).
float aspect_of(uint32_t width, uint32_t height) {
  // 1920 x 1080 gives 1.777...; 0 x 1080 gives 1.
  return width != 0 && height != 0 ? float(width) / float(height) : 1.0f;
}

// The profile of an asset id when the asset is a Ready camera profile of the profile's size.
bool read_profile(AssetId id, bool report, CameraProfileAsset& out) {
  // With no asset database, out keeps the caller's default profile.
  AssetDB* db = AssetDB::get();
  if (db == nullptr) return false;
  const AssetInfo* info = db->get_asset_info(id);
  const uint32_t size = info->payload.size;
  const EAssetType type = info->type;
  // With report true the bytes come from get_asset_data (as build asks), otherwise from the
  // payload's data pointer (as pack_with_profile asks); a null answer returns false with no log
  // and out untouched.
  const void* data = report ? db->get_asset_data(id) : db->get_asset_payload(id)->data;
  if (data == nullptr) return false;
  // Both the type and the exact size are checked before the copy, so memcpy never reads past a
  // smaller payload; on rejection out stays the default.
  if (type != EAssetType::CameraProfile || size != sizeof(CameraProfileAsset)) {
    QOR_LOG_ERROR(kTag, "Camera profile %s holds %u bytes, not a profile; the default profile is used.",
                  parse_asset_id(id).name.c_str(), size);
    return false;
  }
  // out is written only here, so every false return leaves the caller's default profile in place.
  std::memcpy(static_cast<void*>(&out), data, sizeof(CameraProfileAsset));
  return true;
}

}  // namespace

CameraProfileAsset GPUCamera::default_profile() { return CameraProfileAsset{}; }

bool GPUCamera::pack(const CameraAsset& camera, const CameraProfileAsset& f, GPUCamera& g) {
  // Planes and samples within what the record and a frame hold (the scene instance warned about them once).
  CameraAsset c = camera;
  limit_camera_values(c);
  // Checked before any field of g is written, so a refused resolution leaves the record as it was.
  if (!fits(c.resolution)) {
    QOR_LOG_ERROR(kTag, "Camera resolution %ux%u is above %u; the camera was not packed.", c.resolution.x,
                  c.resolution.y, kMaxResolution);
    return false;
  }
  const uint32_t width = c.resolution.x, height = c.resolution.y;
  // 1920 x 1080 packs as 0x0780 | 0x0438 << 16 = 0x04380780; fits already kept both below 65536,
  // so no bits are lost.
  g.resolution = width | (height << 16);
  g.invWidth = reciprocal(width);
  g.invHeight = reciprocal(height);
  g.nearFar = pack_halves(c.nearPlane, c.farPlane);
  g.position = c.position;
  g.rotationXY = pack_halves(c.rotation.x, c.rotation.y);
  g.rotationZW = pack_halves(c.rotation.z, c.rotation.w);
  // The whole word is assigned: the frame index in the high half is reset to 0 by every pack.
  g.sppFrame = c.spp & 0xFFFFu;
  // Only bit 0 is rewritten; any other flag bits keep their earlier value.
  g.flags = (g.flags & ~1u) | (c.denoise ? 1u : 0u);
  g.set_anti_aliasing(c.antiAliasing);
  g.set_tone_mapper(f.colorManagement.toneMapper);

  const float aspect = aspect_of(width, height);
  const LensDistortionData& d = f.lens.distortion;
  float fov = f.lens.optical.fovY;
  // The distorted field of view is computed only when some coefficient is nonzero; all-zero
  // coefficients keep the lens's fovY.
  if (d.k1 != 0.0f || d.k2 != 0.0f || d.k3 != 0.0f) fov = LensDistortion{d.k1, d.k2, d.k3}.distorted_fov(aspect, fov);
  // A height of 0 is handed to pixel_spread_angle as 1, as aspect_of falls back to 1 for a zero
  // resolution.
  g.fovSpread = pack_halves(fov, pixel_spread_angle(fov, aspect, height != 0 ? height : 1u));

  g.chromaticAberration = pack_halves(f.lens.chromaticAberration.lateralRScale, f.lens.chromaticAberration.lateralBScale);
  g.sensorVignette = pack_halves(f.sensor.sensorHeight, f.lens.vignette.strength);
  g.tintRG = pack_halves(f.lens.vignette.tint.x, f.lens.vignette.tint.y);
  g.tintBVignetteK1 = pack_halves(f.lens.vignette.tint.z, f.lens.vignette.k1);
  // Only the low half is written; the high half of vignetteK2 keeps what it held.
  g.vignetteK2 = with_low_half(g.vignetteK2, f.lens.vignette.k2);
  // Reset to no slot here; build resolves the real distortion slot after pack returns.
  g.distortionLutSlot = kNoSlot;
  // Computed from the full-precision planes of the limited copy, while the matrices below use the
  // decoded halves.
  g.depthParams = depth_buffer_params(c.nearPlane, c.farPlane);
  // Must come last: update_matrices reads back the halves and resolution written above, so the
  // matrices match what a shader decodes.
  g.update_matrices();
  return true;
}

bool GPUCamera::pack_with_profile(const CameraAsset& camera, GPUCamera& out) {
  CameraProfileAsset profile = default_profile();
  // A camera that names no profile (id 0), or one read_profile rejects, is packed with the default
  // profile.
  if (camera.cameraProfileURI != 0) read_profile(camera.cameraProfileURI, false, profile);
  // The view camera draws no lens distortion: its field of view is the lens's own, not the one distortion widens.
  profile.lens.distortion.k1 = profile.lens.distortion.k2 = profile.lens.distortion.k3 = 0.0f;
  return pack(camera, profile, out);
}

void GPUCamera::update_matrices() {
  // Reads only packed fields, so the matrices carry half-precision rotation, planes and field of
  // view.
  const quaternion q = rotation();
  const float2 planes = near_far();
  const uint2 size = resolution_size();
  rotationMatrix = float4x4_from_trs(float3{0.0f, 0.0f, 0.0f}, q, float3{1.0f, 1.0f, 1.0f});
  // aspect_of keeps a zero resolution at aspect 1.
  projectionMatrix = perspective(fov(), planes.x, planes.y, aspect_of(size.x, size.y));
  // The record's rotation is the camera's world-space orientation (as for every other object of a scene), so
  // the view rotation is its inverse, the transpose; the shaders and the CPU ray helpers agree on it.
  viewProjectionMatrix = mul(transpose(rotationMatrix), projectionMatrix);
  invViewProjectionMatrix = inverse(viewProjectionMatrix);
}

// Width from bits 0-15, height from bits 16-31: 0x04380780 gives (1920, 1080).
uint2 GPUCamera::resolution_size() const { return uint2{resolution & 0xFFFFu, resolution >> 16}; }

// Checked before any write, so a refused size leaves resolution and both reciprocals as they were.
bool GPUCamera::set_resolution(const uint2& size) {
  if (!fits(size)) {
    QOR_LOG_ERROR(kTag, "Camera resolution %ux%u is above %u; it was not set.", size.x, size.y, kMaxResolution);
    return false;
  }
  resolution = size.x | (size.y << 16);
  invWidth = reciprocal(size.x);
  invHeight = reciprocal(size.y);
  return true;
}

float4 GPUCamera::viewport() const {
  const uint2 size = resolution_size();
  return float4{float(size.x), float(size.y), invWidth, invHeight};
}

quaternion GPUCamera::rotation() const {
  // x and y come from rotationXY, z and w from rotationZW, the order pack and set_rotation write
  // them in.
  return quaternion{low_half(rotationXY), high_half(rotationXY), low_half(rotationZW), high_half(rotationZW)};
}
void GPUCamera::set_rotation(const quaternion& q) {
  rotationXY = pack_halves(q.x, q.y);
  rotationZW = pack_halves(q.z, q.w);
}
float2 GPUCamera::near_far() const { return float2{low_half(nearFar), high_half(nearFar)}; }
void GPUCamera::set_near_far(const float2& planes) { nearFar = pack_halves(planes.x, planes.y); }
float GPUCamera::fov() const { return low_half(fovSpread); }
// No setter here recomputes the matrices; update_matrices has to follow a change of fov, planes,
// rotation or resolution for them to reflect it.
void GPUCamera::set_fov(float radians) { fovSpread = with_low_half(fovSpread, radians); }
float GPUCamera::spread_angle() const { return high_half(fovSpread); }
void GPUCamera::set_spread_angle(float radians) { fovSpread = with_high_half(fovSpread, radians); }
float2 GPUCamera::chromatic_aberration() const {
  return float2{low_half(chromaticAberration), high_half(chromaticAberration)};
}
void GPUCamera::set_chromatic_aberration(const float2& s) { chromaticAberration = pack_halves(s.x, s.y); }
float GPUCamera::sensor_height() const { return low_half(sensorVignette); }
void GPUCamera::set_sensor_height(float h) { sensorVignette = with_low_half(sensorVignette, h); }
float GPUCamera::vignette_strength() const { return high_half(sensorVignette); }
void GPUCamera::set_vignette_strength(float s) { sensorVignette = with_high_half(sensorVignette, s); }
float3 GPUCamera::vignette_tint() const {
  return float3{low_half(tintRG), high_half(tintRG), low_half(tintBVignetteK1)};
}
void GPUCamera::set_vignette_tint(const float3& t) {
  tintRG = pack_halves(t.x, t.y);
  // Blue tint shares its word with vignette k1, so only the low half is replaced.
  tintBVignetteK1 = with_low_half(tintBVignetteK1, t.z);
}
float GPUCamera::vignette_k1() const { return high_half(tintBVignetteK1); }
void GPUCamera::set_vignette_k1(float k) { tintBVignetteK1 = with_high_half(tintBVignetteK1, k); }
float GPUCamera::vignette_k2() const { return low_half(vignetteK2); }
void GPUCamera::set_vignette_k2(float k) { vignetteK2 = with_low_half(vignetteK2, k); }

CameraSet::CameraSet(Allocator* allocator) : mAllocator(allocator), mViewCamera(), mCameras(allocator) {}

CameraSet::~CameraSet() { mCameras.free(); }

void CameraSet::startup(GraphicsDevice* device) {
  mDevice = device;
  // A default-constructed camera asset gives the view camera its starting record, with that
  // asset's profile if one can be read.
  const CameraAsset defaults;
  GPUCamera::pack_with_profile(defaults, mViewCamera);
  AssetDB* db = AssetDB::get();
  // Without an asset database mSampler stays 0, and shutdown releases only a nonzero sampler.
  if (db != nullptr)
    mSampler = db->request_asset("linear_clamp_sampler", EAssetType::Sampler, -1, kEmptyAssetPayload, 0, true);
}

GPUCamera& CameraSet::camera(uint32_t index) {
  // kViewCamera is tested first, so 0xFFFFFFFF never indexes mCameras.
  if (index == kViewCamera) return mViewCamera;
  return mCameras[index];
}

bool CameraSet::build(const SceneInstance& scene, TextureManager& textures) {
  const uint32_t n = scene.camera_count();
  if (!mCameras.resize(n)) {
    QOR_LOG_ERROR(kTag, "Out of memory: the %u scene cameras were not packed.", n);
    mCameras.shrink(0);  // no records of an earlier scene are uploaded in their place
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const CameraNode* node = scene.camera(i);
    CameraProfileAsset profile = GPUCamera::default_profile();
    if (node->asset.cameraProfileURI != 0) read_profile(node->asset.cameraProfileURI, true, profile);
    GPUCamera& g = mCameras[i];
    GPUCamera::pack(node->asset, profile, g);
    // Slots are resolved after pack, which sets distortionLutSlot to kNoSlot and leaves lutSlot
    // and samplerSlot alone.
    g.lutSlot = textures.texture_3d_slot(profile.colorManagement.lutURI);
    g.distortionLutSlot = textures.texture_2d_slot(profile.lens.distortion.distortionLut);
    g.samplerSlot = textures.sampler_slot(mSampler);
  }
  return true;
}

void CameraSet::ensure_buffers() {
  // One record more than the scene cameras: the view camera sits last, at index n.
  const uint32_t want = mCameras.size() + 1;
  // The buffers are reused only when the capacity matches and both exist; any other case rebuilds
  // both.
  if (mBufferCapacity == want && mCameraBuffer != nullptr && mUploadBuffer != nullptr) return;
  release_buffers();
  // Three scene cameras need 4 x 384 = 1536 bytes in each buffer.
  const uint64_t bytes = uint64_t(want) * kStride;
  mUploadBuffer = create_buffer(mDevice, bytes, kStride, EBufferType::Upload, 0, "CamUpBuff");
  mCameraBuffer = create_buffer(mDevice, bytes, kStride, EBufferType::DeviceLocal, 0, "CamBuff");
  // If either creation fails both are released, leaving capacity 0, so the uploads see a mismatch
  // and record nothing.
  if (mUploadBuffer == nullptr || mCameraBuffer == nullptr) {
    QOR_LOG_ERROR(kTag, "The camera buffers for %u cameras could not be created.", want);
    release_buffers();
    return;
  }
  mBufferCapacity = want;
}

void CameraSet::upload_all(CommandBuffer* cmd) {
  ensure_buffers();
  const uint32_t n = mCameras.size();
  // Nothing is recorded without scene cameras or when the buffers could not be made (capacity 0
  // differs from n + 1).
  if (n == 0 || mBufferCapacity != n + 1) return;
  set_buffer_data(mUploadBuffer, mCameras.data(), uint64_t(n) * kStride, 0);
  // The copy spans the full capacity, including the view camera's record at index n that
  // upload_view writes.
  cmdb_copy_buffer(cmd, mUploadBuffer, 0, mCameraBuffer, 0, uint64_t(mBufferCapacity) * kStride);
}

void CameraSet::upload_view(CommandBuffer* cmd) {
  ensure_buffers();
  const uint32_t n = mCameras.size();
  // There is no n == 0 test here: with no scene cameras the view record goes at offset 0 of a
  // one-record buffer.
  if (mBufferCapacity != n + 1) return;
  // Three scene cameras put the view record at 3 x 384 = 1152 bytes.
  const uint64_t offset = uint64_t(n) * kStride;
  set_buffer_data(mUploadBuffer, &mViewCamera, kStride, offset);
  cmdb_copy_buffer(cmd, mUploadBuffer, offset, mCameraBuffer, offset, kStride);
}

void CameraSet::release_buffers() {
  // Pointers and capacity are cleared after the destroys, so a second call finds nothing to
  // destroy.
  if (mUploadBuffer != nullptr) destroy_buffer(mUploadBuffer);
  if (mCameraBuffer != nullptr) destroy_buffer(mCameraBuffer);
  mUploadBuffer = nullptr;
  mCameraBuffer = nullptr;
  mBufferCapacity = 0;
}

void CameraSet::shutdown() {
  mCameras.shrink(0);
  release_buffers();
  if (mSampler != 0) {
    AssetDB* db = AssetDB::get();
    // The sampler is released only when one was requested and an asset database is present.
    if (db != nullptr) db->release_asset(mSampler, true);
    mSampler = 0;
  }
  mDevice = nullptr;
}

}  // namespace qor
