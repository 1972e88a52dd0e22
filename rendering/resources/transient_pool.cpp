// TransientPool: descriptor keys, slot search by one bit scan, resource creation on a slot's first use (a
// creation that fails gives the slot back and the invalid handle), release, and destruction of every pooled
// resource on resize and shutdown.
#include "rendering/resources/transient_pool.h"

#include <cstring>

#include "core/hash.h"
#include "core/log.h"
#include "gfx/graphics_api.h"

namespace qor {
namespace {

constexpr const char* kTag = "TransientPool";

}  // namespace

uint64_t TransientPool::render_texture_key(uint16_t dimension, uint8_t sampleCount, uint8_t flags, uint32_t format,
                                           uint32_t divisor) {
  uint8_t d[12];
  const uint32_t div = divisor == 0 ? 1 : divisor;
  std::memcpy(d + 0, &format, 4);
  std::memcpy(d + 4, &dimension, 2);
  d[6] = flags;
  d[7] = sampleCount;
  std::memcpy(d + 8, &div, 4);
  return murmur_hash64a(d, sizeof(d), kSeed);
}

uint64_t TransientPool::buffer_key(uint32_t size, uint32_t stride, uint32_t flags, uint32_t type) {
  const uint32_t d[4] = {size, stride, type, flags};
  return murmur_hash64a(d, sizeof(d), kSeed);
}

void TransientPool::startup(GraphicsDevice* device, uint32_t width, uint32_t height) {
  mDevice = device;
  mWidth = width;
  mHeight = height;
}

TransientEntry* TransientPool::take_slot(uint64_t key, uint16_t kind, uint32_t& slot) {
  TransientEntry* e = mEntries.try_find_or_insert(key);
  if (e == nullptr) {
    QOR_LOG_ERROR(kTag, "TransientPool: out of memory for a new entry.");
    return nullptr;
  }
  if (e->kind == TransientEntry::kNoKind) e->kind = kind;
  if (e->kind != kind) {
    // Another descriptor's entry under the same key: lending its resource would hand out the wrong kind.
    QOR_LOG_ERROR(kAssertTag, "%s", "TransientPool: Hash collision.");
    return nullptr;
  }
  if (e->usedMask == 0xFFFF) {
    QOR_LOG_ERROR(kTag, "Pool is out of %s of a given type.", kind == TransientEntry::kBuffer ? "buffer" : "render texture");
    return nullptr;
  }
  slot = static_cast<uint32_t>(__builtin_ctz(~uint32_t(e->usedMask)));
  e->usedMask = static_cast<uint16_t>(e->usedMask | (1u << slot));
  return e;
}

TransientHandle TransientPool::acquire_render_texture(uint16_t dimension, uint8_t sampleCount, uint8_t flags,
                                                      uint32_t format, uint32_t divisor) {
  const uint64_t key = render_texture_key(dimension, sampleCount, flags, format, divisor);
  uint32_t slot = 0;
  TransientEntry* e = take_slot(key, TransientEntry::kRenderTexture, slot);
  if (e == nullptr) return TransientHandle{};
  if (e->resources[slot] == nullptr) {
    const uint32_t d = divisor == 0 ? 1 : divisor;
    // Ceiling division in 64 bits: a width near 2^32 must not wrap to a tiny texture.
    const uint32_t w = static_cast<uint32_t>((uint64_t(mWidth) + d - 1) / d);
    const uint32_t h = static_cast<uint32_t>((uint64_t(mHeight) + d - 1) / d);
    const float4 clear = {0.0f, 0.0f, 0.0f, 1.0f};
    e->resources[slot] = create_render_texture(mDevice, static_cast<ETextureDimension>(dimension), w, h, 1, 1,
                                               static_cast<ESampleCount>(sampleCount), flags,
                                               static_cast<ETextureFormat>(format), &clear, "Temp RT");
  }
  return handle_of(key, *e, slot);
}

TransientHandle TransientPool::acquire_buffer(uint32_t size, uint32_t stride, uint32_t flags, uint32_t type) {
  const uint64_t key = buffer_key(size, stride, flags, type);
  uint32_t slot = 0;
  TransientEntry* e = take_slot(key, TransientEntry::kBuffer, slot);
  if (e == nullptr) return TransientHandle{};
  if (e->resources[slot] == nullptr)
    e->resources[slot] = create_buffer(mDevice, size, stride, static_cast<EBufferType>(type), flags, "Temp Buffer");
  return handle_of(key, *e, slot);
}

TransientHandle TransientPool::handle_of(uint64_t key, TransientEntry& e, uint32_t slot) {
  if (e.resources[slot] != nullptr) return TransientHandle{key, e.resources[slot], static_cast<uint8_t>(slot)};
  // A slot whose resource could not be made is given back: the request fails as an exhausted one does, and a
  // later request tries to make the resource again.
  e.usedMask = static_cast<uint16_t>(e.usedMask & ~(1u << slot));
  QOR_LOG_ERROR(kTag, "TransientPool: A pooled %s could not be created.",
                e.kind == TransientEntry::kBuffer ? "buffer" : "render texture");
  return TransientHandle{};
}

void TransientPool::release(TransientHandle& handle) {
  if (handle.slot < kSlots) {
    if (TransientEntry* e = mEntries.find_value(handle.key))
      e->usedMask = static_cast<uint16_t>(e->usedMask & ~(1u << handle.slot));
  }
  handle = TransientHandle{};
}

void TransientPool::destroy_all() {
  for (auto& entry : mEntries) {
    TransientEntry& e = entry.value;
    e.usedMask = 0;
    for (void*& r : e.resources) {
      if (r == nullptr) continue;
      if (e.kind == TransientEntry::kBuffer)
        destroy_buffer(static_cast<GraphicsBuffer*>(r));
      else
        destroy_render_texture(static_cast<RenderTexture*>(r));
      r = nullptr;
    }
  }
}

void TransientPool::resize(uint32_t width, uint32_t height) {
  destroy_all();
  mWidth = width;
  mHeight = height;
}

void TransientPool::shutdown() {
  destroy_all();
  mEntries.clear();
}

}  // namespace qor
