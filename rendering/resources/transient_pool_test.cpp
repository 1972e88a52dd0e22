// Tests of TransientPool on the software driver: slots 0, 1, 2 and reuse of a released slot's resource, the
// 17th request refused, divisors (0 and 1 one entry; 1921 x 1081 / 2 -> 961 x 541), invalid handles, resize,
// buffer descriptors that differ by flags, a key found with the other kind and a resource that cannot be
// created failing like exhaustion.
#include "rendering/resources/transient_pool.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/testing/test_logger.h"
#include "gfx/graphics_api.h"
#include "gfx/testing/gpu_test_env.h"

namespace qor {
namespace {

using testing::CapturingLogger;

constexpr uint32_t kRGBA16F = uint32_t(ETextureFormat::RGBA16_Float);

class TransientPoolTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    mPool.emplace(memory_globals::get_system_allocator());  // the allocator exists from SetUp on
    mPool->startup(device, 1921, 1081);
  }
  void TearDown() override {
    if (mPool) {
      mPool->shutdown();
      mPool.reset();
    }
    GpuTest::TearDown();
  }
  TransientHandle rt(uint32_t divisor = 1) { return mPool->acquire_render_texture(2, 0, 0, kRGBA16F, divisor); }

  std::optional<TransientPool> mPool;
};

void expect_invalid(const TransientHandle& h) {
  EXPECT_EQ(h.key, ~0ull);
  EXPECT_EQ(h.resource, nullptr);
  EXPECT_EQ(h.slot, 255u);
}

TEST_F(TransientPoolTest, SlotsAreHandedOutLowestFirstAndReused) {
  TransientHandle h[3] = {rt(), rt(), rt()};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(h[i].slot, i);
    ASSERT_NE(h[i].resource, nullptr);
  }
  EXPECT_NE(h[0].resource, h[1].resource);
  EXPECT_NE(h[1].resource, h[2].resource);
  void* second = h[1].resource;
  mPool->release(h[1]);
  expect_invalid(h[1]);
  const TransientHandle again = rt();
  EXPECT_EQ(again.slot, 1u);
  EXPECT_EQ(again.resource, second);
  EXPECT_EQ(device->mLiveTextures.load(), 3u);
}

TEST_F(TransientPoolTest, TheSeventeenthRequestIsRefusedOnce) {
  for (uint32_t i = 0; i < 16; ++i) ASSERT_EQ(rt().slot, i);
  CapturingLogger logger;
  const TransientHandle h = rt();
  expect_invalid(h);
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].tag, "TransientPool");
  EXPECT_EQ(logger.messages[0].text, "Pool is out of render texture of a given type.");
}

TEST_F(TransientPoolTest, DivisorsSizeTheTextures) {
  struct Case { uint32_t divisor, width, height; };
  const Case cases[] = {{0, 1921, 1081}, {1, 1921, 1081}, {2, 961, 541}, {4, 481, 271}};
  for (const Case& c : cases) {
    TransientHandle h = rt(c.divisor);
    ASSERT_NE(h.resource, nullptr) << c.divisor;
    EXPECT_EQ(h.render_texture()->mWidth, c.width) << c.divisor;
    EXPECT_EQ(h.render_texture()->mHeight, c.height) << c.divisor;
    mPool->release(h);
  }
  // 0 and 1 share one entry; 2 and 4 have their own.
  EXPECT_EQ(TransientPool::render_texture_key(2, 0, 0, kRGBA16F, 0), TransientPool::render_texture_key(2, 0, 0, kRGBA16F, 1));
  EXPECT_EQ(mPool->mEntries.size(), 3u);
  EXPECT_EQ(device->mLiveTextures.load(), 3u);
}

TEST_F(TransientPoolTest, ReleasingAnInvalidHandleChangesNothing) {
  TransientHandle held = rt();
  TransientHandle invalid;
  mPool->release(invalid);
  expect_invalid(invalid);
  const TransientEntry* e = mPool->mEntries.find_value(held.key);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->usedMask, 1u);
}

TEST_F(TransientPoolTest, ResizeMakesNewResourcesOfTheNewSize) {
  TransientHandle h = rt(2);
  mPool->release(h);
  mPool->resize(640, 480);
  EXPECT_EQ(device->mLiveTextures.load(), 0u);
  h = rt(2);
  EXPECT_EQ(h.slot, 0u);
  ASSERT_NE(h.resource, nullptr);
  EXPECT_EQ(h.render_texture()->mWidth, 320u);
  EXPECT_EQ(h.render_texture()->mHeight, 240u);
}

TEST_F(TransientPoolTest, BuffersDifferingByFlagsAreSeparateEntries) {
  TransientHandle indirect = mPool->acquire_buffer(16, 4, uint32_t(EBufferFlags::Indirect), 0);
  TransientHandle plain = mPool->acquire_buffer(16, 4, 0, 0);
  EXPECT_NE(indirect.key, plain.key);
  EXPECT_EQ(indirect.slot, 0u);
  EXPECT_EQ(plain.slot, 0u);
  ASSERT_NE(plain.buffer(), nullptr);
  EXPECT_EQ(plain.buffer()->mSize, 16u);
  EXPECT_EQ(plain.buffer()->mFlags, 0u);
  EXPECT_EQ(indirect.buffer()->mFlags, uint32_t(EBufferFlags::Indirect));
}

TEST_F(TransientPoolTest, AKeyOfTheOtherKindFailsLikeExhaustion) {
  // A render-texture entry stored under the key a buffer request computes stands in for a hash collision.
  const uint64_t key = TransientPool::buffer_key(64, 4, 0, 0);
  TransientEntry* e = mPool->mEntries.try_find_or_insert(key);
  ASSERT_NE(e, nullptr);
  e->kind = TransientEntry::kRenderTexture;
  CapturingLogger logger;
  const TransientHandle h = mPool->acquire_buffer(64, 4, 0, 0);
  expect_invalid(h);
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].tag, kAssertTag);
  EXPECT_EQ(logger.messages[0].text, "TransientPool: Hash collision.");
  EXPECT_EQ(e->usedMask, 0u);
  EXPECT_EQ(device->mLiveBuffers.load(), 0u);
}

// A resource the device cannot create (the creation answers null, as a driver out of memory does) gives the
// invalid handle with one ERROR, as exhaustion does, never a valid handle that holds nothing; the slot goes
// back, and once the device can create again the same request gets slot 0 and its resource.
TEST_F(TransientPoolTest, AResourceThatCannotBeCreatedGivesTheInvalidHandle) {
  struct Case {
    const char* kind;
    const char* message;
    TransientHandle (*acquire)(TransientPool&);
  };
  const Case cases[] = {
      {"render texture", "TransientPool: A pooled render texture could not be created.",
       [](TransientPool& p) { return p.acquire_render_texture(2, 0, 0, kRGBA16F, 1); }},
      {"buffer", "TransientPool: A pooled buffer could not be created.",
       [](TransientPool& p) { return p.acquire_buffer(64, 4, 0, 0); }},
  };
  GraphicsAPI& api = get_graphics_api();
  const GraphicsAPI real = api;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    api.create_render_texture = [](GraphicsDevice*, ETextureDimension, uint32_t, uint32_t, uint32_t, uint32_t,
                                   ESampleCount, uint8_t, ETextureFormat, const float4*,
                                   const char*) -> RenderTexture* { return nullptr; };
    api.create_buffer = [](GraphicsDevice*, uint64_t, uint32_t, EBufferType, uint32_t, const char*) -> GraphicsBuffer* {
      return nullptr;
    };
    {
      CapturingLogger logger;
      TransientHandle h = c.acquire(*mPool);
      expect_invalid(h);
      EXPECT_FALSE(h.is_valid());
      ASSERT_EQ(logger.messages.size(), 1u);
      EXPECT_EQ(logger.messages[0].level, ELogLevel::Error);
      EXPECT_EQ(logger.messages[0].text, c.message);
      mPool->release(h);  // an invalid handle changes nothing
    }
    for (const auto& entry : mPool->mEntries) EXPECT_EQ(entry.value.usedMask, 0u) << "the slot went back";
    api.create_render_texture = real.create_render_texture;
    api.create_buffer = real.create_buffer;
    TransientHandle h = c.acquire(*mPool);
    EXPECT_EQ(h.slot, 0u);
    EXPECT_NE(h.resource, nullptr);
    mPool->release(h);
  }
}

TEST_F(TransientPoolTest, ShutdownEmptiesThePoolAndItCanStartAgain) {
  rt();
  mPool->acquire_buffer(32, 4, 0, 0);
  mPool->shutdown();
  EXPECT_EQ(mPool->mEntries.size(), 0u);
  EXPECT_EQ(device->mLiveTextures.load(), 0u);
  EXPECT_EQ(device->mLiveBuffers.load(), 0u);
  mPool->startup(device, 8, 8);
  EXPECT_EQ(rt().slot, 0u);
}

}  // namespace
}  // namespace qor
