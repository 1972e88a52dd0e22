// decode_image of a 2048 x 2048 PNG and JPEG side by side with a bare stbi_load_from_memory of the same
// bytes (the decoder with nothing around it); the aim is at least 0.9x its speed. Also generate_mips of a
// 4096 x 4096 RGBA8 sRGB texture beside a memcpy of the same bytes (the ratio is reported). The images are
// made once in memory: a smooth gradient with a little noise, so both encoders have real work.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "assets/image_decoding.h"
#include "assets/texture_kind.h"
#include "assets/testing/bench_engine.h"
#include "core/testing/must.h"

namespace {

// Decode benchmarks use 2048 x 2048 images, and the mip benchmark uses a 4096 x 4096 source.
constexpr int kSize = 2048;
constexpr uint32_t kMipSize = 4096;

qor::Allocator* engine() { return qor::testing::bench_engine(); }

// Each texel is a horizontal red ramp and a vertical green ramp, each plus 0 to 7 of noise, over a
// blue channel that repeats every 256 along the diagonal. Seed 7 gives the same pixels on every
// run. The uint8_t cast wraps high values: at x = 2047, 254 + 7 = 261 becomes 5.
std::vector<uint8_t> source_rgba(uint32_t size) {
  std::vector<uint8_t> px(size_t(size) * size * 4);
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x) {
      uint8_t* p = &px[(size_t(y) * size + x) * 4];
      p[0] = uint8_t(x * 255 / size + (rng() & 7));
      p[1] = uint8_t(y * 255 / size + (rng() & 7));
      p[2] = uint8_t((x + y) & 0xFF);
      p[3] = 255;
    }
  return px;
}

std::vector<uint8_t> encoded(bool jpeg) {
  const std::vector<uint8_t> px = source_rgba(kSize);
  std::vector<uint8_t> out;
  // The writer may call the sink more than once, so each chunk is appended to the vector passed as
  // context.
  auto sink = [](void* context, void* data, int size) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    bytes->insert(bytes->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  };
  if (jpeg) {
    stbi_write_jpg_to_func(+sink, &out, kSize, kSize, 4, px.data(), 90);
  } else {
    // A stride of 0 tells stb the rows are packed, 4 * kSize bytes each.
    stbi_write_png_to_func(+sink, &out, kSize, kSize, 4, px.data(), 0);
  }
  return out;
}

// Both statics are initialised on the first call, whichever format it asks for, so encoding is
// paid once and outside the timed loops.
const std::vector<uint8_t>& file_bytes(bool jpeg) {
  static const std::vector<uint8_t> png = encoded(false);
  static const std::vector<uint8_t> jpg = encoded(true);
  return jpeg ? jpg : png;
}

void BM_DecodeImage(benchmark::State& state) {
  const bool jpeg = state.range(0) != 0;
  const std::vector<uint8_t>& bytes = file_bytes(jpeg);
  qor::Allocator* heap = engine();
  // Each iteration builds a fresh texture, so every decode starts from empty pixels. The time
  // includes the Huffman pre-scan, input preparation and copy-out around stb.
  for (auto _ : state) {
    qor::TextureAsset texture(heap);
    const qor::EAssetResult r = qor::decode_image(jpeg ? qor::EFileType::Jpg : qor::EFileType::Png, bytes.data(),
                                                  uint32_t(bytes.size()), true, texture, heap);
    if (r != qor::EAssetResult::Success) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(texture.pixels.data());
  }
  state.SetLabel(jpeg ? "jpeg" : "png");
}

// This is the baseline: no allocator scope is set here, so stb allocates from the C heap.
void BM_StbLoadFromMemory(benchmark::State& state) {
  const bool jpeg = state.range(0) != 0;
  const std::vector<uint8_t>& bytes = file_bytes(jpeg);
  for (auto _ : state) {
    int w = 0, h = 0, c = 0;
    stbi_uc* px = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &c, 4);
    if (px == nullptr) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(px);
    stbi_image_free(px);
  }
  state.SetLabel(jpeg ? "jpeg" : "png");
}

// Arg 0 selects PNG and Arg 1 selects JPEG.
BENCHMARK(BM_DecodeImage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StbLoadFromMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

const std::vector<uint8_t>& mip_source() {
  static const std::vector<uint8_t> px = source_rgba(kMipSize);
  return px;
}

void BM_GenerateMips(benchmark::State& state) {
  const std::vector<uint8_t>& px = mip_source();
  qor::Allocator* heap = engine();
  qor::TextureAsset texture(heap);
  for (auto _ : state) {
    // The reset is untimed; only generate_mips is measured.
    state.PauseTiming();
    texture.format = qor::ETextureFormat::RGBA8_SRGB;
    texture.dimension = qor::ETextureDimension::Tex2D;
    texture.width = texture.height = kMipSize;
    texture.depth = 1;
    texture.mips = 1;
    // Freeing and refilling the pixels restores a single-level 4096 texture, so no call sees the
    // levels left by the previous one.
    texture.pixels.free();
    QOR_MUST(texture.pixels.resize(uint32_t(px.size())));
    std::memcpy(texture.pixels.data(), px.data(), px.size());
    state.ResumeTiming();
    if (!qor::generate_mips(texture)) state.SkipWithError("no mips");
    benchmark::DoNotOptimize(texture.pixels.data());
  }
  // Only the source level is counted, 4096 * 4096 * 4 = 67,108,864 bytes per iteration, the same
  // count as the memcpy baseline, so their throughputs compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}

void BM_MemcpyOfTheSameBytes(benchmark::State& state) {
  const std::vector<uint8_t>& px = mip_source();
  std::vector<uint8_t> copy(px.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), px.data(), px.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}

// Both benchmarks report wall-clock time.
BENCHMARK(BM_GenerateMips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
