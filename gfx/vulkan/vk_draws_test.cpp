// Tests of render targets, draws and resolves with dynamic rendering, read back from render textures: a
// triangle's inside, outside and edge, the nearer of two triangles with a depth target, a 4x multisampled edge
// resolved to averaged pixels, draws without targets, topologies that draw nothing, and the viewport.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "core/testing/test_logger.h"
#include "gfx/testing/shader_test_env.h"

namespace qor {
namespace {

using testing::CapturingLogger;
using namespace testing;  // test shader ids

constexpr uint32_t kSize = 16;
using Rgba = std::array<uint8_t, 4>;

// Push constants of the triangle shaders: three clip-space corners (x, y, z, w) and a colour.
struct Triangle {
  float corners[3][4];
  float color[4];
};
static_assert(sizeof(Triangle) == 64);

Triangle triangle(float z, std::array<float, 4> color, bool fullScreen) {
  // Full screen: one triangle covering the whole target. Otherwise the half below the diagonal x + y = 0.
  const float far = fullScreen ? 3.0f : 1.0f;
  Triangle t = {{{-1, -1, z, 1}, {far, -1, z, 1}, {-1, far, z, 1}}, {color[0], color[1], color[2], color[3]}};
  return t;
}

class DrawTest : public ShaderGpuTest {
 protected:
  RenderTexture* target(ETextureFormat format, ESampleCount samples = ESampleCount::Count1) {
    const bool depth = format == ETextureFormat::D32_Float || format == ETextureFormat::D32_Float_S8_UInt;
    const uint8_t usage = uint8_t(depth ? ETextureUsage::DepthStencil : ETextureUsage::RenderTarget);
    return create_render_texture(device, ETextureDimension::Tex2D, kSize, kSize, 1, 1, samples, usage, format, nullptr, "rt");
  }
  // The triangle shaders' description: an RGBA8 target, no culling, depth compared with Less when tested.
  static GraphicsPipelineDesc triangle_desc(bool depthTest, ETextureFormat depthFormat = ETextureFormat::D32_Float) {
    GraphicsPipelineDesc desc;
    desc.colorFormats[0] = ETextureFormat::RGBA8_UNorm;
    desc.cullMode = kCullModeNone;
    desc.depthTest = depthTest;
    desc.depthCompare = EDepthTest::Less;
    desc.depthFormat = depthFormat;
    return desc;
  }
  GraphicsPipeline* pipeline(const GraphicsPipelineDesc& desc) {
    return create_graphics_pipeline(device, &desc, shader(test_triangle_vs), shader(test_triangle_fs));
  }
  GraphicsPipeline* pipeline(bool depthTest) { return pipeline(triangle_desc(depthTest)); }
  std::vector<Rgba> read_pixels(RenderTexture* texture) {
    GraphicsBuffer* buffer = create_buffer(device, kSize * kSize * 4, 4, EBufferType::Readback, 0, "rb");
    run([&] { cmdb_copy_render_texture_to_buffer(cmd, texture, 0, buffer, 0); });
    const std::vector<uint8_t> bytes = read(buffer, kSize * kSize * 4);
    destroy_buffer(buffer);
    std::vector<Rgba> pixels(kSize * kSize);
    for (uint32_t i = 0; i < kSize * kSize; ++i) pixels[i] = {bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], bytes[4 * i + 3]};
    return pixels;
  }
  void clear(RenderTexture* texture, float4 color) { cmdb_clear_render_texture(cmd, texture, &color); }
  void draw(GraphicsPipeline* p, const Triangle& t) {
    cmdb_set_graphics_pipeline_constants(cmd, p, &t);
    cmdb_draw(cmd, p, 1, 1, EDrawTopology::Triangles, false);
  }
};

const Rgba kRed = {255, 0, 0, 255}, kGreen = {0, 255, 0, 255}, kBlue = {0, 0, 255, 255};

TEST_F(DrawTest, ATriangleCoversItsInsideAndLeavesTheClearColourOutside) {
  RenderTexture* rt = target(ETextureFormat::RGBA8_UNorm);
  GraphicsPipeline* p = pipeline(false);
  ASSERT_NE(rt, nullptr);
  ASSERT_NE(p, nullptr);
  run([&] {
    clear(rt, {0, 0, 1, 1});
    cmdb_set_render_target(cmd, rt);
    cmdb_set_viewport(cmd, 0, 0, kSize, kSize);
    draw(p, triangle(0.5f, {1, 0, 0, 1}, false));
  });
  EXPECT_EQ(rt->mLayout, uint32_t(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
  const std::vector<Rgba> pixels = read_pixels(rt);
  // Pixel centres (x + 0.5, y + 0.5) lie inside when x + y < 15 and on the edge when x + y = 15; the edge
  // pixels all follow one rule, so they are all red or all blue.
  const Rgba edge = pixels[15];
  EXPECT_TRUE(edge == kRed || edge == kBlue);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const Rgba expected = x + y < 15 ? kRed : x + y > 15 ? kBlue : edge;
      ASSERT_EQ(pixels[y * kSize + x], expected) << x << ", " << y;
    }
  }
  destroy_graphics_pipeline(p);
  destroy_render_texture(rt);
}

TEST_F(DrawTest, WithADepthTargetTheNearerTriangleWinsInEitherOrder) {
  RenderTexture* rt = target(ETextureFormat::RGBA8_UNorm);
  RenderTexture* depth = target(ETextureFormat::D32_Float);
  GraphicsPipeline* p = pipeline(true);
  ASSERT_NE(depth, nullptr);
  ASSERT_NE(p, nullptr);
  const Triangle nearGreen = triangle(0.25f, {0, 1, 0, 1}, true), farRed = triangle(0.75f, {1, 0, 0, 1}, true);
  for (const bool nearFirst : {true, false}) {
    run([&] {
      clear(rt, {0, 0, 1, 1});
      cmdb_clear_depth(cmd, depth, 1.0f);
      cmdb_set_render_targets_2(cmd, rt, depth);
      cmdb_set_viewport(cmd, 0, 0, kSize, kSize);
      draw(p, nearFirst ? nearGreen : farRed);
      draw(p, nearFirst ? farRed : nearGreen);
    });
    EXPECT_EQ(depth->mLayout, uint32_t(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL));
    EXPECT_EQ(read_pixels(rt), std::vector<Rgba>(kSize * kSize, kGreen)) << "near first: " << nearFirst;
  }
  destroy_graphics_pipeline(p);
  destroy_render_texture(depth);
  destroy_render_texture(rt);
}

// A depth-stencil target with depth and stencil tests: one view is both the depth and the stencil attachment.
TEST_F(DrawTest, ADepthStencilTargetServesBothTests) {
  RenderTexture* rt = target(ETextureFormat::RGBA8_UNorm);
  RenderTexture* depthStencil = target(ETextureFormat::D32_Float_S8_UInt);
  ASSERT_NE(depthStencil, nullptr);
  GraphicsPipelineDesc desc = triangle_desc(true, ETextureFormat::D32_Float_S8_UInt);
  desc.stencilTest = true;
  desc.stencilCompare = EStencilTest::Equal;  // passes where the stencil still holds the reference 0
  desc.stencilPassOp = EStencilOp::IncrementClamp;
  GraphicsPipeline* p = pipeline(desc);
  ASSERT_NE(p, nullptr);
  // Front-facing (counter-clockwise) triangles: the back-face stencil state never passes.
  const auto front = [](Triangle t) {
    for (int i = 0; i < 4; ++i) std::swap(t.corners[1][i], t.corners[2][i]);
    return t;
  };
  run([&] {
    clear(rt, {0, 0, 1, 1});
    cmdb_clear_depth_stencil(cmd, depthStencil, 1.0f, 0);
    cmdb_set_render_targets_2(cmd, rt, depthStencil);
    cmdb_set_viewport(cmd, 0, 0, kSize, kSize);
    draw(p, front(triangle(0.75f, {1, 0, 0, 1}, true)));  // passes both tests and sets the stencil to 1
    draw(p, front(triangle(0.25f, {0, 1, 0, 1}, true)));  // nearer, but the stencil no longer equals 0
    draw(p, triangle(0.1f, {0, 1, 0, 1}, true));          // back-facing: fails the back-face stencil test
  });
  EXPECT_EQ(read_pixels(rt), std::vector<Rgba>(kSize * kSize, kRed));
  destroy_graphics_pipeline(p);
  destroy_render_texture(depthStencil);
  destroy_render_texture(rt);
}

TEST_F(DrawTest, AFourTimesMultisampledEdgeResolvesToAveragedPixels) {
  RenderTexture* msaa = target(ETextureFormat::RGBA8_UNorm, ESampleCount::Count4);
  RenderTexture* resolved = target(ETextureFormat::RGBA8_UNorm);
  GraphicsPipeline* p = pipeline(false);
  ASSERT_NE(msaa, nullptr);
  ASSERT_EQ(msaa->mSampleCount, ESampleCount::Count4);
  run([&] {
    clear(msaa, {0, 0, 0, 1});
    cmdb_set_render_target(cmd, msaa);
    cmdb_set_viewport(cmd, 0, 0, kSize, kSize);
    draw(p, triangle(0.5f, {1, 1, 1, 1}, false));
    cmdb_resolve_render_texture(cmd, msaa, resolved, EResolveMode::Average);
  });
  const std::vector<Rgba> pixels = read_pixels(resolved);
  // The standard 4-sample pattern puts two samples on each side of an edge through the pixel centre: those
  // pixels average to half intensity (one step of tolerance for the unorm rounding); the neighbours are whole.
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      const Rgba& px = pixels[y * kSize + x];
      EXPECT_EQ(px[3], 255);
      if (x + y == 15) {
        EXPECT_NEAR(px[0], 128, 1) << x << ", " << y;
        EXPECT_EQ(px[0], px[1]);
      } else {
        EXPECT_EQ(px[0], x + y < 15 ? 255 : 0) << x << ", " << y;
      }
    }
  }
  // Where the driver makes the sample count dynamic state (the software driver does), the draw set it and the
  // one pipeline served the multisampled target: no variant was compiled while recording.
  if (vk_backend::has_dynamic_sample_count(device)) {
    for (VkPipeline variant : p->mSampleVariants) EXPECT_EQ(variant, VK_NULL_HANDLE);
  } else {
    EXPECT_NE(p->mSampleVariants[uint32_t(ESampleCount::Count4)], VK_NULL_HANDLE);
  }
  destroy_graphics_pipeline(p);
  destroy_render_texture(resolved);
  destroy_render_texture(msaa);
}

TEST_F(DrawTest, DrawsWithoutTargetsOrWithOtherTopologiesDrawNothing) {
  RenderTexture* rt = target(ETextureFormat::RGBA8_UNorm);
  GraphicsPipelineDesc desc;
  desc.colorFormats[0] = ETextureFormat::RGBA8_UNorm;
  desc.cullMode = kCullModeNone;
  GraphicsPipeline* tinted = create_graphics_pipeline(device, &desc, shader(test_triangle_vs), shader(test_tinted_fs));
  ASSERT_NE(tinted, nullptr);
  ConstantBuffer* tint = create_constant_buffer(device, 16, EConstantBufferType::HostWritable);
  const float half[4] = {0.5f, 0.5f, 0.5f, 1.0f};
  set_constant_buffer_data(tint, half, 16);
  GraphicsBuffer* zero = words_buffer(4, 0);
  const Triangle t = triangle(0.5f, {1, 1, 1, 1}, true);
  run([&] { clear(rt, {0, 0, 1, 1}); });
  {
    // Each draw records nothing, so the recording that holds it is refused at its submission.
    CapturingLogger logger;
    begin_command_buffer(cmd);
    cmdb_set_graphics_pipeline_cbuffer(cmd, tinted, "_TintCB", tint);
    cmdb_set_graphics_pipeline_buffer(cmd, tinted, "_TintBuffer", zero);
    cmdb_set_graphics_pipeline_constants(cmd, tinted, &t);
    cmdb_draw(cmd, tinted, 1, 1, EDrawTopology::Triangles, false);  // no target yet
    end_command_buffer(cmd);
    EXPECT_FALSE(submit_and_wait(queue, cmd)) << "a draw without a target was submitted";
    EXPECT_EQ(logger.count("Vulkan API: The API expects at least one render target."), 1u);
    begin_command_buffer(cmd);
    cmdb_set_render_target(cmd, rt);
    cmdb_set_viewport(cmd, 0, 0, kSize, kSize);
    EXPECT_EQ(cmd->mRenderAreaWidth, kSize);
    cmdb_draw(cmd, tinted, 1, 1, EDrawTopology(3), false);  // an empty pass that still moves the ring
    EXPECT_EQ(tinted->mState.mRings[0].mIndex, 1u);
    end_command_buffer(cmd);
    EXPECT_FALSE(submit_and_wait(queue, cmd)) << "a draw of an unknown topology was submitted";
    EXPECT_EQ(logger.count("Vulkan API: A command of the command buffer was not recorded; the command buffer is not "
                           "submitted."), 2u);
    EXPECT_EQ(read_pixels(rt), std::vector<Rgba>(kSize * kSize, kBlue));
  }
  // A depth render texture bound to a graphics pipeline moves to GENERAL with its depth aspect (also when the
  // name is unknown); the validation run checks the aspect.
  RenderTexture* depth = target(ETextureFormat::D32_Float);
  {
    CapturingLogger logger;
    run([&] { cmdb_set_graphics_pipeline_render_texture(cmd, tinted, "_DepthTexture", depth); });
    EXPECT_EQ(depth->mLayout, uint32_t(VK_IMAGE_LAYOUT_GENERAL));
    EXPECT_TRUE(logger.saw("cmdb_set_graphics_pipeline_render_texture unknown binding _DepthTexture"));
  }
  destroy_render_texture(depth);
  // With its bindings the same pipeline tints the whole target.
  run([&] {
    cmdb_set_render_target(cmd, rt);
    cmdb_set_viewport(cmd, 0, 0, kSize, kSize);
    cmdb_set_graphics_pipeline_cbuffer(cmd, tinted, "_TintCB", tint);
    cmdb_set_graphics_pipeline_buffer(cmd, tinted, "_TintBuffer", zero);
    cmdb_set_graphics_pipeline_constants(cmd, tinted, &t);
    cmdb_draw(cmd, tinted, 1, 1, EDrawTopology::Triangles, false);
  });
  const Rgba grey = read_pixels(rt)[0];
  EXPECT_NEAR(grey[0], 128, 1);
  EXPECT_EQ(read_pixels(rt), std::vector<Rgba>(kSize * kSize, grey));
  destroy_buffer(zero);
  destroy_constant_buffer(tint);
  destroy_graphics_pipeline(tinted);
  destroy_render_texture(rt);
}

TEST_F(DrawTest, DepthResolvesFallBackToModesTheDeviceHas) {
  const uint8_t usage = uint8_t(ETextureUsage::DepthStencil);
  RenderTexture* msaa = create_render_texture(device, ETextureDimension::Tex2D, kSize, kSize, 1, 1, ESampleCount::Count4, usage,
                                              ETextureFormat::D32_Float, nullptr, "msaa depth");
  RenderTexture* single = target(ETextureFormat::D32_Float);
  ASSERT_NE(msaa, nullptr);
  ASSERT_NE(single, nullptr);
  VkPhysicalDeviceDepthStencilResolveProperties resolve = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_STENCIL_RESOLVE_PROPERTIES};
  VkPhysicalDeviceProperties2 properties = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &resolve};
  vkGetPhysicalDeviceProperties2(device->mPhysicalDevice, &properties);
  struct Case { EResolveMode mode; VkResolveModeFlagBits vkMode; const char* report; };
  const Case cases[] = {
      {EResolveMode::SampleZero, VK_RESOLVE_MODE_SAMPLE_ZERO_BIT, nullptr},
      {EResolveMode::Max, VK_RESOLVE_MODE_MAX_BIT, nullptr},
      {EResolveMode::Average, VK_RESOLVE_MODE_AVERAGE_BIT,
       "Vulkan API::cmdb_resolve_render_texture EResolveMode::Average unsupported for depth."},
  };
  for (const Case& c : cases) {
    CapturingLogger logger;
    run([&] {
      cmdb_clear_depth(cmd, msaa, 0.25f);
      cmdb_clear_depth(cmd, single, 1.0f);
      cmdb_resolve_render_texture(cmd, msaa, single, c.mode);
    });
    const bool supported = (resolve.supportedDepthResolveModes & c.vkMode) != 0;
    EXPECT_EQ(logger.count("Vulkan API: The device cannot resolve depth with mode " + std::to_string(uint32_t(c.mode)) +
                           "; the first sample is used."),
              supported ? 0u : 1u);
    if (c.report != nullptr) {
      EXPECT_TRUE(logger.saw(c.report));
    }
    EXPECT_EQ(single->mLayout, uint32_t(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL));
    GraphicsBuffer* buffer = create_buffer(device, kSize * kSize * 4, 4, EBufferType::Readback, 0, "rb");
    run([&] { cmdb_copy_render_texture_to_buffer(cmd, single, 0, buffer, 0); });
    const std::vector<uint8_t> bytes = read(buffer, kSize * kSize * 4);
    float depth = 0;
    std::memcpy(&depth, bytes.data() + 4 * (kSize * kSize / 2), 4);
    EXPECT_EQ(depth, 0.25f) << uint32_t(c.mode);  // every sample holds the cleared value
    destroy_buffer(buffer);
  }
  destroy_render_texture(single);
  destroy_render_texture(msaa);
}

TEST_F(DrawTest, ViewportPresentMarkAndOverlayRenderPass) {
  RenderTexture* rt = target(ETextureFormat::RGBA8_UNorm);
  SwapChain* swapChain = reinterpret_cast<SwapChain*>(rt);  // only remembered, never read
  begin_command_buffer(cmd);
  cmdb_set_viewport(cmd, 0, 0, 1920, 1080);
  EXPECT_EQ(cmd->mRenderAreaWidth, 1920u);
  EXPECT_EQ(cmd->mRenderAreaHeight, 1080u);
  cmdb_begin_marker(cmd, "marker", float4{1, 0, 0, 1});
  cmdb_end_marker(cmd);
  cmdb_prepare_present(cmd, rt, swapChain);
  EXPECT_TRUE(cmd->mPresent);
  EXPECT_EQ(cmd->mPresentSwapChain, swapChain);
  EXPECT_EQ(rt->mLayout, uint32_t(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR));
  end_command_buffer(cmd);
  begin_command_buffer(cmd);  // the next recording clears the mark, keeps the render area
  EXPECT_FALSE(cmd->mPresent);
  EXPECT_EQ(cmd->mPresentSwapChain, nullptr);
  EXPECT_EQ(cmd->mRenderAreaWidth, 1920u);
  end_command_buffer(cmd);

  RenderPass* pass = vk_backend::create_render_pass(device, VK_FORMAT_B8G8R8A8_UNORM, VK_SAMPLE_COUNT_1_BIT);
  ASSERT_NE(pass, nullptr);
  EXPECT_NE(pass->mRenderPass, VK_NULL_HANDLE);
  vk_backend::destroy_render_pass(pass);
  destroy_render_texture(rt);
}

}  // namespace
}  // namespace qor
