// Tests of image decoding: every real test image decodes or is refused with a message; PNG, BMP and TGA
// pixels equal an independent decoder's (Pillow, run through the project's Python); generated HDR and EXR
// fixtures give their formats and values; the stb allocator hook is used and cleared; the debug writers
// write files the decoder reads back.
#include "assets/image_decoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "assets/image_allocator_hook.h"
#include "assets/testing/decode_determinism.h"
#include "assets/testing/image_fixtures.h"
#include "core/half_float.h"
#include "core/testing/test_logger.h"
#include "core/testing/temp_path.h"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::ExrChannel;

const std::string kImages = std::string(QOR_SHARED_TESTDATA_DIR) + "/images";

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

EAssetResult decode(EFileType type, const std::vector<uint8_t>& bytes, TextureAsset& out, bool srgb = false,
                    Allocator* alloc = nullptr) {
  return decode_image(type, bytes.data(), uint32_t(bytes.size()), srgb, out, alloc);
}

// Counts the blocks an allocator serves, passing everything to the heap.
class CountingAllocator : public SystemAllocator {
 public:
  void* allocate(uint64_t size, uint32_t alignment) override {
    ++allocations;
    return SystemAllocator::allocate(size, alignment);
  }
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override {
    ++allocations;
    return SystemAllocator::reallocate(pointer, size, alignment);
  }
  void deallocate(void* pointer) override {
    if (pointer != nullptr) ++releases;
    SystemAllocator::deallocate(pointer);
  }
  int allocations = 0;
  int releases = 0;
};

std::vector<std::string> image_files() {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kImages))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ImageDecoding, EveryRealFileDecodesOrIsRefusedWithAMessage) {
  const std::vector<std::string> files = image_files();
  ASSERT_GE(files.size(), 70u);
  SystemAllocator heap;
  int decoded = 0;
  for (const std::string& path : files) {
    CapturingLogger log;
    const std::vector<uint8_t> bytes = read_bytes(path);
    TextureAsset t(&heap);
    const EAssetResult r = decode(file_type_of_path(path.c_str()), bytes, t);
    if (r == EAssetResult::Success) {
      ++decoded;
      EXPECT_EQ(uint64_t(t.pixels.size()), texture_pixel_bytes(t.format, t.dimension, t.width, t.height, t.depth, t.mips))
          << path;
      continue;
    }
    EXPECT_TRUE(t.pixels.empty()) << path;
    const char* reason = image_failure_reason();
    const bool stbPath = file_type_of_path(path.c_str()) != EFileType::Dds &&
                         file_type_of_path(path.c_str()) != EFileType::Exr;
    const bool hasMessage = !log.messages.empty() || (stbPath && reason != nullptr && reason[0] != 0);
    EXPECT_TRUE(hasMessage) << path << " refused without a message";
  }
  EXPECT_GE(decoded, 50);
}

// The independent decoder's pixels of each file, by running the dump script once over all of them.
std::vector<std::vector<uint8_t>> reference_pixels(const std::vector<std::string>& files) {
  const fs::path dir = qor::testing::unique_temp_path("qor_reference_pixels");
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string command = std::string(QOR_TEST_PYTHON) + " " + QOR_ASSETS_TESTING_DIR + "/dump_reference_pixels.py " +
                        dir.string();
  for (const std::string& f : files) command += " '" + f + "'";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < files.size(); ++i) out.push_back(read_bytes((dir / (std::to_string(i) + ".rgba")).string()));
  fs::remove_all(dir);
  return out;
}

TEST(ImageDecoding, EightBitPixelsEqualAnIndependentDecoder) {
  std::vector<std::string> files;
  for (const std::string& f : image_files()) {
    const bool wanted = f.find("/png/primary/") != std::string::npos || f.find("/png/16bit/") != std::string::npos ||
                        f.find("/bmp/g/") != std::string::npos || f.find("/tga/") != std::string::npos;
    if (wanted) files.push_back(f);
  }
  ASSERT_GE(files.size(), 45u);
  const std::vector<std::vector<uint8_t>> refs = reference_pixels(files);
  SystemAllocator heap;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::vector<uint8_t>& ref = refs[i];
    ASSERT_GE(ref.size(), 8u) << files[i] << ": no reference pixels";
    uint32_t w = 0, h = 0;
    std::memcpy(&w, ref.data(), 4);
    std::memcpy(&h, ref.data() + 4, 4);
    TextureAsset t(&heap);
    ASSERT_EQ(decode(file_type_of_path(files[i].c_str()), read_bytes(files[i]), t), EAssetResult::Success) << files[i];
    EXPECT_EQ(t.format, ETextureFormat::RGBA8_UNorm);
    ASSERT_EQ(t.width, w) << files[i];
    ASSERT_EQ(t.height, h) << files[i];
    ASSERT_EQ(uint64_t(t.pixels.size()) + 8, ref.size()) << files[i];
    // Tolerance: exact, except 5-bit BMP channels, which the two decoders widen to 8 bits with different
    // rounding (bit replication against truncated scaling): at most 1 apart.
    const int tolerance = files[i].find("rgb16.bmp") != std::string::npos ? 1 : 0;
    uint32_t differing = 0, first = 0;
    for (uint32_t b = 0; b < t.pixels.size(); ++b) {
      if (std::abs(int(t.pixels[b]) - int(ref[8 + b])) > tolerance) {
        if (differing++ == 0) first = b;
      }
    }
    EXPECT_EQ(differing, 0u) << files[i] << ": first difference at byte " << first << " (" << int(t.pixels[first])
                             << " against " << int(ref[8 + first]) << ")";
  }
}

TEST(ImageDecoding, FormatsFollowTheFlagAndTheBytes) {
  SystemAllocator heap;
  const std::vector<uint8_t> grey = read_bytes(kImages + "/png/primary/basn0g08.png");
  TextureAsset linear(&heap), srgb(&heap);
  ASSERT_EQ(decode(EFileType::Png, grey, linear, false), EAssetResult::Success);
  ASSERT_EQ(decode(EFileType::Png, grey, srgb, true), EAssetResult::Success);
  EXPECT_EQ(linear.format, ETextureFormat::RGBA8_UNorm);
  EXPECT_EQ(srgb.format, ETextureFormat::RGBA8_SRGB);
  EXPECT_EQ(linear.dimension, ETextureDimension::Tex2D);
  EXPECT_EQ(linear.depth, 1u);
  EXPECT_EQ(linear.mips, 1u);
  // Grey comes out as (g, g, g, 255).
  for (uint32_t i = 0; i < linear.pixels.size(); i += 4) {
    ASSERT_EQ(linear.pixels[i], linear.pixels[i + 1]);
    ASSERT_EQ(linear.pixels[i], linear.pixels[i + 2]);
    ASSERT_EQ(linear.pixels[i + 3], 255);
  }
  // A file named as one type whose bytes are another decodes all the same (one path for the four).
  for (EFileType type : {EFileType::Jpg, EFileType::Bmp, EFileType::Tga}) {
    TextureAsset t(&heap);
    EXPECT_EQ(decode(type, grey, t), EAssetResult::Success) << uint32_t(type);
  }
  // A JPEG handed over as a PNG.
  const fs::path jpg = qor::testing::unique_temp_path("qor_decode_test.jpg");
  std::vector<uint8_t> rgb(16 * 8 * 3, 200);
  ASSERT_TRUE(write_image_jpg(jpg.c_str(), 16, 8, 3, rgb.data(), 95));
  TextureAsset fromJpg(&heap);
  ASSERT_EQ(decode(EFileType::Png, read_bytes(jpg.string()), fromJpg), EAssetResult::Success);
  EXPECT_EQ(fromJpg.width, 16u);
  EXPECT_NEAR(fromJpg.pixels[0], 200, 3);
  fs::remove(jpg);
}

TEST(ImageDecoding, SixteenBitPngsKeepTheirHighBytes) {
  SystemAllocator heap;
  // basn0g16: 16-bit grey; the sample bytes of the file's first row are checked against the decode through
  // the same 16-bit samples decoded as floats (HDR path), whose halves must be (high / 255)^2.2.
  const std::vector<uint8_t> bytes = read_bytes(kImages + "/png/16bit/basn0g16.png");
  TextureAsset eight(&heap), half(&heap);
  ASSERT_EQ(decode(EFileType::Png, bytes, eight), EAssetResult::Success);
  ASSERT_EQ(decode(EFileType::Hdr, bytes, half), EAssetResult::Success);
  EXPECT_EQ(half.format, ETextureFormat::RGBA16_Float);
  ASSERT_EQ(half.pixels.size(), eight.pixels.size() * 2);
  for (uint32_t i = 0; i < eight.width * eight.height; i += 37) {
    const float expected = std::pow(eight.pixels[i * 4] / 255.0f, 2.2f);
    uint16_t h = 0;
    std::memcpy(&h, half.pixels.data() + i * 8, 2);
    EXPECT_EQ(h, float_to_half(expected)) << i;
    std::memcpy(&h, half.pixels.data() + i * 8 + 6, 2);
    EXPECT_EQ(h, 0x3C00) << i;
  }
}

// A zero-length IDAT chunk is valid PNG; as the first one, the decoder copies zero bytes into a buffer it
// has not allocated yet (found by fuzzing). The image decodes, and the sanitizer build stays silent.
TEST(ImageDecoding, APngWhoseFirstIdatChunkIsEmptyDecodes) {
  SystemAllocator heap;
  const std::vector<uint8_t> bytes = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE, 0x00,
      0x00, 0x00, 0x00, 0x49, 0x44, 0x41, 0x54, 0x35, 0xAF, 0x06, 0x1E, 0x00, 0x00, 0x00, 0x0C, 0x49, 0x44,
      0x41, 0x54, 0x78, 0x9C, 0x63, 0x10, 0x50, 0x30, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x61, 0x34, 0x66, 0x7D,
      0x72, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  TextureAsset texture(&heap);
  ASSERT_EQ(decode(EFileType::Png, bytes, texture), EAssetResult::Success);
  ASSERT_EQ(texture.width, 1u);
  ASSERT_EQ(texture.pixels.size(), 4u);
  EXPECT_EQ(texture.pixels[0], 0x10);
  EXPECT_EQ(texture.pixels[1], 0x20);
  EXPECT_EQ(texture.pixels[2], 0x30);
  EXPECT_EQ(texture.pixels[3], 0xFF);
}

TEST(ImageDecoding, HdrFromRadianceAndEightBitSources) {
  SystemAllocator heap;
  // Two texels: RGBE (128, 64, 32, 129) is (1, 0.5, 0.25); (0, 0, 0, 0) is black.
  const std::vector<uint8_t> hdr = testing::make_radiance(2, 1, {128, 64, 32, 129, 0, 0, 0, 0});
  TextureAsset t(&heap);
  ASSERT_EQ(decode(EFileType::Hdr, hdr, t), EAssetResult::Success);
  EXPECT_EQ(t.format, ETextureFormat::RGBA32_Float);
  EXPECT_EQ(t.width, 2u);
  EXPECT_EQ(load_f4(t, 0, 0, 0), float4(1.0f, 0.5f, 0.25f, 1.0f));
  EXPECT_EQ(load_f4(t, 1, 0, 0), float4(0.0f, 0.0f, 0.0f, 1.0f));

  const std::vector<uint8_t> png = read_bytes(kImages + "/png/primary/basn6a08.png");
  TextureAsset eight(&heap), floats(&heap);
  ASSERT_EQ(decode(EFileType::Png, png, eight), EAssetResult::Success);
  ASSERT_EQ(decode(EFileType::Hdr, png, floats), EAssetResult::Success);
  EXPECT_EQ(floats.format, ETextureFormat::RGBA32_Float);
  for (uint32_t i = 0; i < eight.width * eight.height; i += 29) {
    const float4 v = load_f4(floats, i % eight.width, i / eight.width, 0);
    const uint8_t* p = eight.pixels.data() + i * 4;
    EXPECT_FLOAT_EQ(v.x, std::pow(p[0] / 255.0f, 2.2f)) << i;
    EXPECT_FLOAT_EQ(v.w, p[3] / 255.0f) << i;
  }
  CapturingLogger log;
  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  TextureAsset bad(&heap);
  EXPECT_EQ(decode(EFileType::Hdr, junk, bad), EAssetResult::AssetNotFound);
  EXPECT_STREQ(image_failure_reason(), "unknown image type");
  EXPECT_EQ(decode(EFileType::Png, junk, bad), EAssetResult::AssetNotFound);
  EXPECT_TRUE(bad.pixels.empty());
}

TEST(ImageDecoding, EmptyInputAndUnknownTypes) {
  SystemAllocator heap;
  const std::vector<uint8_t> png = read_bytes(kImages + "/png/primary/basn0g08.png");
  TextureAsset t(&heap);
  EXPECT_EQ(decode_image(EFileType::Png, png.data(), 0, false, t, nullptr), EAssetResult::InvalidData);
  EXPECT_EQ(decode_image(EFileType::Png, nullptr, 10, false, t, nullptr), EAssetResult::InvalidData);
  for (EFileType type : {EFileType::Json, EFileType::Obj, EFileType::Ply, EFileType::Unknown})
    EXPECT_EQ(decode(type, png, t), EAssetResult::InvalidData) << uint32_t(type);
  EXPECT_TRUE(t.pixels.empty());
}

TEST(ImageDecoding, JpegHuffmanTablesOfTooManySymbolsAreRefused) {
  SystemAllocator heap;
  // A DHT segment whose sixteen counts (255 each) promise 4080 symbols; the decoder's tables hold 256.
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x13, 0x00};
  for (int i = 0; i < 16; ++i) jpeg.push_back(0xFF);
  jpeg.resize(jpeg.size() + 64, 0x11);
  for (EFileType type : {EFileType::Jpg, EFileType::Png, EFileType::Hdr}) {
    CapturingLogger log;
    TextureAsset t(&heap);
    EXPECT_EQ(decode(type, jpeg, t), EAssetResult::InvalidData) << uint32_t(type);
    EXPECT_TRUE(log.saw("JPEG data with a Huffman table of more than 256 symbols refused.")) << uint32_t(type);
  }
  // Fill bytes before the start-of-image marker do not hide it.
  std::vector<uint8_t> filled(5, 0xFF);
  filled.insert(filled.end(), jpeg.begin() + 1, jpeg.end());
  {
    CapturingLogger log;
    TextureAsset t(&heap);
    EXPECT_EQ(decode(EFileType::Jpg, filled, t), EAssetResult::InvalidData);
  }
  // The same table behind a scan's entropy-coded data (as in progressive files) is found too.
  std::vector<uint8_t> late = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56};
  late.insert(late.end(), jpeg.begin() + 2, jpeg.end());
  TextureAsset t(&heap);
  CapturingLogger log;
  EXPECT_EQ(decode(EFileType::Jpg, late, t), EAssetResult::InvalidData);
  // A valid JPEG still decodes (the fuller check is the Pillow comparison and the fixtures above).
  const fs::path jpg = qor::testing::unique_temp_path("qor_huffman_ok.jpg");
  std::vector<uint8_t> rgb(8 * 8 * 3, 90);
  ASSERT_TRUE(write_image_jpg(jpg.c_str(), 8, 8, 3, rgb.data(), 80));
  EXPECT_EQ(decode(EFileType::Jpg, read_bytes(jpg.string()), t), EAssetResult::Success);
  fs::remove(jpg);
}

TEST(ImageDecoding, DecoderAllocationsGoThroughTheHook) {
  CountingAllocator counting;
  const std::vector<uint8_t> png = read_bytes(kImages + "/png/primary/basn6a08.png");
  SystemAllocator heap;
  TextureAsset t(&heap);
  ASSERT_EQ(decode(EFileType::Png, png, t, false, &counting), EAssetResult::Success);
  EXPECT_GT(counting.allocations, 0);
  EXPECT_EQ(counting.releases, counting.allocations - 0) << "every decoder block is given back";
  EXPECT_EQ(get_image_allocator(), nullptr);
  const std::vector<uint8_t> junk(64, 7);
  EXPECT_EQ(decode(EFileType::Hdr, junk, t, false, &counting), EAssetResult::AssetNotFound);
  EXPECT_EQ(get_image_allocator(), nullptr);
}

std::vector<uint32_t> halves(std::initializer_list<float> v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(float_to_half(f));
  return out;
}
std::vector<uint32_t> floats(std::initializer_list<float> v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
  return out;
}

TEST(ImageDecoding, ExrHalfAndFloatFixtures) {
  SystemAllocator heap;
  // Channels given as B, G, R (no alpha), HALF: the texels come out as R, G, B with alpha 1.0.
  const std::vector<uint8_t> half = testing::make_exr(
      2, 1, {{"B", 1, halves({0.25f, 3.0f})}, {"G", 1, halves({0.5f, 2.0f})}, {"R", 1, halves({1.0f, -1.0f})}});
  TextureAsset h(&heap);
  ASSERT_EQ(decode(EFileType::Exr, half, h), EAssetResult::Success);
  EXPECT_EQ(h.format, ETextureFormat::RGBA16_Float);
  EXPECT_EQ(h.dimension, ETextureDimension::Tex2D);
  EXPECT_EQ(h.pixels.size(), 16u);
  uint16_t texel[4];
  std::memcpy(texel, h.pixels.data(), 8);
  EXPECT_EQ(texel[0], 0x3C00);
  EXPECT_EQ(texel[3], 0x3C00);
  EXPECT_EQ(load_f4(h, 1, 0, 0), float4(-1.0f, 2.0f, 3.0f, 1.0f));

  const std::vector<uint8_t> full = testing::make_exr(1, 2, {{"R", 2, floats({1.5f, 0.0f})},
                                                            {"G", 2, floats({2.5f, 0.0f})},
                                                            {"B", 2, floats({3.5f, 0.0f})},
                                                            {"A", 2, floats({0.75f, 0.5f})}});
  TextureAsset f(&heap);
  ASSERT_EQ(decode(EFileType::Exr, full, f), EAssetResult::Success);
  EXPECT_EQ(f.format, ETextureFormat::RGBA32_Float);
  EXPECT_EQ(load_f4(f, 0, 0, 0), float4(1.5f, 2.5f, 3.5f, 0.75f));
  EXPECT_EQ(load_f4(f, 0, 1, 0), float4(0.0f, 0.0f, 0.0f, 0.5f));
}

TEST(ImageDecoding, ExrRefusals) {
  SystemAllocator heap;
  struct ExrCase {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const std::vector<uint32_t> h1 = halves({1.0f});
  std::vector<ExrCase> cases;
  cases.push_back({"mixed types",
                   testing::make_exr(1, 1, {{"R", 1, h1}, {"G", 2, floats({1.0f})}, {"B", 1, h1}}),
                   "EXR image channels are of different types."});
  cases.push_back({"only Y", testing::make_exr(1, 1, {{"Y", 1, h1}}),
                   "EXR image is missing one of the required R, G, B channels."});
  cases.push_back({"UINT channels", testing::make_exr(1, 1, {{"R", 0, {1}}, {"G", 0, {1}}, {"B", 0, {1}}}),
                   "EXR image channels are of unsupported type. 0"});
  cases.push_back({"tiled flag", testing::make_exr(1, 1, {{"R", 1, h1}, {"G", 1, h1}, {"B", 1, h1}}, true),
                   "Tiled EXR images are not supported."});
  cases.push_back({"real tiled file", read_bytes(kImages + "/exr/tiled_half_1x1_alpha.exr"),
                   "Tiled EXR images are not supported."});
  std::vector<uint8_t> version3 = testing::make_exr(1, 1, {{"R", 1, h1}, {"G", 1, h1}, {"B", 1, h1}});
  version3[4] = 3;
  cases.push_back({"version 3", version3, nullptr});
  cases.push_back({"seven bytes", std::vector<uint8_t>(version3.begin(), version3.begin() + 7), nullptr});
  std::vector<uint8_t> cut = testing::make_exr(4, 4, {{"R", 2, std::vector<uint32_t>(16)},
                                                      {"G", 2, std::vector<uint32_t>(16)},
                                                      {"B", 2, std::vector<uint32_t>(16)}});
  cut.resize(cut.size() - 20);
  cases.push_back({"cut pixels", cut, nullptr});
  // An uncompressed block whose stored length is shorter than its line (the pixels still follow): the line
  // must not be read past the block.
  std::vector<uint8_t> shortBlock = testing::make_exr(9, 2, {{"R", 1, std::vector<uint32_t>(18)},
                                                             {"G", 1, std::vector<uint32_t>(18)},
                                                             {"B", 1, std::vector<uint32_t>(18)}});
  const uint64_t lineBytes = 9 * 3 * 2;
  const uint64_t secondBlock = shortBlock.size() - (8 + lineBytes);
  const uint32_t sixteen = 16;
  std::memcpy(shortBlock.data() + secondBlock + 4, &sixteen, 4);
  shortBlock.resize(secondBlock + 8 + 16);
  cases.push_back({"uncompressed block shorter than its line", shortBlock,
                   "EXR image has scanline blocks shorter than its pixels or past the end of the file."});
  for (const ExrCase& c : cases) {
    CapturingLogger log;
    TextureAsset t(&heap);
    EXPECT_EQ(decode(EFileType::Exr, c.bytes, t), EAssetResult::InvalidData) << c.what;
    EXPECT_TRUE(t.pixels.empty()) << c.what;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.saw(c.message)) << c.what;
    }
  }
}

TEST(ImageDecoding, RealExrFiles) {
  SystemAllocator heap;
  TextureAsset t(&heap);
  ASSERT_EQ(decode(EFileType::Exr, read_bytes(kImages + "/exr/2by2.exr"), t), EAssetResult::Success);
  EXPECT_EQ(t.format, ETextureFormat::RGBA16_Float);  // HALF channels stay HALF
  EXPECT_EQ(t.width, 2u);
  EXPECT_EQ(t.height, 2u);
  EXPECT_EQ(t.pixels.size(), 32u);
  // Layered channel names ("Warstwa 1.R", ...) are not the one-letter names the decoder reads.
  CapturingLogger log;
  TextureAsset layered(&heap);
  EXPECT_EQ(decode(EFileType::Exr, read_bytes(kImages + "/exr/flaga.exr"), layered), EAssetResult::InvalidData);
  EXPECT_TRUE(log.saw("EXR image is missing one of the required R, G, B channels."));
}

TEST(ImageDecoding, WritersAndThePathLoad) {
  const fs::path dir = qor::testing::unique_temp_path("qor_image_writers");
  fs::create_directories(dir);
  std::vector<uint8_t> rgba(5 * 3 * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 13);
  SystemAllocator heap;
  struct Lossless {
    const char* file;
    bool (*write)(const char*, int, int, int, const uint8_t*);
  };
  auto png = [](const char* p, int w, int h, int c, const uint8_t* px) { return write_image_png(p, w, h, c, px, 0); };
  const Lossless writers[] = {{"a.bmp", write_image_bmp}, {"a.tga", write_image_tga}, {"a.png", png}};
  for (const Lossless& l : writers) {
    const std::string path = (dir / l.file).string();
    ASSERT_TRUE(l.write(path.c_str(), 5, 3, 4, rgba.data())) << l.file;
    int w = 0, h = 0, c = 0;
    uint8_t* back = load_image_file(path.c_str(), &w, &h, &c, 4, &heap);
    ASSERT_NE(back, nullptr) << l.file;
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(0, std::memcmp(back, rgba.data(), rgba.size())) << l.file;
    free_image(back, &heap);
    EXPECT_FALSE(l.write(path.c_str(), 0, 3, 4, rgba.data())) << l.file;
    EXPECT_FALSE(l.write(nullptr, 5, 3, 4, rgba.data())) << l.file;
    EXPECT_FALSE(l.write(path.c_str(), 5, 3, 4, nullptr)) << l.file;
    EXPECT_FALSE(l.write((dir / "missing" / l.file).c_str(), 5, 3, 4, rgba.data())) << l.file;
  }
  // A PNG row stride wider than the row.
  std::vector<uint8_t> strided(3 * 8, 0);
  for (int y = 0; y < 3; ++y) strided[y * 8] = uint8_t(10 * (y + 1));
  const std::string stridePath = (dir / "stride.png").string();
  ASSERT_TRUE(write_image_png(stridePath.c_str(), 1, 3, 1, strided.data(), 8));
  int w = 0, h = 0, c = 0;
  uint8_t* grey = load_image_file(stridePath.c_str(), &w, &h, &c, 1, nullptr);
  ASSERT_NE(grey, nullptr);
  EXPECT_EQ(grey[2], 30);
  free_image(grey, nullptr);
  // JPEG qualities are clamped: 0 writes as 1, 150 as 100.
  auto jpg_bytes = [&](int quality) {
    const std::string path = (dir / ("q" + std::to_string(quality) + ".jpg")).string();
    EXPECT_TRUE(write_image_jpg(path.c_str(), 5, 3, 4, rgba.data(), quality));
    return read_bytes(path);
  };
  EXPECT_EQ(jpg_bytes(0), jpg_bytes(1));
  EXPECT_EQ(jpg_bytes(150), jpg_bytes(100));
  EXPECT_NE(jpg_bytes(1), jpg_bytes(100));
  // HDR round trip (RGBE keeps these values exactly).
  const float hdrPixels[6] = {1.0f, 0.5f, 0.25f, 2.0f, 4.0f, 8.0f};
  const std::string hdrPath = (dir / "a.hdr").string();
  ASSERT_TRUE(write_image_hdr(hdrPath.c_str(), 2, 1, 3, hdrPixels));
  TextureAsset t(&heap);
  ASSERT_EQ(decode(EFileType::Hdr, read_bytes(hdrPath), t), EAssetResult::Success);
  EXPECT_EQ(load_f4(t, 1, 0, 0), float4(2.0f, 4.0f, 8.0f, 1.0f));
  // The path load of a missing file.
  EXPECT_EQ(load_image_file((dir / "none.png").c_str(), &w, &h, &c, 4, nullptr), nullptr);
  EXPECT_STREQ(image_failure_reason(), "can't fopen");
  EXPECT_EQ(load_image_file(nullptr, &w, &h, &c, 4, nullptr), nullptr);
  EXPECT_EQ(load_image_file(hdrPath.c_str(), nullptr, &h, &c, 4, nullptr), nullptr);
  free_image(nullptr, nullptr);
  fs::remove_all(dir);
}

// Expected texels as 0xRRGGBBAA, in decoded order (top row first).
std::vector<uint8_t> texels(const std::vector<uint32_t>& rgba) {
  std::vector<uint8_t> out;
  for (uint32_t v : rgba) out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  return out;
}

std::vector<uint8_t> pixels_of(const TextureAsset& t) { return std::vector<uint8_t>(t.pixels.begin(), t.pixels.end()); }

// The palette of a BMP is the table after the header: as many entries as the header says (all 2^bits when it
// says 0; always 2^bits for OS/2 1.x headers), no more than fit before the pixel data. An index past it
// reads as black, and every decode of the file gives the same texels.
TEST(ImageDecoding, BmpPalettesGiveTheirEntriesAndBlackPastThem) {
  SystemAllocator heap;
  std::vector<uint32_t> ramp;  // entry i: (i, 255 - i, i / 2)
  for (uint32_t i = 0; i < 256; ++i) ramp.push_back(i << 16 | (255 - i) << 8 | i / 2);
  auto ramp_texel = [](uint32_t i) { return i << 24 | (255 - i) << 16 | (i / 2) << 8 | 0xFF; };
  struct PaletteCase {
    const char* what;
    testing::BmpLayout layout;
    std::vector<uint32_t> expected;
  };
  auto bmp_layout = [](uint32_t headerSize, int32_t w, int32_t h, uint16_t bits, uint32_t used, std::vector<uint32_t> pal,
                 std::vector<std::vector<uint8_t>> rows) {
    testing::BmpLayout s;
    s.headerSize = headerSize;
    s.width = w;
    s.height = h;
    s.bitCount = bits;
    s.coloursUsed = used;
    s.palette = std::move(pal);
    s.rows = std::move(rows);
    return s;
  };
  const PaletteCase cases[] = {
      {"8 bits, 2 entries used, indices past them", bmp_layout(40, 4, 1, 8, 2, {0x102030, 0x405060}, {{0, 1, 2, 255}}),
       {0x102030FF, 0x405060FF, 0x000000FF, 0x000000FF}},
      {"8 bits, 256 implied, 4 before the pixel data",
       bmp_layout(40, 4, 1, 8, 0, {0x010203, 0x040506, 0x070809, 0x0A0B0C}, {{3, 4, 200, 0}}),
       {0x0A0B0CFF, 0x000000FF, 0x000000FF, 0x010203FF}},
      {"OS/2 1.x, 1 bit", bmp_layout(12, 10, 1, 1, 0, {0xFF0000, 0x00FF00}, {{0xB0, 0x40}}),
       {0x00FF00FF, 0xFF0000FF, 0x00FF00FF, 0x00FF00FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF,
        0x00FF00FF}},
      {"OS/2 1.x, 4 bits, 3 entries", bmp_layout(12, 4, 1, 4, 0, {0x112233, 0x445566, 0x778899}, {{0x01, 0x23}}),
       {0x112233FF, 0x445566FF, 0x778899FF, 0x000000FF}},
      {"OS/2 1.x, 8 bits, 256 entries", bmp_layout(12, 4, 1, 8, 0, ramp, {{0, 252, 253, 255}}),
       {ramp_texel(0), ramp_texel(252), ramp_texel(253), ramp_texel(255)}},
      {"version 5 header, 4 bits", bmp_layout(124, 3, 1, 4, 16, std::vector<uint32_t>(ramp.begin(), ramp.begin() + 16), {{0x0F, 0x50}}),
       {ramp_texel(0), ramp_texel(15), ramp_texel(5)}},
      {"56-byte header, 1 bit, 1 entry", bmp_layout(56, 2, 1, 1, 1, {0xABCDEF}, {{0x40}}), {0xABCDEFFF, 0x000000FF}},
      {"rows bottom first", bmp_layout(40, 1, 2, 8, 2, {0x102030, 0x405060}, {{0}, {1}}), {0x405060FF, 0x102030FF}},
      {"rows top first", bmp_layout(40, 1, -2, 8, 2, {0x102030, 0x405060}, {{0}, {1}}), {0x102030FF, 0x405060FF}},
  };
  for (const PaletteCase& c : cases) {
    const std::vector<uint8_t> bytes = testing::make_bmp(c.layout);
    for (EFileType type : {EFileType::Bmp, EFileType::Png}) {
      TextureAsset t(&heap), again(&heap);
      ASSERT_EQ(decode(type, bytes, t), EAssetResult::Success) << c.what << ": " << image_failure_reason();
      ASSERT_EQ(decode(type, bytes, again), EAssetResult::Success) << c.what;
      EXPECT_EQ(t.width, uint32_t(c.layout.width)) << c.what;
      EXPECT_EQ(pixels_of(t), texels(c.expected)) << c.what;
      EXPECT_EQ(pixels_of(again), pixels_of(t)) << c.what;
    }
    // The float decoder reads the same palette: black past it is 0, alpha 1.
    TextureAsset floats(&heap);
    ASSERT_EQ(decode(EFileType::Hdr, bytes, floats), EAssetResult::Success) << c.what;
    for (uint32_t i = 0; i < uint32_t(c.expected.size()); ++i) {
      const float4 v = load_f4(floats, i % floats.width, i / floats.width, 0);
      EXPECT_FLOAT_EQ(v.x, std::pow(float(c.expected[i] >> 24) / 255.0f, 2.2f)) << c.what << " texel " << i;
      EXPECT_FLOAT_EQ(v.w, 1.0f) << c.what << " texel " << i;
    }
  }
  // A palette image without a single entry before its pixel data is refused with a message.
  CapturingLogger log;
  TextureAsset t(&heap);
  EXPECT_EQ(decode(EFileType::Bmp, testing::make_bmp(bmp_layout(40, 2, 1, 8, 0, {}, {{0, 1}})), t), EAssetResult::InvalidData);
  EXPECT_TRUE(log.saw("BMP palette image without a palette refused."));
  EXPECT_TRUE(t.pixels.empty());
  EXPECT_EQ(decode(EFileType::Bmp, testing::make_bmp(bmp_layout(12, 2, 1, 8, 0, {}, {{0, 1}})), t), EAssetResult::InvalidData);
}

// A 32-bit BMP has alpha only through an alpha mask (bit fields with a version 4 or 5 header); without one
// the fourth byte is padding and every texel is opaque.
TEST(ImageDecoding, ThirtyTwoBitBmpsWithoutAnAlphaMaskAreOpaque) {
  SystemAllocator heap;
  struct AlphaCase {
    const char* what;
    uint32_t headerSize, compression;
    uint32_t masks[4];
    std::vector<uint32_t> expected;
  };
  const AlphaCase cases[] = {
      {"40-byte header, uncompressed", 40, 0, {}, {0x1E140AFF, 0x3C3228FF}},
      {"version 5 header, uncompressed (masks ignored)", 124, 0, {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
       {0x1E140AFF, 0x3C3228FF}},
      {"40-byte header, bit fields without alpha", 40, 3, {0xFF0000, 0xFF00, 0xFF, 0}, {0x1E140AFF, 0x3C3228FF}},
      {"version 4 header, bit fields with alpha", 108, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
       {0x1E140A80, 0x3C322800}},
  };
  for (const AlphaCase& c : cases) {
    testing::BmpLayout s;
    s.headerSize = c.headerSize;
    s.width = 2;
    s.bitCount = 32;
    s.compression = c.compression;
    std::copy(std::begin(c.masks), std::end(c.masks), s.masks);
    s.rows = {{10, 20, 30, 0x80, 40, 50, 60, 0x00}};  // blue, green, red, fourth byte
    const std::vector<uint8_t> bytes = testing::make_bmp(s);
    TextureAsset t(&heap), floats(&heap);
    ASSERT_EQ(decode(EFileType::Bmp, bytes, t), EAssetResult::Success) << c.what << ": " << image_failure_reason();
    EXPECT_EQ(pixels_of(t), texels(c.expected)) << c.what;
    ASSERT_EQ(decode(EFileType::Hdr, bytes, floats), EAssetResult::Success) << c.what;
    for (uint32_t i = 0; i < 2; ++i)
      EXPECT_FLOAT_EQ(load_f4(floats, i, 0, 0).w, float(c.expected[i] & 0xFF) / 255.0f) << c.what << " texel " << i;
    // The path-based load gives the same texels.
    const fs::path path = qor::testing::unique_temp_path("qor_alpha.bmp");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    int w = 0, h = 0, channels = 0;
    uint8_t* loaded = load_image_file(path.c_str(), &w, &h, &channels, 4, nullptr);
    ASSERT_NE(loaded, nullptr) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(loaded, loaded + 8), texels(c.expected)) << c.what;
    free_image(loaded, nullptr);
    fs::remove(path);
  }
}

// PNG palettes: an index past the PLTE entries reads as opaque black (tRNS alpha applies to its own entries
// only); a tRNS chunk longer than the palette is still refused as corrupt.
TEST(ImageDecoding, PngIndicesPastTheirPaletteReadAsOpaqueBlack) {
  SystemAllocator heap;
  const std::vector<uint8_t> plte = {1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> eight =
      testing::make_png(4, 1, 8, 3, {{0, 1, 2, 255}}, {{"PLTE", plte}, {"tRNS", {0x40}}});
  const std::vector<uint8_t> one = testing::make_png(8, 1, 1, 3, {{0x5A}}, {{"PLTE", {9, 8, 7}}});
  struct PngCase {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> expected;
  };
  const PngCase cases[] = {
      {"8 bits, 2 entries", eight, {0x01020340, 0x040506FF, 0x000000FF, 0x000000FF}},
      {"1 bit, 1 entry", one,
       {0x090807FF, 0x000000FF, 0x090807FF, 0x000000FF, 0x000000FF, 0x090807FF, 0x000000FF, 0x090807FF}},
  };
  for (const PngCase& c : cases) {
    TextureAsset t(&heap), again(&heap);
    ASSERT_EQ(decode(EFileType::Png, c.bytes, t), EAssetResult::Success) << c.what << ": " << image_failure_reason();
    ASSERT_EQ(decode(EFileType::Png, c.bytes, again), EAssetResult::Success) << c.what;
    EXPECT_EQ(pixels_of(t), texels(c.expected)) << c.what;
    EXPECT_EQ(pixels_of(again), pixels_of(t)) << c.what;
  }
  TextureAsset t(&heap);
  const std::vector<uint8_t> longAlpha =
      testing::make_png(2, 1, 8, 3, {{0, 1}}, {{"PLTE", plte}, {"tRNS", {1, 2, 3}}});
  EXPECT_EQ(decode(EFileType::Png, longAlpha, t), EAssetResult::AssetNotFound);
  EXPECT_STREQ(image_failure_reason(), "bad tRNS len");
}

// Apple's CgBI PNGs store BGR(A) with premultiplied alpha: 8-bit RGB and RGBA decode to straight RGBA; the
// other layouts, and the float decoder, refuse them with a message naming the variant.
TEST(ImageDecoding, AppleCgbiPngsDecodeToStraightRgbaOrAreRefused) {
  SystemAllocator heap;
  // Stored BGRA, premultiplied: (200, 100, 50) at alpha 51 is stored as (10, 20, 40, 51).
  const std::vector<uint8_t> rgba = testing::make_png(3, 1, 8, 6, {{10, 20, 40, 51, 1, 2, 3, 255, 0, 0, 0, 0}}, {}, true);
  const std::vector<uint8_t> rgb = testing::make_png(2, 1, 8, 2, {{1, 2, 3, 250, 0, 7}}, {}, true);
  TextureAsset t(&heap);
  ASSERT_EQ(decode(EFileType::Png, rgba, t), EAssetResult::Success) << image_failure_reason();
  EXPECT_EQ(pixels_of(t), texels({0xC8643233, 0x030201FF, 0x00000000}));
  ASSERT_EQ(decode(EFileType::Png, rgb, t), EAssetResult::Success) << image_failure_reason();
  EXPECT_EQ(pixels_of(t), texels({0x030201FF, 0x0700FAFF}));
  // Colour values above their alpha (not premultiplied data) saturate.
  ASSERT_EQ(decode(EFileType::Png, testing::make_png(1, 1, 8, 6, {{200, 10, 30, 20}}, {}, true), t),
            EAssetResult::Success);
  EXPECT_EQ(pixels_of(t), texels({0xFF80FF14}));
  struct RefusedCase {
    const char* what;
    EFileType type;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const RefusedCase refused[] = {
      {"grey", EFileType::Png, testing::make_png(1, 1, 8, 0, {{7}}, {}, true),
       "Apple CgBI PNG (BGRA, premultiplied) of colour type 0 at 8 bits refused: only 8-bit RGB and RGBA are read."},
      {"16-bit RGBA", EFileType::Png, testing::make_png(1, 1, 16, 6, {{0, 1, 0, 2, 0, 3, 0, 4}}, {}, true),
       "Apple CgBI PNG (BGRA, premultiplied) of colour type 6 at 16 bits refused: only 8-bit RGB and RGBA are read."},
      {"float decoder", EFileType::Hdr, rgba, "Apple CgBI PNG (BGRA, premultiplied) refused by the float decoder."},
  };
  for (const RefusedCase& c : refused) {
    CapturingLogger log;
    TextureAsset r(&heap);
    EXPECT_EQ(decode(c.type, c.bytes, r), EAssetResult::InvalidData) << c.what;
    EXPECT_TRUE(log.saw(c.message)) << c.what;
    EXPECT_TRUE(r.pixels.empty()) << c.what;
  }
}

// Data cut short: the texels the file did not write never come from memory. Uncompressed TGA and PNM and a
// BMP header cut short are refused; flat Radiance scanlines read as black past the end, as every decode does.
// "P6" followed by a run of digits longer than any integer (a fuzzer's find).
std::vector<uint8_t> pnm_of_digits() {
  std::vector<uint8_t> bytes(300, '6');
  bytes[0] = 'P';
  return bytes;
}

TEST(ImageDecoding, DataCutShortIsRefusedOrReadsAsBlack) {
  SystemAllocator heap;
  std::vector<uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 0, 32, 0x28};
  tga.resize(tga.size() + 4 * 2 * 4 - 4, 7);  // one texel short
  std::vector<uint8_t> pnm = {'P', '6', ' ', '#', 'x', '\n', '2', ' ', '2', ' ', '2', '5', '5', '\n'};
  pnm.resize(pnm.size() + 2 * 2 * 3 - 1, 9);
  testing::BmpLayout cut;
  std::vector<uint8_t> bmp = testing::make_bmp(cut);
  bmp.resize(40);
  // A 4-bit image of three palette entries whose compression reads negative as a signed int (a fuzzer's find).
  testing::BmpLayout oddCompression;
  oddCompression.width = 3;
  oddCompression.height = -2;
  oddCompression.bitCount = 4;
  oddCompression.compression = 0xFFD8FF00u;
  oddCompression.palette = {0xFF0000, 0x00FF00, 0x0000FF};
  oddCompression.rows = {{0xF1, 0x20}, {0x12, 0xF0}};
  struct CutCase {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const CutCase cases[] = {
      {"TGA", tga, "Uncompressed TGA or PNM file shorter than its pixel data refused."},
      {"PNM", pnm, "Uncompressed TGA or PNM file shorter than its pixel data refused."},
      {"BMP header", bmp, "BMP file shorter than its header refused."},
      {"BMP compression past int", testing::make_bmp(oddCompression), "BMP file with an unknown compression refused."},
      // The library reads header numbers into a signed int: one past its range is refused before it reads.
      {"PNM width past int", {'P', '6', ' ', '4', '2', '9', '4', '9', '6', '7', '2', '9', '6', ' ', '1', ' ', '2', '5', '5', '\n'},
       "PNM file with a header number past the integer range refused."},
      {"PNM digits without end", pnm_of_digits(), nullptr},
  };
  for (const CutCase& c : cases) {
    CapturingLogger log;
    TextureAsset t(&heap);
    EXPECT_EQ(decode(EFileType::Tga, c.bytes, t), EAssetResult::InvalidData) << c.what;
    if (c.message != nullptr) EXPECT_TRUE(log.saw(c.message)) << c.what;
    EXPECT_TRUE(t.pixels.empty()) << c.what;
  }
  // The same TGA whole decodes.
  tga.resize(tga.size() + 4, 7);
  TextureAsset whole(&heap);
  EXPECT_EQ(decode(EFileType::Tga, tga, whole), EAssetResult::Success) << image_failure_reason();
  // Two flat RGBE texels of four: the last two are black.
  const std::vector<uint8_t> hdr = testing::make_radiance(2, 2, {128, 64, 32, 129, 128, 128, 128, 129});
  TextureAsset t(&heap), again(&heap);
  ASSERT_EQ(decode(EFileType::Hdr, hdr, t), EAssetResult::Success);
  ASSERT_EQ(decode(EFileType::Hdr, hdr, again), EAssetResult::Success);
  EXPECT_EQ(load_f4(t, 0, 0, 0), float4(1.0f, 0.5f, 0.25f, 1.0f));
  EXPECT_EQ(load_f4(t, 0, 1, 0), float4(0.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_EQ(load_f4(t, 1, 1, 0), float4(0.0f, 0.0f, 0.0f, 1.0f));
  EXPECT_EQ(pixels_of(again), pixels_of(t));
}

// A JPEG whose frame names a component that no scan covers (a fuzzer's find): the decoder never writes that
// component's block, and the texels must not depend on what the memory held before.
TEST(ImageDecoding, AJpegComponentNoScanCoversDecodesTheSameOnEveryRun) {
  std::vector<uint8_t> bytes =
      read_bytes(std::string(QOR_SOURCE_DIR) + "/assets/testdata/fuzz/image_decoding_fuzz/jpeg_component_without_scan");
  ASSERT_GT(bytes.size(), 1u);
  bytes.erase(bytes.begin());  // the harness's leading type byte
  fuzzing::PatternAllocator blocks(~0ull);
  SystemAllocator heap;
  TextureAsset first(&heap), second(&heap);
  blocks.set_pattern(0x00);
  ASSERT_EQ(decode(EFileType::Jpg, bytes, first, false, &blocks), EAssetResult::Success) << image_failure_reason();
  blocks.set_pattern(0xA5);
  ASSERT_EQ(decode(EFileType::Jpg, bytes, second, false, &blocks), EAssetResult::Success);
  EXPECT_EQ(pixels_of(first), pixels_of(second));
}

}  // namespace
}  // namespace qor
