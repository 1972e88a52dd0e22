// PassSequencer: owns the renderer's render passes and records the Render phase of a frame. It checks the
// camera against the renderer's size, writes the frame's global constants, runs the passes of the render mode
// in a fixed order with targets borrowed from the transient pool, then submits the phase and waits for it.
// FrameContext is what the renderer hands it per frame; the multisample helpers turn a camera's anti-aliasing
// mode into a sample count.
//
// Rules of use: main thread only. init once (after the shader library is loaded), upload_textures once, then
// execute per frame with a scene; shutdown before the device goes. Every transient target goes back to the
// pool before execute returns.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/allocator.h"
#include "gfx/graphics_types.h"
#include "rendering/passes/denoiser.h"
#include "rendering/passes/gaussian_splat_pass.h"
#include "rendering/passes/global_constants.h"
#include "rendering/passes/light_field_composite_pass.h"
#include "rendering/passes/post_process_pass.h"
#include "rendering/passes/fpt_pass.h"
#include "rendering/passes/raster_passes.h"
#include "rendering/passes/voxel_light_field_pass.h"
#include "rendering/passes/reference_pt_pass.h"
#include "rendering/passes/visibility_pass.h"
#include "rendering/resources/transient_pool.h"

namespace qor {

class RenderingScene;
class RendererResources;
class RenderingProfiler;
struct GPUCamera;

// The renderer's render modes; Count means none.
enum class ERenderMode : uint32_t { Forward = 0, FastPathTracer = 1, RefPathTracer = 2, Debug = 3, Count = 4 };

// The camera index of the view camera.
inline constexpr uint32_t kMainCameraIndex = 0xFFFFFFFFu;

// Transient formats of a frame (ETextureFormat values).
inline constexpr ETextureFormat kFrameColorFormat = ETextureFormat::R11G11B10_Float;  // 60
inline constexpr ETextureFormat kFrameDepthFormat = ETextureFormat::D32_Float;        // 49
inline constexpr ETextureFormat kCoverageFormat = ETextureFormat::RG8_UNorm;          // 5
inline constexpr ETextureFormat kOverlayFormat = ETextureFormat::RGBA16_Float;        // 29

// Multisampling by anti-aliasing mode: 3, 4, 5 ask for 2, 4, 8 samples (sample-count codes 1, 2, 3).
constexpr bool is_multisampled_mode(uint32_t antiAliasing) { return antiAliasing - 3u < 3u; }
constexpr uint32_t sample_count_code(uint32_t antiAliasing) {
  return is_multisampled_mode(antiAliasing) ? antiAliasing - 2u : 0u;
}
constexpr uint32_t sample_count_from_code(uint32_t code) { return code >= 1 && code <= 3 ? 1u << code : 1u; }

struct PassSequencerDesc {
  GraphicsDevice* device = nullptr;
  RendererResources* resources = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t colorFormat = uint32_t(ETextureFormat::None);  // the renderer's colour target
};

struct FrameContext {
  CommandQueue* queue = nullptr;
  CommandBuffer* cmd = nullptr;
  uint32_t renderMode = 0;
  uint32_t debugView = 0;
  uint32_t globalFlags = 0;
  int32_t envMapIndex = -1;
  float exposure = 0.0f;
  RenderingScene* scene = nullptr;
  RendererResources* resources = nullptr;
  uint32_t cameraIndex = kMainCameraIndex;
  TransientPool* pool = nullptr;
  RenderingProfiler* profiler = nullptr;
};

// The transient targets of one frame section: every handle taken goes back to the pool when it ends (or at
// release_all). It keeps up to kMaxHandles handles, enough for the largest frame; a request past them is
// refused with an ERROR and an invalid handle, and nothing is acquired, so no pool slot can leak.
class FrameTargets {
 public:
  static constexpr uint32_t kMaxHandles = 16;

  explicit FrameTargets(TransientPool* pool) : mPool(pool) {}
  ~FrameTargets() { release_all(); }
  FrameTargets(const FrameTargets&) = delete;
  FrameTargets& operator=(const FrameTargets&) = delete;

  // A 2D render texture of `samples` samples (1, 2, 4, 8) at the pool's size; check is_valid().
  TransientHandle& texture(ETextureFormat format, uint32_t samples, bool storage);
  // A device-local buffer; check is_valid().
  TransientHandle& buffer(uint32_t size, uint32_t stride, uint32_t flags);
  void release(TransientHandle& handle) { mPool->release(handle); }
  void release_all();

 private:
  static uint32_t sample_code(uint32_t samples);
  TransientHandle* next();  // null (after the ERROR) when every slot is taken
  TransientPool* mPool;
  TransientHandle mHandles[kMaxHandles];
  TransientHandle mRefused;  // always invalid: what a refused request gets
  uint32_t mCount = 0;
};

// The global constants of a frame (the camera slot of the view camera is the scene's camera count).
GlobalConstants make_global_constants(const FrameContext& ctx, uint32_t width, uint32_t height);

class PassSequencer {
 public:
  explicit PassSequencer(Allocator* allocator);
  ~PassSequencer();
  PassSequencer(const PassSequencer&) = delete;
  PassSequencer& operator=(const PassSequencer&) = delete;

  // Initialises every pass and learns which sample counts and depth-resolve modes the device offers.
  bool init(const PassSequencerDesc& desc, const char* resourcesPath);
  // The post-processing look-up textures; false (after an ERROR) when they did not reach the GPU.
  bool upload_textures(CommandQueue* queue, CommandBuffer* cmd);
  void resize(uint32_t width, uint32_t height);
  void reload_shaders();
  void shutdown();
  // Records, submits and waits for the Render phase into `*colorTarget`. False, with nothing recorded, when
  // the context is incomplete, the camera index is past the scene's cameras, or the camera has no pixels
  // or is larger than the sequencer; false too when the GPU did not run the phase or the frame is incomplete
  // (a transient target of the sequencer's own the pool could not give, a classification that did not run, a
  // denoiser packing the GPU did not run, any pass that could not do its work; each with its ERROR). A mode
  // outside 0 to 3 records no pass and returns true. A frame whose geometry targets the pool cannot give
  // records no pass and clears `*colorTarget`; a pass that fails later leaves the rest of the frame recorded.
  bool execute(const FrameContext& ctx, RenderTexture** colorTarget);
  // The constants step of execute alone: writes the 48 bytes and records their upload; false (after an ERROR)
  // when there is no constant buffer to write.
  bool write_global_constants(const FrameContext& ctx);

  // The denoise step of the path-tracing modes (profiler pass "Denoise"): nothing when the denoiser is disabled;
  // otherwise packs colour and G-buffer 0, ends, submits and waits for the command buffer, runs the filter,
  // begins the command buffer again and writes the result back into the colour target. False when the GPU did
  // not run the packing submission (the frame so far is lost; the filter does not run), and when the packing,
  // the filter or the write-back did not run (the colour stays noisy); the frame is then incomplete.
  bool denoise_step(const FrameContext& ctx, uint32_t width, uint32_t height, RenderTexture* colorTarget,
                    RenderTexture* gbuffer0);

  // The sample count a request of `wanted` samples gets on this device: the nearest supported count (ties to
  // the lower), with one WARNING per count the first time it is replaced.
  uint32_t supported_sample_count(uint32_t wanted);
  // MAX when the device resolves depth that way, else SAMPLE_ZERO (one WARNING the first time).
  EResolveMode depth_resolve_mode();

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  uint32_t mWidth = 0;
  uint32_t mHeight = 0;
  ClassificationPass mClassificationPass;
  BackgroundPass mBackgroundPass;
  ForwardPass mForwardPass;
  VisibilityPass mVisibilityPass;
  ReferencePTPass mReferencePTPass;
  FPTPass mFPTPass;
  DebugPass mDebugPass;
  GaussianSplatPass mGaussianSplatPass;
  PostProcessPass mPostProcessPass;
  VoxelLightFieldPass mVoxelLightFieldPass;
  LightFieldCompositePass mLightFieldCompositePass;
  Denoiser mDenoiser;

  uint32_t mSampleCountMask = 1;   // bit n set: n samples supported (1, 2, 4, 8)
  bool mDepthResolveMax = false;
  uint32_t mWarnedSampleCounts = 0;  // bit n: the replacement of n samples was reported
  bool mWarnedDepthResolve = false;
  uint64_t mRecordNanoseconds = 0;  // CPU time the last execute spent recording (begin to end of the buffer)

 private:
  void run_forward(const FrameContext& ctx, const GPUCamera& camera, uint32_t width, uint32_t height,
                   RenderTexture* output);
  // The overlays of every mode: gaussian splats or else the voxel light field into an overlay target, then
  // their composite over `color` (through the coverage with the background on multisampled frames).
  void run_overlays(const FrameContext& ctx, uint32_t width, uint32_t height, RenderTexture* color,
                    RenderTexture* depth, RenderTexture* coverage, RenderTexture* background);
  // Pass "Sky": the background into `target` against `depth`.
  void run_background(const FrameContext& ctx, uint32_t width, uint32_t height, RenderTexture* target,
                      RenderTexture* depth);
  // The background into a target of its own (storage or not) taken from `targets`, for the composite to blend
  // in through the coverage; null (after the ERROR) when the pool has none. `depthFarWherePartlyCovered`: the
  // depth is the far plane at every pixel not wholly covered by geometry; otherwise the background is drawn
  // against a cleared depth of its own.
  TransientHandle* draw_background_target(const FrameContext& ctx, FrameTargets& targets, uint32_t width,
                                          uint32_t height, TransientHandle& depth, bool storage,
                                          bool depthFarWherePartlyCovered);
  // The number of samples the camera's frame draws with on this device (1 when single-sampled).
  uint32_t frame_sample_count(const GPUCamera& camera);
  // Pass "Batch": the classification of the drawn instances into the four indirect draws; false when it did
  // not run (the draws are then emptied where the pass can).
  bool run_classification(const FrameContext& ctx, GraphicsBuffer* indirectDraw, GraphicsBuffer* indirection,
                          uint32_t width, uint32_t height, uint32_t samples);
  void run_debug(const FrameContext& ctx, uint32_t width, uint32_t height, RenderTexture* output);
  void run_fpt(const FrameContext& ctx, const GPUCamera& camera, uint32_t width, uint32_t height, RenderTexture* output);
  void run_reference(const FrameContext& ctx, const GPUCamera& camera, uint32_t width, uint32_t height,
                     RenderTexture* output);
  void run_post_process(const FrameContext& ctx, const GPUCamera& camera, RenderTexture* color, RenderTexture* output);
  // The handles are all valid and hold their resources; otherwise one ERROR naming the pass, and the frame is
  // incomplete.
  bool targets_valid(const char* pass, std::initializer_list<const TransientHandle*> handles);
  // Records no pass: clears `output` to opaque black and marks the frame incomplete.
  void skip_frame(CommandBuffer* cmd, RenderTexture* output);
  // What a pass answered: one that could not do its work (its own ERROR said why) makes the frame incomplete.
  bool pass_done(bool done);

  bool mFrameComplete = true;  // the frame being recorded has every target and step it needs
};

}  // namespace qor
