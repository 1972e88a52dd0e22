// Test helpers of the image-based lighting tests: CPU twins of the layouts in shaders/ibl_common.glsl (square
// map projection, CDF element decoding, SH basis), RGBA16F mip chains built on the CPU, readers of half-float
// texels, a writer of small uncompressed Radiance .hdr files, and a GPU fixture with the shader library and
// string cache the bakes need.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "assets/texture_asset.h"
#include "core/half_float.h"
#include "core/math_types.h"
#include "core/memory_globals.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "gfx/shader_library.h"
#include "gfx/testing/gpu_test_env.h"

namespace qor::testing {

constexpr double kIblTestPi = 3.14159265358979323846;

// Direction of square-map coordinates (twin of ibl_uv_to_direction).
inline float3 ibl_uv_to_direction_cpu(float u, float v) {
  const double px = u * 2.0 - 1.0, py = v * 2.0 - 1.0;
  const double up = std::fabs(px), vp = std::fabs(py);
  const double sd = 1.0 - (up + vp);
  const double r = 1.0 - std::fabs(sd);
  const double phi = (r == 0.0 ? 1.0 : (vp - up) / r + 1.0) * kIblTestPi / 4.0;
  const double pole = (sd < 0.0 ? -1.0 : 1.0) * (1.0 - r * r);
  const double s = r * std::sqrt(std::max(0.0, 2.0 - r * r));
  const double cx = (px < 0.0 ? -1.0 : 1.0) * std::fabs(std::cos(phi));
  const double cy = (py < 0.0 ? -1.0 : 1.0) * std::fabs(std::sin(phi));
  return {float(cx * s), float(pole), float(cy * s)};
}

// Byte offset of level `level` of a square RGBA16F chain of side `side`.
inline uint64_t chain_level_offset(uint32_t side, uint32_t level) {
  uint64_t offset = 0;
  for (uint32_t i = 0; i < level; ++i) {
    const uint64_t w = std::max<uint64_t>(1, side >> i);
    offset += w * w * 8;
  }
  return offset;
}

inline uint32_t chain_level_side(uint32_t side, uint32_t level) { return std::max<uint32_t>(1, side >> level); }

// Texel (x, y) of a level of an RGBA16F chain.
inline float4 chain_texel(const TextureAsset& t, uint32_t level, uint32_t x, uint32_t y) {
  const uint32_t w = chain_level_side(t.width, level);
  const uint8_t* p = t.pixels.data() + chain_level_offset(t.width, level) + (uint64_t(y) * w + x) * 8;
  uint16_t h[4];
  std::memcpy(h, p, 8);
  return {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2]), half_to_float(h[3])};
}

// A square 7-level RGBA16F chain whose level 0 is `radiance(x, y)`, each further level the mean of the (up to)
// 2 x 2 texels below it (the downsample shader's rule).
inline void build_chain(TextureAsset& t, uint32_t side, const std::function<float3(uint32_t, uint32_t)>& radiance) {
  t.format = ETextureFormat::RGBA16_Float;
  t.dimension = ETextureDimension::Tex2D;
  t.width = t.height = side;
  t.depth = 1;
  t.mips = 7;
  const uint64_t bytes = chain_level_offset(side, 7);
  ASSERT_TRUE(t.pixels.resize(uint32_t(bytes)));
  std::vector<float4> level(uint64_t(side) * side);
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) {
      const float3 c = radiance(x, y);
      level[uint64_t(y) * side + x] = {c.x, c.y, c.z, 1.0f};
    }
  uint32_t w = side;
  for (uint32_t i = 0; i < 7; ++i) {
    uint8_t* p = t.pixels.data() + chain_level_offset(side, i);
    for (uint64_t k = 0; k < uint64_t(w) * w; ++k) {
      const uint16_t h[4] = {float_to_half(level[k].x), float_to_half(level[k].y), float_to_half(level[k].z),
                             float_to_half(level[k].w)};
      std::memcpy(p + k * 8, h, 8);
    }
    const uint32_t nw = std::max<uint32_t>(1, w >> 1);
    std::vector<float4> next(uint64_t(nw) * nw);
    for (uint32_t y = 0; y < nw; ++y)
      for (uint32_t x = 0; x < nw; ++x) {
        const uint32_t x0 = std::min(w - 1, 2 * x), x1 = std::min(w - 1, 2 * x + 1);
        const uint32_t y0 = std::min(w - 1, 2 * y), y1 = std::min(w - 1, 2 * y + 1);
        const float4 a = level[y0 * w + x0], b = level[y0 * w + x1], c = level[y1 * w + x0], d = level[y1 * w + x1];
        next[y * nw + x] = {(a.x + b.x + c.x + d.x) * 0.25f, (a.y + b.y + c.y + d.y) * 0.25f,
                            (a.z + b.z + c.z + d.z) * 0.25f, 1.0f};
      }
    level.swap(next);
    w = nw;
  }
}

// The CDF's u16 elements.
inline std::vector<uint16_t> cdf_elements(const Vector<uint8_t>& cdf) {
  std::vector<uint16_t> e(cdf.size() / 2);
  std::memcpy(e.data(), cdf.data(), e.size() * 2);
  return e;
}

// Probability of CDF grid texel (x, y) (decoding the layout of ibl_common.glsl).
inline double cdf_texel_probability(const std::vector<uint16_t>& e, uint32_t x, uint32_t y) {
  auto step = [&](uint32_t base, uint32_t k) {
    return (double(e[base + k]) - (k == 0 ? 0.0 : double(e[base + k - 1]))) / 65535.0;
  };
  const uint32_t cx = x / 16, cy = y / 16, j = x % 16, r = y % 16, c = cy * 8 + cx;
  return step(0, cy) * step(8 + cy * 8, cx) * step(72 + c * 16, r) * step(1096 + c * 256 + r * 16, j);
}

// The nine RGB SH coefficients from the 54 bytes.
inline std::vector<float3> sh_coefficients(const Vector<uint8_t>& sh) {
  std::vector<float3> c(9);
  for (uint32_t k = 0; k < 9; ++k) {
    uint16_t h[3];
    std::memcpy(h, sh.data() + k * 6, 6);
    c[k] = {half_to_float(h[0]), half_to_float(h[1]), half_to_float(h[2])};
  }
  return c;
}

// Writes an uncompressed Radiance .hdr image (rows from the top) of width x height RGB floats.
inline void write_hdr(const std::string& path, uint32_t width, uint32_t height,
                      const std::function<float3(uint32_t, uint32_t)>& pixel) {
  std::ofstream out(path, std::ios::binary);
  out << "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " << height << " +X " << width << "\n";
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const float3 c = pixel(x, y);
      const float m = std::max(c.x, std::max(c.y, c.z));
      uint8_t rgbe[4] = {0, 0, 0, 0};
      if (m > 1e-32f) {
        int e = 0;
        const float scale = std::frexp(m, &e) * 256.0f / m;
        rgbe[0] = uint8_t(c.x * scale);
        rgbe[1] = uint8_t(c.y * scale);
        rgbe[2] = uint8_t(c.z * scale);
        rgbe[3] = uint8_t(e + 128);
      }
      out.write(reinterpret_cast<const char*>(rgbe), 4);
    }
}

// GpuTest with the string cache and the modules' shader library loaded from the build tree.
class IblGpuTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
    ASSERT_TRUE(Singleton<ShaderLibrary>::create(memory_globals::get_system_allocator()));
    Singleton<ShaderLibrary>::get()->set_resources_path(QOR_RESOURCES_DIR);
    Singleton<ShaderLibrary>::get()->load();
  }
  void TearDown() override {
    if (Singleton<ShaderLibrary>::try_get() != nullptr) Singleton<ShaderLibrary>::destroy();
    if (Singleton<StringCache>::try_get() != nullptr) Singleton<StringCache>::destroy();
    if (device != nullptr) {
      EXPECT_EQ(device->mLiveComputeShaders.load(), 0u);
    }
    GpuTest::TearDown();
  }
};

}  // namespace qor::testing
