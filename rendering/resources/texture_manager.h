// TextureManager: turns the asset ids that scene records reference (textures, samplers, environment-map
// distributions) into dense integer slots, and at upload creates the GPU objects behind them: bindless lists
// of 2D, 3D and cube textures and of samplers, and one buffer holding every environment map's CDF back to back.
//
// Rules of use: main thread only. Slots are handed out while a scene is built (a new id gets the map's entry
// count, so slots run 0, 1, 2, ... in order of first request; id 0 has no slot, 0xFFFFFFFF). A list holds at
// most kMaxSlots objects (the bindless arrays' size): a new id past that is refused with one ERROR per map and
// gets no slot. upload fills every slot: an asset that is not Ready, whose pixels do not match its sizes or
// (a cube) whose faces are not square gets a 1-texel placeholder, a sampler that is not Ready the default
// sampler, a missing CDF zeros; so no slot below a list's count is null unless upload answered false (an
// object the device could not make). Uploaded textures give their pixels back, except Runtime and Embedded
// ones, which cannot be read again. release destroys every GPU object; the destructor issues no GPU call.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

class TextureManager {
 public:
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;
  static constexpr uint32_t kMaxSlots = 512;     // entries of each bindless array
  static constexpr uint32_t kCdfBytes = 34960;   // one environment map's CDF

  explicit TextureManager(Allocator* allocator);
  ~TextureManager();
  TextureManager(const TextureManager&) = delete;
  TextureManager& operator=(const TextureManager&) = delete;

  void set_device(GraphicsDevice* device) { mDevice = device; }

  uint32_t texture_2d_slot(AssetId id);
  uint32_t texture_3d_slot(AssetId id);
  uint32_t texture_cube_slot(AssetId id);
  uint32_t sampler_slot(AssetId id);
  // Slot of an image-based-lighting asset's CDF; its bytes start at kCdfBytes x slot in the CDF buffer.
  uint32_t cdf_slot(AssetId id);

  // Creates every texture, sampler and the CDF buffer for the registered ids; submits and waits on `queue`.
  // False (after an ERROR) when something did not reach the GPU: a Ready texture that was not created or
  // whose copy the GPU did not run (its slot gets a placeholder), the CDF copy, a list or buffer that could not
  // be made. Assets that are merely not usable get their placeholder as described above and fail nothing.
  bool upload(CommandQueue* queue, CommandBuffer* cmd);
  // Destroys every GPU object of the lists and the CDF buffer; the maps keep their slots.
  void release();
  // Empties the five maps; slots start again at 0. The lists are untouched.
  void clear();
  void shutdown() {}

  // Bindless lists, indexed by slot.
  Texture* const* textures_2d() const { return mTextures2D.data(); }
  uint32_t texture_2d_count() const { return mTextures2D.size(); }
  Texture* const* textures_3d() const { return mTextures3D.data(); }
  uint32_t texture_3d_count() const { return mTextures3D.size(); }
  Texture* const* textures_cube() const { return mTexturesCube.data(); }
  uint32_t texture_cube_count() const { return mTexturesCube.size(); }
  Sampler* const* samplers() const { return mSamplers.data(); }
  uint32_t sampler_count() const { return mSamplers.size(); }
  GraphicsBuffer* cdf_buffer() const { return mCdfBuffer; }

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  HashMap<AssetId, uint32_t> mTextureSlots2D;
  HashMap<AssetId, uint32_t> mTextureSlots3D;
  HashMap<AssetId, uint32_t> mTextureSlotsCube;
  HashMap<AssetId, uint32_t> mSamplerSlots;
  HashMap<AssetId, uint32_t> mCdfSlots;
  Vector<Sampler*> mSamplers;
  Vector<Texture*> mTextures2D;
  Vector<Texture*> mTextures3D;
  Vector<Texture*> mTexturesCube;
  GraphicsBuffer* mCdfBuffer = nullptr;
  uint64_t mCdfBufferBytes = 0;  // size the CDF buffer was created with (0 without one)

 private:
  // Bit per map (2D, 3D, cube, sampler, CDF) whose cap has been reported since the last clear.
  uint32_t mCapReported = 0;
};

}  // namespace qor
