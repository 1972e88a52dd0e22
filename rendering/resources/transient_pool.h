// TransientPool: the temporary render textures and buffers render passes borrow for one piece of GPU work.
// A request is described by a small descriptor whose MurmurHash64A (seed 666) is the key of an entry of 16
// slots; a released slot keeps its resource for the next request of the same descriptor, so a steady stream
// of frames creates GPU resources only in its first frame.
//
// Rules of use: main thread only. Construct, startup, then acquire/release pairs per frame; resize between
// frames (destroys every pooled resource, keeps the entries); shutdown before destruction (the destructor
// issues no GPU call). A request that finds no free slot, an entry of the other kind, or a resource that could
// not be created gets the invalid handle (null resource, slot 255) after an ERROR; a valid handle always holds
// its resource. A handle's contents are what its last user left.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "gfx/graphics_types.h"

namespace qor {

struct TransientEntry {
  static constexpr uint16_t kRenderTexture = 0;
  static constexpr uint16_t kBuffer = 1;
  static constexpr uint16_t kNoKind = 2;

  uint16_t kind = kNoKind;
  uint16_t usedMask = 0;     // bit i set while slot i is handed out
  void* resources[16] = {};  // RenderTexture* (kind 0) or GraphicsBuffer* (kind 1), null until first made
};

struct TransientHandle {
  static constexpr uint8_t kInvalidSlot = 255;

  uint64_t key = ~0ull;
  void* resource = nullptr;
  uint8_t slot = kInvalidSlot;

  bool is_valid() const { return slot != kInvalidSlot; }
  RenderTexture* render_texture() const { return static_cast<RenderTexture*>(resource); }
  GraphicsBuffer* buffer() const { return static_cast<GraphicsBuffer*>(resource); }
};

class TransientPool {
 public:
  static constexpr uint32_t kSlots = 16;
  static constexpr uint64_t kSeed = 666;

  explicit TransientPool(Allocator* allocator) : mAllocator(allocator), mEntries(allocator) {}
  ~TransientPool() = default;
  TransientPool(const TransientPool&) = delete;
  TransientPool& operator=(const TransientPool&) = delete;

  void startup(GraphicsDevice* device, uint32_t width, uint32_t height);
  // A 2D (dimension 2) render texture of ceil(width / divisor) x ceil(height / divisor) texels, one mip; a
  // divisor of 0 counts as 1.
  TransientHandle acquire_render_texture(uint16_t dimension, uint8_t sampleCount, uint8_t flags, uint32_t format,
                                         uint32_t divisor);
  TransientHandle acquire_buffer(uint32_t size, uint32_t stride, uint32_t flags, uint32_t type);
  // Gives the slot back and makes the handle invalid; an invalid handle changes nothing.
  void release(TransientHandle& handle);
  void resize(uint32_t width, uint32_t height);
  void shutdown();

  // Keys of the two descriptors (exposed for tests and tools).
  static uint64_t render_texture_key(uint16_t dimension, uint8_t sampleCount, uint8_t flags, uint32_t format,
                                     uint32_t divisor);
  static uint64_t buffer_key(uint32_t size, uint32_t stride, uint32_t flags, uint32_t type);

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  uint32_t mWidth = 0;
  uint32_t mHeight = 0;
  HashMap<uint64_t, TransientEntry> mEntries;

 private:
  // Finds or inserts the entry and takes its lowest free slot; null (after the ERROR) when none is free or
  // the entry is of the other kind.
  TransientEntry* take_slot(uint64_t key, uint16_t kind, uint32_t& slot);
  // The handle of a taken slot; the invalid handle (the slot given back, after an ERROR) when it holds nothing.
  static TransientHandle handle_of(uint64_t key, TransientEntry& e, uint32_t slot);
  void destroy_all();
};

}  // namespace qor
