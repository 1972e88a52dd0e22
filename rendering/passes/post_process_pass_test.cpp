// Tests of the post-processing pass's final full-screen pass on the software driver, at tiny sizes: the output
// encoding (linear 0.5 -> sRGB 188), each tone-mapping operator against its CPU formula, colour grading with a
// 3D look-up table against a CPU trilinear model, lens distortion against the CPU lens model (a pattern whose
// texels hold their own coordinates shows where every output pixel read from), the vignette, chromatic
// aberration, the push-constant reciprocals of a texture larger than the camera's frame, and the refusals.
#include "rendering/passes/post_process_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/lens_distortion.h"
#include "assets/asset_db.h"
#include "assets/lut_reader.h"
#include "assets/texture_asset.h"
#include "core/singleton.h"
#include "core/testing/temp_path.h"
#include "core/testing/test_logger.h"
#include "core/string_cache.h"
#include "gfx/shader_library.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/recording_backend.h"
#include "gfx/testing/recording_backend_fixture.h"
#include "core/testing/memory_globals_fixture.h"
#include "core/memory_globals.h"
#include "importers/asset_system.h"
#include "rendering/passes/global_constants.h"
#include "rendering/resources/renderer_resources.h"
#include "rendering/resources/texture_manager.h"
#include "rendering/resources/transient_pool.h"
#include "rendering/scene/gpu_camera.h"
#include "rendering/scene/rendering_scene.h"

namespace qor {
namespace {

// ---- CPU models of the shader's formulas ----

double srgb(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}
int srgb_byte(double x) { return int(std::lround(srgb(x) * 255.0)); }

double reinhard(double c) { return c / (1.0 + c); }

void neutral(double c[3]) {
  const double start = 0.8 - 0.04, desaturation = 0.15;
  const double x = std::min({c[0], c[1], c[2]});
  const double offset = x < 0.08 ? x - 6.25 * x * x : 0.04;
  for (int i = 0; i < 3; ++i) c[i] -= offset;
  const double peak = std::max({c[0], c[1], c[2]});
  if (peak < start) return;
  const double d = 1.0 - start;
  const double newPeak = 1.0 - d * d / (peak + d - start);
  const double g = 1.0 - 1.0 / (desaturation * (peak - newPeak) + 1.0);
  for (int i = 0; i < 3; ++i) c[i] = c[i] * newPeak / peak * (1.0 - g) + newPeak * g;
}

void aces(double c[3]) {
  const double in[3][3] = {{0.59719, 0.35458, 0.04823}, {0.07600, 0.90834, 0.01566}, {0.02840, 0.13383, 0.83777}};
  const double out[3][3] = {{1.60475, -0.53108, -0.07367}, {-0.10208, 1.10813, -0.00605}, {-0.00327, -0.07276, 1.07602}};
  double a[3], b[3];
  for (int i = 0; i < 3; ++i) a[i] = in[i][0] * c[0] + in[i][1] * c[1] + in[i][2] * c[2];
  for (int i = 0; i < 3; ++i) a[i] = (a[i] * (a[i] + 0.0245786) - 0.000090537) / (a[i] * (0.983729 * a[i] + 0.4329510) + 0.238081);
  for (int i = 0; i < 3; ++i) b[i] = out[i][0] * a[0] + out[i][1] * a[1] + out[i][2] * a[2];
  for (int i = 0; i < 3; ++i) c[i] = std::clamp(b[i], 0.0, 1.0);
}

// A 3D table of n^3 RGB entries, red fastest, sampled trilinearly at texel centres over 0..1.
struct CpuLut {
  uint32_t n = 0;
  std::vector<float> rgb;
  void sample(const double in[3], double out[3]) const {
    double f[3];
    int i0[3], i1[3];
    for (int a = 0; a < 3; ++a) {
      const double x = std::clamp(in[a], 0.0, 1.0) * double(n - 1);
      i0[a] = std::min(int(std::floor(x)), int(n) - 1);
      i1[a] = std::min(i0[a] + 1, int(n) - 1);
      f[a] = x - i0[a];
    }
    for (int ch = 0; ch < 3; ++ch) {
      double sum = 0.0;
      for (int corner = 0; corner < 8; ++corner) {
        const int r = corner & 1 ? i1[0] : i0[0], g = corner & 2 ? i1[1] : i0[1], b = corner & 4 ? i1[2] : i0[2];
        const double w = (corner & 1 ? f[0] : 1 - f[0]) * (corner & 2 ? f[1] : 1 - f[1]) * (corner & 4 ? f[2] : 1 - f[2]);
        sum += w * rgb[(size_t(b) * n * n + size_t(g) * n + r) * 3 + ch];
      }
      out[ch] = sum;
    }
  }
};

// ---- the fixture ----

// One frame of the final pass: the input texture (cleared to a colour, or filled with RGBA floats), the
// output target, the camera and the exposure.
struct Frame {
  uint32_t texWidth = 4, texHeight = 4;
  ETextureFormat inputFormat = ETextureFormat::RGBA32_Float;
  std::vector<float> input;  // RGBA per texel, row by row; empty: cleared to `clear`
  float4 clear = {0.0f, 0.0f, 0.0f, 1.0f};
  ETextureFormat outputFormat = ETextureFormat::RGBA32_Float;
  uint32_t outWidth = 4, outHeight = 4;
  float4 outputClear = {0.0f, 0.0f, 0.0f, 0.0f};
  GPUCamera camera{};
  float exposureScale = 1.0f;
  uint32_t cameraSlot = 0;   // the global constants' camera slot; the buffer holds one camera
  bool withPool = true;      // a transient pool of the input's size in the context
  bool exhaustPool = false;  // every slot of the FXAA texture's descriptor taken before the pass runs
};

GPUCamera plain_camera(uint32_t width, uint32_t height) {
  GPUCamera camera;
  std::memset(&camera, 0, sizeof(camera));
  EXPECT_TRUE(camera.set_resolution({width, height}));
  camera.set_lut_slot(GPUCamera::kNoSlot);
  camera.set_sampler_slot(GPUCamera::kNoSlot);
  camera.set_distortion_lut_slot(GPUCamera::kNoSlot);
  camera.set_vignette_tint({1.0f, 1.0f, 1.0f});
  return camera;
}

// A texel pattern that holds its own position: red = (x + 0.5) / width, green = (y + 0.5) / height, blue as red.
std::vector<float> coordinate_pattern(uint32_t width, uint32_t height) {
  std::vector<float> p(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      float* t = &p[(size_t(y) * width + x) * 4];
      t[0] = (float(x) + 0.5f) / float(width);
      t[1] = (float(y) + 0.5f) / float(height);
      t[2] = t[0];
      t[3] = 1.0f;
    }
  return p;
}

// A shallow staircase: white right of x = y / 2 + 4, black left of it, 16 x 16.
std::vector<float> staircase(uint32_t size) {
  std::vector<float> p(size_t(size) * size * 4);
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x) {
      const float v = float(x) > float(y) * 0.5f + 4.0f ? 1.0f : 0.0f;
      float* t = &p[(size_t(y) * size + x) * 4];
      t[0] = t[1] = t[2] = v;
      t[3] = 1.0f;
    }
  return p;
}

// A frame of the staircase through a plain camera, input and output both size x size.
Frame staircase_frame(uint32_t size) {
  Frame f;
  f.texWidth = f.texHeight = f.outWidth = f.outHeight = size;
  f.input = staircase(size);
  f.camera = plain_camera(size, size);
  return f;
}

class PostProcessPassTest : public testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    heap = memory_globals::get_system_allocator();
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(heap));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
    // The asset system reads the SMAA look-up textures from the modules' resources folder.
    ASSERT_TRUE(Singleton<StringCache>::create(heap, 0u));
    ASSERT_TRUE(start_asset_system(heap, QOR_RESOURCES_DIR, device, nullptr));
    resources = new RendererResources(heap);
    scene = new RenderingScene(heap);
    resources->mGlobalConstants = create_constant_buffer(device, sizeof(GlobalConstants), EConstantBufferType::HostWritable);
    cameraBuffer = create_buffer(device, sizeof(GPUCamera), sizeof(GPUCamera), EBufferType::Upload, 0, "test cameras");
    ASSERT_NE(resources->mGlobalConstants, nullptr);
    ASSERT_NE(cameraBuffer, nullptr);
  }
  void TearDown() override {
    if (scene != nullptr) {
      scene->mTextureManager.release();  // the test's textures and samplers in the bindless lists
      delete scene;
    }
    if (resources != nullptr) {
      if (resources->mGlobalConstants != nullptr) destroy_constant_buffer(resources->mGlobalConstants);
      resources->mGlobalConstants = nullptr;
      delete resources;
    }
    if (cameraBuffer != nullptr) destroy_buffer(cameraBuffer);
    if (Singleton<AssetDB>::try_get() != nullptr) stop_asset_system();
    if (Singleton<StringCache>::try_get() != nullptr) Singleton<StringCache>::destroy();
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    GpuTest::TearDown();
  }

  // A texture of `format` filled with `bytes` (one level, one layer), placed in no list.
  Texture* make_texture(ETextureDimension dimension, uint32_t w, uint32_t h, uint32_t d, ETextureFormat format,
                        const void* bytes, size_t size) {
    const float4 clear = {0, 0, 0, 1};
    Texture* texture = create_texture(device, dimension, w, h, d, 1, 0, format, &clear, "test texture");
    EXPECT_NE(texture, nullptr);
    GraphicsBuffer* staging = create_buffer(device, size, 4, EBufferType::Upload, 0, "test staging");
    set_buffer_data(staging, bytes, size, 0);
    run([&] { cmdb_copy_buffer_to_texture(cmd, staging, 0, texture, 0, 0); });
    destroy_buffer(staging);
    return texture;
  }

  // Runs the pass over the frame and answers the output target's bytes (empty when the pass could not start).
  // `external`: an initialised pass to run instead of a fresh one.
  std::vector<uint8_t> render(const Frame& f, PostProcessPass* external = nullptr) {
    GlobalConstants globals;
    globals.cameraSlot = f.cameraSlot;
    globals.exposureScale = f.exposureScale;
    globals.width = float(f.texWidth);
    globals.height = float(f.texHeight);
    globals.invWidth = 1.0f / float(f.texWidth);
    globals.invHeight = 1.0f / float(f.texHeight);
    set_constant_buffer_data(resources->mGlobalConstants, &globals, sizeof(globals));
    set_buffer_data(cameraBuffer, &f.camera, sizeof(GPUCamera), 0);

    PostProcessPass own(heap);
    PostProcessPass& pass = external != nullptr ? *external : own;
    if (external == nullptr) {
      EXPECT_TRUE(own.init(device, QOR_RESOURCES_DIR, f.outputFormat));
      own.upload_textures(queue, cmd);
    }
    TransientPool pool(heap);
    pool.startup(device, f.texWidth, f.texHeight);
    std::vector<TransientHandle> taken;
    while (f.exhaustPool && taken.size() < TransientPool::kSlots)
      taken.push_back(pool.acquire_render_texture(uint16_t(ETextureDimension::Tex2D), 0, 0,
                                                  uint32_t(ETextureFormat::R11G11B10_Float), 1));
    RenderTexture* input = create_render_texture(device, ETextureDimension::Tex2D, f.texWidth, f.texHeight, 1, 1,
                                                 ESampleCount::Count1, 0, f.inputFormat, &f.clear, "test input");
    RenderTexture* output = create_render_texture(device, ETextureDimension::Tex2D, f.outWidth, f.outHeight, 1, 1,
                                                  ESampleCount::Count1, 0, f.outputFormat, &f.outputClear, "test output");
    EXPECT_NE(input, nullptr);
    EXPECT_NE(output, nullptr);
    const uint32_t texel = f.outputFormat == ETextureFormat::RGBA32_Float ? 16 : 4;
    const uint64_t outBytes = uint64_t(f.outWidth) * f.outHeight * texel;
    GraphicsBuffer* readback = create_buffer(device, outBytes, 4, EBufferType::Readback, 0, "test readback");
    GraphicsBuffer* staging = nullptr;
    if (!f.input.empty()) {
      staging = create_buffer(device, f.input.size() * 4, 4, EBufferType::Upload, 0, "test input staging");
      set_buffer_data(staging, f.input.data(), f.input.size() * 4, 0);
    }
    run([&] {
      if (staging != nullptr)
        cmdb_copy_buffer_to_texture(cmd, staging, 0, static_cast<Texture*>(input), 0, 0);
      else
        cmdb_clear_render_texture(cmd, input, &f.clear);
      cmdb_clear_render_texture(cmd, output, &f.outputClear);
      PostProcessContext ctx;
      ctx.resources = resources;
      ctx.scene = scene;
      ctx.camera = &f.camera;
      ctx.cmd = cmd;
      ctx.inputColor = input;
      ctx.outputTarget = output;
      ctx.cameraBuffer = cameraBuffer;
      ctx.pool = f.withPool ? &pool : nullptr;
      pass.execute(ctx);
      cmdb_copy_render_texture_to_buffer(cmd, output, 0, readback, 0);
    });
    std::vector<uint8_t> bytes = read(readback, outBytes);
    if (staging != nullptr) destroy_buffer(staging);
    destroy_buffer(readback);
    destroy_render_texture(input);
    destroy_render_texture(output);
    own.release();
    for (TransientHandle& h : taken) pool.release(h);
    for (const auto& e : pool.mEntries) EXPECT_EQ(e.value.usedMask, 0u) << "a pooled texture was kept";
    pool.shutdown();
    return bytes;
  }

  static std::vector<float> as_floats(const std::vector<uint8_t>& bytes) {
    std::vector<float> f(bytes.size() / 4);
    std::memcpy(f.data(), bytes.data(), f.size() * 4);
    return f;
  }

  Allocator* heap = nullptr;
  RendererResources* resources = nullptr;
  RenderingScene* scene = nullptr;
  GraphicsBuffer* cameraBuffer = nullptr;
};

// In a validation run the layer really watches this program's device.
TEST_F(PostProcessPassTest, TheValidationLayerWatchesAValidationRun) {
  if (!testing::validation_run()) GTEST_SKIP() << "not a validation run";
  expect_the_layer_to_report_a_misuse();
}

// ---- output encoding ----

TEST_F(PostProcessPassTest, LinearHalfBecomesSrgb188ThroughTheShaderOrTheFormat) {
  const struct {
    ETextureFormat output;
    bool shaderEncodes;
  } kCases[] = {{ETextureFormat::RGBA8_UNorm, true}, {ETextureFormat::RGBA8_SRGB, false},
                {ETextureFormat::BGRA8_SRGB, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(int(c.output));
    EXPECT_EQ(final_pass_encodes_srgb(c.output), c.shaderEncodes);
    Frame f;
    f.inputFormat = ETextureFormat::R11G11B10_Float;  // the renderer's linear colour
    f.clear = {0.5f, 0.5f, 0.5f, 1.0f};
    f.outputFormat = c.output;
    f.camera = plain_camera(4, 4);
    const std::vector<uint8_t> out = render(f);
    ASSERT_EQ(out.size(), 64u);
    for (uint32_t p = 0; p < 16; ++p) {
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[p * 4 + ch], 188, 1) << "pixel " << p << " channel " << ch;
      EXPECT_EQ(out[p * 4 + 3], 255);
    }
  }
  EXPECT_FALSE(final_pass_encodes_srgb(ETextureFormat::RGBA16_Float));
}

TEST_F(PostProcessPassTest, ExposureScalesTheLinearColourBeforeEncoding) {
  Frame f;
  f.clear = {0.25f, 0.125f, 0.0625f, 1.0f};
  f.outputFormat = ETextureFormat::RGBA8_UNorm;
  f.camera = plain_camera(4, 4);
  f.exposureScale = 2.0f;
  const std::vector<uint8_t> out = render(f);
  ASSERT_EQ(out.size(), 64u);
  EXPECT_NEAR(out[0], srgb_byte(0.5), 1);
  EXPECT_NEAR(out[1], srgb_byte(0.25), 1);
  EXPECT_NEAR(out[2], srgb_byte(0.125), 1);
}

// ---- tone mapping ----

TEST_F(PostProcessPassTest, EachToneMapperMatchesItsFormula) {
  // Four texels of one row: greys and a saturated colour, below and far above 1.
  const float kTexels[4][3] = {{0.05f, 0.05f, 0.05f}, {0.5f, 0.5f, 0.5f}, {2.0f, 1.0f, 0.25f}, {8.0f, 8.0f, 8.0f}};
  std::vector<float> input;
  for (const auto& t : kTexels) input.insert(input.end(), {t[0], t[1], t[2], 1.0f});
  const struct {
    EToneMapper mapper;
    const char* name;
  } kCases[] = {{EToneMapper::Off, "off"},
                {EToneMapper::Reinhard, "reinhard"},
                {EToneMapper::Neutral, "neutral"},
                {EToneMapper::ACES_1_3, "aces"}};
  std::vector<std::vector<uint8_t>> outputs;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Frame f;
    f.texWidth = f.outWidth = 4;
    f.texHeight = f.outHeight = 1;
    f.input = input;
    f.outputFormat = ETextureFormat::RGBA8_UNorm;
    f.camera = plain_camera(4, 1);
    f.camera.set_tone_mapper(c.mapper);
    const std::vector<uint8_t> out = render(f);
    ASSERT_EQ(out.size(), 16u);
    for (int p = 0; p < 4; ++p) {
      double expected[3] = {kTexels[p][0], kTexels[p][1], kTexels[p][2]};
      if (c.mapper == EToneMapper::Reinhard)
        for (double& e : expected) e = reinhard(e);
      if (c.mapper == EToneMapper::Neutral) neutral(expected);
      if (c.mapper == EToneMapper::ACES_1_3) aces(expected);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(out[p * 4 + ch], srgb_byte(expected[ch]), 1) << "texel " << p << " channel " << ch;
    }
    outputs.push_back(out);
  }
  // The operators differ from each other where the colour is bright.
  for (size_t a = 0; a < outputs.size(); ++a)
    for (size_t b = a + 1; b < outputs.size(); ++b)
      EXPECT_NE(outputs[a], outputs[b]) << kCases[a].name << " and " << kCases[b].name;
}

// ---- look-up tables ----

class PostProcessLutTest : public PostProcessPassTest {
 protected:
  // Loads a ".cube" file into the scene's 3D list at slot 0; the CPU copy of its table goes to `lut`.
  void load_lut(const std::string& path, CpuLut& lut) {
    LutFile file(heap);
    ASSERT_TRUE(load_lut_file(path.c_str(), file)) << path;
    ASSERT_FALSE(file.tables.empty());
    const LutTable& table = file.tables[file.tables.size() - 1];
    ASSERT_EQ(table.dimension, 3u);
    ASSERT_EQ(table.dataType, ELutDataType::Float32);
    ASSERT_EQ(table.channels, 3u);
    lut.n = table.sizeX;
    lut.rgb.resize(table.entry_count() * 3);
    std::memcpy(lut.rgb.data(), file.table_data(table), lut.rgb.size() * 4);
    std::vector<float> rgba;
    for (uint64_t i = 0; i < table.entry_count(); ++i)
      rgba.insert(rgba.end(), {lut.rgb[i * 3], lut.rgb[i * 3 + 1], lut.rgb[i * 3 + 2], 1.0f});
    Texture* texture = make_texture(ETextureDimension::Tex3D, lut.n, lut.n, lut.n, ETextureFormat::RGBA32_Float,
                                    rgba.data(), rgba.size() * 4);
    ASSERT_TRUE(scene->mTextureManager.mTextures3D.push_back(texture));
  }
  // Input colours spread over the cube (and one beyond it), 4 x 2 texels.
  static std::vector<float> lut_input() {
    return {0.1f, 0.2f, 0.3f, 1, 0.9f, 0.1f, 0.5f, 1, 0.33f, 0.66f, 0.99f, 1, 0.5f, 0.5f, 0.5f, 1,
            0.0f, 0.0f, 0.0f, 1, 1.0f, 1.0f, 1.0f, 1, 0.7f, 0.45f, 0.05f, 1, 1.5f, 0.25f, 0.8f, 1};
  }
};

TEST_F(PostProcessLutTest, ALookUpTableIsAppliedAsTheTrilinearModelSays) {
  // A small table that bends every channel and swaps red and blue: out = (b^2, sqrt(g), r).
  const std::filesystem::path path = testing::unique_test_temp_path("grade") += ".cube";
  {
    std::ofstream file(path);
    const int n = 5;
    file << "TITLE \"test grade\"\nLUT_3D_SIZE " << n << "\n";
    for (int b = 0; b < n; ++b)
      for (int g = 0; g < n; ++g)
        for (int r = 0; r < n; ++r) {
          const double R = r / double(n - 1), G = g / double(n - 1), B = b / double(n - 1);
          file << B * B << " " << std::sqrt(G) << " " << R << "\n";
        }
  }
  CpuLut lut;
  load_lut(path.string(), lut);
  std::filesystem::remove(path);
  if (HasFatalFailure()) return;
  ASSERT_EQ(lut.n, 5u);

  // Through the camera's sampler slot and, without one, through the pass's own linear sampler.
  for (bool cameraSampler : {true, false}) {
    SCOPED_TRACE(cameraSampler ? "camera sampler" : "pass sampler");
    if (cameraSampler && scene->mTextureManager.mSamplers.size() == 0) {
      SamplerDesc desc;
      desc.addressU = desc.addressV = desc.addressW = ESamplerAddressMode::Clamp;
      ASSERT_TRUE(scene->mTextureManager.mSamplers.push_back(create_sampler(device, &desc)));
    }
    Frame f;
    f.texWidth = f.outWidth = 4;
    f.texHeight = f.outHeight = 2;
    f.input = lut_input();
    f.camera = plain_camera(4, 2);
    f.camera.set_tone_mapper(EToneMapper::LUT);
    f.camera.set_lut_slot(0);
    f.camera.set_sampler_slot(cameraSampler ? 0 : GPUCamera::kNoSlot);
    const std::vector<float> out = as_floats(render(f));
    ASSERT_EQ(out.size(), 32u);
    double largestChange = 0.0;
    for (int p = 0; p < 8; ++p) {
      const double in[3] = {f.input[p * 4], f.input[p * 4 + 1], f.input[p * 4 + 2]};
      double expected[3];
      lut.sample(in, expected);
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(out[p * 4 + ch], expected[ch], 0.01) << "texel " << p << " channel " << ch;
        largestChange = std::max(largestChange, std::fabs(out[p * 4 + ch] - std::clamp(in[ch], 0.0, 1.0)));
      }
    }
    EXPECT_GT(largestChange, 0.3) << "the table visibly changes the colours";
  }
}

TEST_F(PostProcessLutTest, AColourGradeFromAReleasedGameMatchesTheModel) {
  const std::string path = std::string(QOR_SOURCE_DIR) + "/../shared/testdata/luts/tinyglade-Cold_Ice.cube";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "the shared test data is not at " << path;
  CpuLut lut;
  load_lut(path, lut);
  if (HasFatalFailure()) return;
  ASSERT_EQ(lut.n, 16u);
  Frame f;
  f.texWidth = f.outWidth = 4;
  f.texHeight = f.outHeight = 2;
  f.input = lut_input();
  f.outputFormat = ETextureFormat::RGBA8_UNorm;  // graded, then encoded by the shader
  f.camera = plain_camera(4, 2);
  f.camera.set_tone_mapper(EToneMapper::LUT);
  f.camera.set_lut_slot(0);
  const std::vector<uint8_t> out = render(f);
  ASSERT_EQ(out.size(), 32u);
  int largestChange = 0;
  for (int p = 0; p < 8; ++p) {
    const double in[3] = {f.input[p * 4], f.input[p * 4 + 1], f.input[p * 4 + 2]};
    double expected[3];
    lut.sample(in, expected);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(out[p * 4 + ch], srgb_byte(expected[ch]), 2) << "texel " << p << " channel " << ch;
      largestChange = std::max(largestChange, std::abs(out[p * 4 + ch] - srgb_byte(in[ch])));
    }
  }
  EXPECT_GT(largestChange, 10);
}

TEST_F(PostProcessLutTest, ASlotPastTheBoundListACameraPastTheBufferOrAListWithAHoleReadsNoTable) {
  CpuLut unused;
  const std::filesystem::path path = testing::unique_test_temp_path("dark") += ".cube";
  {
    std::ofstream file(path);
    file << "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) file << "0 0 0\n";  // everything black
  }
  load_lut(path.string(), unused);
  std::filesystem::remove(path);
  if (HasFatalFailure()) return;
  Frame f;
  f.clear = {0.5f, 0.25f, 0.75f, 1.0f};
  f.camera = plain_camera(4, 4);
  f.camera.set_tone_mapper(EToneMapper::LUT);

  f.camera.set_lut_slot(0);
  EXPECT_NEAR(as_floats(render(f))[0], 0.0f, 1e-6f) << "slot 0 is bound: the black table applies";

  f.camera.set_lut_slot(1);  // past the one-element list
  std::vector<float> out = as_floats(render(f));
  EXPECT_NEAR(out[0], 0.5f, 1e-3f);
  EXPECT_NEAR(out[2], 0.75f, 1e-3f);

  // A camera slot past the camera buffer reads no camera settings, so no table either.
  f.camera.set_lut_slot(0);
  f.cameraSlot = 1;
  out = as_floats(render(f));
  EXPECT_NEAR(out[0], 0.5f, 1e-3f);
  EXPECT_NEAR(out[2], 0.75f, 1e-3f);
  f.cameraSlot = 0;

  // A list with a null element is not bound at all, so no slot of it is read.
  ASSERT_TRUE(scene->mTextureManager.mTextures3D.push_back(nullptr));
  f.camera.set_lut_slot(0);
  testing::CapturingLogger log;
  out = as_floats(render(f));
  EXPECT_NEAR(out[0], 0.5f, 1e-3f);
  EXPECT_TRUE(log.saw("PostProcessPass: element 1 of _BindlessTextures3D has no object; the list is not used this frame."));
  scene->mTextureManager.mTextures3D.shrink(1);
}

// ---- lens effects ----

// Where an output pixel read from, in input texels, from the coordinate pattern.
struct SourceTexel {
  double x, y;
};

TEST_F(PostProcessPassTest, LensDistortionMovesThePatternAsTheLensModelSays) {
  const uint32_t w = 48, h = 32;
  const float aspect = float(w) / float(h), fov = 1.5707964f;  // 90 degrees
  const struct {
    float k1;
    double visibleShift;  // texels the pattern must move somewhere
    const char* name;
  } kCases[] = {{0.3f, 2.0, "pincushion"}, {-0.03f, 1.0, "barrel"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LensDistortion lens;
    lens.k1 = c.k1;
    TextureAsset table(heap);
    ASSERT_TRUE(lens.build_lut(aspect, fov, table));
    ASSERT_EQ(table.pixels.size(), 1024u);
    scene->mTextureManager.release();
    Texture* texture = make_texture(ETextureDimension::Tex2D, 256, 1, 1, ETextureFormat::R32_Float,
                                    table.pixels.data(), table.pixels.size());
    ASSERT_TRUE(scene->mTextureManager.mTextures2D.push_back(texture));

    Frame f;
    f.texWidth = f.outWidth = w;
    f.texHeight = f.outHeight = h;
    f.input = coordinate_pattern(w, h);
    f.camera = plain_camera(w, h);
    f.camera.set_distortion_lut_slot(0);
    const std::vector<float> out = as_floats(render(f));
    ASSERT_EQ(out.size(), size_t(w) * h * 4);

    // The lens model: an output pixel at distorted tangent radius rd reads the rendered (undistorted, wider
    // by d / d') frame at undistort(rd) / rd * d / d' times its position.
    const double d = std::tan(fov / 2.0);
    const double dPrime = std::tan(lens.distorted_fov(aspect, fov) / 2.0);
    double largestShift = 0.0, largestError = 0.0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const double nx = (x + 0.5) / w * 2.0 - 1.0, ny = (y + 0.5) / h * 2.0 - 1.0;
        const double rho = std::sqrt(nx * nx * aspect * aspect + ny * ny);
        double scale = d / dPrime;
        if (rho > 0.0) scale *= lens.undistort(float(rho * d)) / (rho * d);
        const SourceTexel expected = {std::clamp((nx * scale * 0.5 + 0.5) * w, 0.5, w - 0.5),
                                      std::clamp((ny * scale * 0.5 + 0.5) * h, 0.5, h - 0.5)};
        const SourceTexel seen = {out[(y * w + x) * 4] * double(w), out[(y * w + x) * 4 + 1] * double(h)};
        largestError = std::max({largestError, std::fabs(seen.x - expected.x), std::fabs(seen.y - expected.y)});
        largestShift = std::max({largestShift, std::fabs(seen.x - (x + 0.5)), std::fabs(seen.y - (y + 0.5))});
      }
    EXPECT_LT(largestError, 0.25) << "texels between the output and the lens model";
    EXPECT_GT(largestShift, c.visibleShift) << "the distortion visibly moves the pattern";
  }
}

TEST_F(PostProcessPassTest, VignetteDarkensTheCornersAndNotTheCentre) {
  const uint32_t w = 16, h = 16;
  Frame f;
  f.texWidth = f.outWidth = w;
  f.texHeight = f.outHeight = h;
  f.clear = {0.5f, 0.5f, 0.5f, 1.0f};
  f.camera = plain_camera(w, h);
  f.camera.set_vignette_strength(0.8f);
  f.camera.set_vignette_k1(0.5f);
  f.camera.set_vignette_tint({1.0f, 1.0f, 0.5f});
  const std::vector<float> out = as_floats(render(f));
  ASSERT_EQ(out.size(), size_t(w) * h * 4);
  auto expected = [&](uint32_t x, uint32_t y, int ch) {
    const double nx = (x + 0.5) / w * 2.0 - 1.0, ny = (y + 0.5) / h * 2.0 - 1.0;
    const double r2 = (nx * nx + ny * ny) / 2.0;  // aspect 1: the corner at 1
    const double g = std::clamp(0.8 * r2 * (1.0 + 0.5 * r2), 0.0, 1.0);
    const double tint = ch == 2 ? 0.5 : 1.0;
    return 0.5 * std::max(1.0 - g * tint, 0.0);
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[(y * w + x) * 4 + ch], expected(x, y, ch), 2e-3);
  const float centre = out[((h / 2) * w + w / 2) * 4];
  const float corner = out[0];
  EXPECT_GT(centre, 0.49f);
  EXPECT_LT(corner, 0.2f);
  EXPECT_GT(out[2], corner) << "the blue tint of one half darkens blue less";
}

TEST_F(PostProcessPassTest, ChromaticAberrationPullsRedAndBlueApartAtTheEdges) {
  const uint32_t w = 32, h = 16;
  Frame f;
  f.texWidth = f.outWidth = w;
  f.texHeight = f.outHeight = h;
  f.input = coordinate_pattern(w, h);  // red and blue both hold x
  f.camera = plain_camera(w, h);
  f.camera.set_chromatic_aberration({0.04f, -0.04f});
  const std::vector<float> out = as_floats(render(f));
  ASSERT_EQ(out.size(), size_t(w) * h * 4);
  auto at = [&](uint32_t x, uint32_t y, int ch) { return double(out[(y * w + x) * 4 + ch]) * w; };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double nx = (x + 0.5) / w * 2.0 - 1.0;
      EXPECT_NEAR(at(x, y, 0), std::clamp((nx * 1.04 * 0.5 + 0.5) * w, 0.5, w - 0.5), 0.05);
      EXPECT_NEAR(at(x, y, 2), std::clamp((nx * 0.96 * 0.5 + 0.5) * w, 0.5, w - 0.5), 0.05);
      EXPECT_NEAR(out[(y * w + x) * 4 + 1] * double(h), y + 0.5, 0.05) << "green stays in place";
    }
  // The right edge: red from further out than blue; the left edge the other way; the centre together.
  EXPECT_GT(at(w - 2, h / 2, 0) - at(w - 2, h / 2, 2), 1.0);
  EXPECT_LT(at(1, h / 2, 0) - at(1, h / 2, 2), -1.0);
  EXPECT_NEAR(at(w / 2, h / 2, 0), at(w / 2, h / 2, 2), 0.1);
}

// ---- frame size and refusals ----

TEST_F(PostProcessPassTest, ThePushConstantsAreTheReciprocalsOfTheInputTextureNotOfTheCamera) {
  // A 32 x 32 renderer-size texture, a 12 x 8 camera frame at its top-left corner, a 32 x 32 output: every
  // output pixel of the frame reads its own texel, and only the frame is written.
  const uint32_t size = 32, w = 12, h = 8;
  Frame f;
  f.texWidth = f.texHeight = f.outWidth = f.outHeight = size;
  f.input = coordinate_pattern(size, size);
  f.outputClear = {-1.0f, -1.0f, -1.0f, -1.0f};
  f.camera = plain_camera(w, h);
  const std::vector<float> out = as_floats(render(f));
  ASSERT_EQ(out.size(), size_t(size) * size * 4);
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x) {
      const float* p = &out[(y * size + x) * 4];
      if (x < w && y < h) {
        EXPECT_NEAR(p[0] * size, x + 0.5, 1e-3) << x << "," << y;
        EXPECT_NEAR(p[1] * size, y + 0.5, 1e-3) << x << "," << y;
      } else {
        EXPECT_EQ(p[0], -1.0f) << "outside the frame at " << x << "," << y;
      }
    }
}

TEST_F(PostProcessPassTest, SmaaAndMultisampledModesLeaveAFlatFrameAsTheFinalPassAloneShowsIt) {
  Frame f;
  f.clear = {0.25f, 0.5f, 0.75f, 1.0f};
  f.camera = plain_camera(4, 4);
  const std::vector<uint8_t> reference = render(f);
  for (EAntiAliasing mode : {EAntiAliasing::SMAA, EAntiAliasing::MSAA_4x}) {
    SCOPED_TRACE(int(mode));
    f.camera.set_anti_aliasing(mode);
    testing::CapturingLogger log;
    EXPECT_EQ(render(f), reference);
    EXPECT_TRUE(log.messages.empty()) << log.messages[0].text;
  }
}

// A missing look-up texture is neither created nor uploaded; SMAA frames then show the frame without
// anti-aliasing, with one WARNING.
TEST_F(PostProcessPassTest, WithoutItsLookUpTexturesSmaaShowsTheFrameWithoutAntiAliasingAndSaysItOnce) {
  const uint32_t size = 16;
  Frame f = staircase_frame(size);
  const std::vector<uint8_t> plain = render(f);
  f.camera.set_anti_aliasing(EAntiAliasing::SMAA);
  for (const char* folder : {"/nonexistent-resources", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(folder != nullptr ? folder : "no asset database");
    if (folder == nullptr) stop_asset_system();
    testing::CapturingLogger log;
    PostProcessPass pass(heap);
    ASSERT_TRUE(pass.init(device, folder != nullptr ? folder : QOR_RESOURCES_DIR, f.outputFormat));
    EXPECT_EQ(log.count("PostProcessPass: Failed to texture."), 2u);
    pass.upload_textures(queue, cmd);  // nothing to upload
    log.clear();
    EXPECT_EQ(render(f, &pass), plain);
    EXPECT_EQ(render(f, &pass), plain);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].level, ELogLevel::Warning);
    EXPECT_EQ(log.messages[0].text, "PostProcessPass: the SMAA look-up textures are missing; the frame is shown "
                                    "without anti-aliasing.");
    pass.release();
  }
}

TEST_F(PostProcessPassTest, FxaaSoftensAStaircaseAndLeavesFlatAreasAlone) {
  const uint32_t size = 16;
  Frame f = staircase_frame(size);
  const std::vector<float> plain = as_floats(render(f));
  f.camera.set_anti_aliasing(EAntiAliasing::FXAA);
  testing::CapturingLogger log;
  const std::vector<float> smoothed = as_floats(render(f));
  EXPECT_TRUE(log.messages.empty()) << log.messages[0].text;
  ASSERT_EQ(plain.size(), size_t(size) * size * 4);
  ASSERT_EQ(smoothed.size(), plain.size());
  EXPECT_EQ(plain, f.input) << "without FXAA the colour passes through";
  int blended = 0;
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x) {
      const float v = smoothed[(y * size + x) * 4];
      const float edgeX = float(y) * 0.5f + 4.0f;
      if (std::fabs(float(x) - edgeX) >= 3.0f) {
        EXPECT_EQ(v, plain[(y * size + x) * 4]) << "flat area at " << x << "," << y;
      } else if (v > 0.05f && v < 0.95f) {
        ++blended;
      }
      EXPECT_EQ(smoothed[(y * size + x) * 4 + 1], v) << "grey stays grey";
    }
  EXPECT_GE(blended, int(size)) << "the staircase's pixels get intermediate values";
}

TEST_F(PostProcessPassTest, FxaaWithoutAPooledTextureShowsTheFrameWithoutIt) {
  const uint32_t size = 16;
  Frame f = staircase_frame(size);
  const std::vector<uint8_t> plain = render(f);
  f.camera.set_anti_aliasing(EAntiAliasing::FXAA);
  for (int exhausted = 0; exhausted < 2; ++exhausted) {
    f.exhaustPool = exhausted == 1;
    f.withPool = exhausted == 1;
    testing::CapturingLogger log;
    EXPECT_EQ(render(f), plain);
    EXPECT_TRUE(log.saw(exhausted ? "PostProcessPass: no transient texture of the frame's size for FXAA; the frame "
                                    "is shown without it."
                                  : "PostProcessPass: FXAA needs its pipeline and the transient pool; the frame is "
                                    "shown without it."));
  }
}

TEST_F(PostProcessPassTest, AnIncompleteContextOrAFrameLargerThanTheTargetDrawsNothing) {
  Frame f;
  f.clear = {0.5f, 0.5f, 0.5f, 1.0f};
  f.outputClear = {-1.0f, -1.0f, -1.0f, -1.0f};
  f.camera = plain_camera(8, 4);  // wider than the 4 x 4 target
  testing::CapturingLogger log;
  std::vector<float> out = as_floats(render(f));
  ASSERT_EQ(out.size(), 64u);
  for (float v : out) EXPECT_EQ(v, -1.0f);
  EXPECT_TRUE(log.saw("PostProcessPass: the camera's 8 x 4 frame does not fit the 4 x 4 output target; the pass is "
                      "skipped."));

  PostProcessPass pass(heap);
  ASSERT_TRUE(pass.init(device, QOR_RESOURCES_DIR, ETextureFormat::RGBA32_Float));
  log.clear();
  run([&] {
    PostProcessContext ctx;  // nothing in it
    pass.execute(ctx);
  });
  EXPECT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages.empty() ? ELogLevel::Info : log.messages[0].level, ELogLevel::Error);
  pass.release();
  pass.release();  // a second release finds nothing to destroy

  PostProcessPass refused(heap);
  EXPECT_FALSE(refused.init(nullptr, QOR_RESOURCES_DIR, ETextureFormat::RGBA8_UNorm));
  EXPECT_FALSE(refused.init(device, QOR_RESOURCES_DIR, ETextureFormat::None));
  refused.release();
}

TEST_F(PostProcessPassTest, ReloadingTheShadersKeepsThePassWorkingAndReleasedShadersDrawNothing) {
  PostProcessPass pass(heap);
  ASSERT_TRUE(pass.init(device, QOR_RESOURCES_DIR, ETextureFormat::RGBA8_UNorm));
  Frame f;
  f.clear = {0.5f, 0.5f, 0.5f, 1.0f};
  f.outputFormat = ETextureFormat::RGBA8_UNorm;
  f.camera = plain_camera(4, 4);
  pass.reload_shaders();
  EXPECT_NEAR(render(f, &pass)[0], 188, 1);
  pass.release_shaders();
  {
    testing::CapturingLogger log;
    EXPECT_EQ(render(f, &pass)[0], 0) << "no pipeline, nothing drawn";
    EXPECT_TRUE(log.saw("PostProcessPass: the final pipeline is missing; the pass is skipped."));
  }
  pass.reload_shaders();
  EXPECT_NEAR(render(f, &pass)[0], 188, 1);
  pass.release();
}


// A hard diagonal edge at 64 x 64: white right of x = y, black left of it.
std::vector<float> diagonal(uint32_t size) {
  std::vector<float> p(size_t(size) * size * 4);
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x) {
      const float v = x > y ? 1.0f : 0.0f;
      float* t = &p[(size_t(y) * size + x) * 4];
      t[0] = t[1] = t[2] = v;
      t[3] = 1.0f;
    }
  return p;
}

TEST_F(PostProcessPassTest, FxaaAndSmaaEachSoftenAHardDiagonalEdgeAndLeaveFlatRegionsAlone) {
  const uint32_t size = 64;
  Frame f;
  f.texWidth = f.texHeight = f.outWidth = f.outHeight = size;
  f.input = diagonal(size);
  f.camera = plain_camera(size, size);
  const std::vector<float> plain = as_floats(render(f));
  ASSERT_EQ(plain, f.input) << "without anti-aliasing the colour passes through";
  for (EAntiAliasing mode : {EAntiAliasing::FXAA, EAntiAliasing::SMAA}) {
    SCOPED_TRACE(int(mode));
    f.camera.set_anti_aliasing(mode);
    testing::CapturingLogger log;
    const std::vector<float> smoothed = as_floats(render(f));
    EXPECT_TRUE(log.messages.empty()) << log.messages[0].text;
    ASSERT_EQ(smoothed.size(), plain.size());
    int blended = 0;
    for (uint32_t y = 0; y < size; ++y)
      for (uint32_t x = 0; x < size; ++x) {
        const size_t i = (size_t(y) * size + x) * 4;
        const float v = smoothed[i];
        if (std::abs(int(x) - int(y)) >= 3) {
          EXPECT_EQ(v, plain[i]) << "flat region at " << x << "," << y;
        } else if (v > 0.05f && v < 0.95f) {
          ++blended;
        }
        EXPECT_EQ(smoothed[i + 1], v) << "grey stays grey";
      }
    EXPECT_GE(blended, int(size) / 2) << "the edge's pixels get intermediate values";
    if (mode == EAntiAliasing::SMAA) {
      // Away from the image's borders SMAA follows the diagonal as one line: each pair of pixels beside it
      // shares the step evenly, about a quarter on the dark side and three quarters on the bright one.
      for (uint32_t y = 16; y < 48; ++y) {
        const float dark = smoothed[(size_t(y) * size + y) * 4];
        const float bright = smoothed[(size_t(y) * size + y + 1) * 4];
        EXPECT_NEAR(dark + bright, 1.0f, 0.05f) << y;
        EXPECT_GT(dark, 0.15f) << y;
        EXPECT_LT(dark, 0.35f) << y;
      }
    }
  }
}

// A 16 x 16 camera frame in the top-left corner of 32 x 32 renderer-size textures, with something else (bright
// stripes, left by a larger camera) past its right and bottom edges: FXAA and SMAA see only the frame, so the frame
// comes out as the same frame alone in textures of its own size gives it, and a flat frame stays flat.
TEST_F(PostProcessPassTest, FxaaAndSmaaReadNothingPastTheCamerasFrame) {
  const uint32_t size = 32, frame = 16;
  struct Case {
    const char* what;
    std::vector<float> (*content)(uint32_t);  // the frame's pixels, frame x frame
  };
  const Case contents[] = {
      {"a flat grey frame",
       [](uint32_t n) {
         std::vector<float> p(size_t(n) * n * 4, 0.5f);
         for (size_t i = 3; i < p.size(); i += 4) p[i] = 1.0f;
         return p;
       }},
      {"a diagonal edge", diagonal},
  };
  for (const Case& c : contents) {
    const std::vector<float> own = c.content(frame);
    // The frame alone, in textures of its size.
    Frame alone;
    alone.texWidth = alone.texHeight = alone.outWidth = alone.outHeight = frame;
    alone.input = own;
    alone.camera = plain_camera(frame, frame);
    // The same frame inside larger textures, with bright stripes past its edges.
    Frame inside;
    inside.texWidth = inside.texHeight = inside.outWidth = inside.outHeight = size;
    inside.input.assign(size_t(size) * size * 4, 0.0f);
    for (uint32_t y = 0; y < size; ++y)
      for (uint32_t x = 0; x < size; ++x) {
        float* t = &inside.input[(size_t(y) * size + x) * 4];
        if (x < frame && y < frame) {
          std::memcpy(t, &own[(size_t(y) * frame + x) * 4], 4 * sizeof(float));
        } else {
          t[0] = t[1] = t[2] = (x + y) % 2 == 0 ? 8.0f : 0.0f;
          t[3] = 1.0f;
        }
      }
    inside.camera = plain_camera(frame, frame);
    for (EAntiAliasing mode : {EAntiAliasing::FXAA, EAntiAliasing::SMAA}) {
      SCOPED_TRACE(std::string(c.what) + (mode == EAntiAliasing::FXAA ? ", FXAA" : ", SMAA"));
      alone.camera.set_anti_aliasing(mode);
      inside.camera.set_anti_aliasing(mode);
      testing::CapturingLogger log;
      const std::vector<float> expected = as_floats(render(alone));
      const std::vector<float> got = as_floats(render(inside));
      EXPECT_TRUE(log.messages.empty()) << log.messages[0].text;
      ASSERT_EQ(expected.size(), size_t(frame) * frame * 4);
      ASSERT_EQ(got.size(), size_t(size) * size * 4);
      for (uint32_t y = 0; y < frame; ++y)
        for (uint32_t x = 0; x < frame; ++x)
          for (uint32_t k = 0; k < 3; ++k)
            EXPECT_NEAR(got[(size_t(y) * size + x) * 4 + k], expected[(size_t(y) * frame + x) * 4 + k], 2e-3f)
                << x << "," << y << " channel " << k;
    }
  }
}

TEST_F(PostProcessPassTest, SmaaWithoutAPooledTextureShowsTheFrameWithoutIt) {
  const uint32_t size = 16;
  Frame f = staircase_frame(size);
  const std::vector<uint8_t> plain = render(f);
  f.camera.set_anti_aliasing(EAntiAliasing::SMAA);
  f.exhaustPool = true;
  testing::CapturingLogger log;
  EXPECT_EQ(render(f), plain);
  EXPECT_TRUE(log.saw("PostProcessPass: no transient texture of the frame's size for SMAA; the frame is shown "
                      "without it."));
}

// The generated look-up textures, read as the pass reads them (through the asset database): sizes and a few
// entries that follow from the algorithm.
TEST_F(PostProcessPassTest, TheGeneratedLookUpTexturesHoldTheKnownEntries) {
  AssetDB* db = AssetDB::get();
  ASSERT_NE(db, nullptr);
  const auto load = [&](const char* file) -> const TextureAsset* {
    const std::string path = std::string(QOR_RESOURCES_DIR) + file;
    const AssetId id = db->request_asset(path.c_str(), EAssetType::Texture, -1, kEmptyAssetPayload, 2, true);
    return db->payload_as<TextureAsset>(id, EAssetType::Texture);
  };
  const TextureAsset* area = load(kSmaaAreaTextureFile);
  const TextureAsset* search = load(kSmaaSearchTextureFile);
  ASSERT_NE(area, nullptr);
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(area->width, 160u);
  EXPECT_EQ(area->height, 560u);
  EXPECT_EQ(search->width, 64u);
  EXPECT_EQ(search->height, 16u);
  ASSERT_EQ(area->format, ETextureFormat::RGBA8_UNorm);
  ASSERT_EQ(search->format, ETextureFormat::RGBA8_UNorm);
  const auto texel = [](const TextureAsset* t, uint32_t x, uint32_t y) { return &t->pixels[(size_t(y) * t->width + x) * 4]; };

  // Search texture: 127 x the extra distance. Row r holds the edge value (32 - r) / 32 along the line, column
  // c the crossing value c / 32 (c < 33, searches to the left) or (c - 33) / 32 (to the right).
  const struct {
    uint32_t x, y;
    uint8_t value;
  } kSearch[] = {
      {0, 0, 254},    // both edges along the line, no crossing edge: two more pixels (left)
      {33, 0, 254},   // the same to the right
      {0, 11, 127},   // only the current pixel's edge: one more pixel
      {21, 11, 127},  // a crossing edge at the current pixel does not stop a search to the left
      {54, 11, 0},    // ... but does stop one to the right
      {0, 2, 0},      // 30 / 32 is no possible fetch
  };
  for (const auto& c : kSearch) EXPECT_EQ(texel(search, c.x, c.y)[0], c.value) << c.x << "," << c.y;
  for (size_t i = 0; i < search->pixels.size(); i += 4) {
    const uint8_t v = search->pixels[i];
    EXPECT_TRUE(v == 0 || v == 127 || v == 254) << int(v);
  }

  // Area texture, offset-0 slab: the tile of an edge without crossing edges is empty; a one-pixel L turning
  // down (tile x 48) covers 1/8 above, turning up (tile x 16) 1/8 below; a long L (right distance 15^2)
  // covers 0.5 - 0.25 / 113 above at its start.
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(texel(area, x, y)[0] + texel(area, x, y)[1], 0) << x << "," << y;
  const struct {
    uint32_t x, y;
    uint8_t r, g;
  } kArea[] = {{48, 0, 32, 0}, {16, 0, 0, 32}, {48, 15, 127, 0}};
  for (const auto& c : kArea) {
    EXPECT_EQ(texel(area, c.x, c.y)[0], c.r) << c.x << "," << c.y;
    EXPECT_EQ(texel(area, c.x, c.y)[1], c.g) << c.x << "," << c.y;
    EXPECT_EQ(texel(area, c.x, c.y)[2], 0);
  }
}

// Without a shader library the pass says so under its own tag and fails its init; it never asks the library's
// singleton for an instance that is not there (which would be reported as a broken assertion).
class PostProcessPassRecordingTest : public testing::RecordingBackendTest {};

TEST_F(PostProcessPassRecordingTest, WithoutAShaderLibraryInitFailsUnderItsOwnTag) {
  ASSERT_EQ(Singleton<ShaderLibrary>::try_get(), nullptr);
  GraphicsDevice* device = create_device(EDeviceSelection::Default, 0);
  PostProcessPass pass(memory_globals::get_system_allocator());
  testing::CapturingLogger logger(uint8_t(ELogLevel::Error));
  EXPECT_FALSE(pass.init(device, QOR_RESOURCES_DIR, ETextureFormat::RGBA8_UNorm));
  EXPECT_TRUE(logger.saw("PostProcessPass: no shader library; the pipelines cannot be created."));
  for (const testing::LoggedMessage& m : logger.messages) EXPECT_STRNE(m.tag.c_str(), kAssertTag) << m.text;
  pass.release();
}

}  // namespace
}  // namespace qor
