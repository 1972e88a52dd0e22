// Tests of the LDBN sampler: the generated blue-noise files have the table's sizes and load without a message;
// the offsets are MT19937(666); the table choice; short and missing files; the sample arithmetic; the
// stratification the rank-1 sequence gives the first n samples of a pixel; the blue-noise spectrum of the
// 1-spp error of a step function against white-noise keys; and the GPU buffers after the upload.
#include "assets/ldbn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "core/testing/memory_globals_fixture.h"
#include "core/testing/test_logger.h"
#include "gfx/shader_library.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/vulkan/vk_pipelines.h"

namespace qor {
namespace {

using testing::CapturingLogger;

// The resources folder whose "/noise/" files the tests load, and which TempResources copies.
const char* const kResources = QOR_RESOURCES_DIR;

using LdbnTest = testing::MemoryGlobalsTest;

// A resources folder of its own with copies of the generated files, for tests that damage them.
struct TempResources {
  TempResources() {
    // Naming the folder by process id keeps parallel test processes apart, and clearing it first
    // removes anything a previous process with the same id left behind.
    root = std::filesystem::temp_directory_path() / ("qor_ldbn_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "noise");
    // Every generated noise file is copied, so an LDBN pointed at this root loads the same bytes
    // as one pointed at kResources until a test damages a copy.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(kResources) + "/noise"))
      std::filesystem::copy_file(entry.path(), root / "noise" / entry.path().filename());
  }
  ~TempResources() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

TEST_F(LdbnTest, GeneratedFilesHaveTheTableSizesAndLoadSilently) {
  // 163840 bytes are 40960 four-byte floats, and each scrambling file's 131072 bytes are 32768
  // four-byte keys (128 x 128 pixels, two parities).
  EXPECT_EQ(std::filesystem::file_size(std::string(kResources) + LDBN::kRank1File), 163840u);
  for (const char* name : LDBN::kScramblingFiles)
    EXPECT_EQ(std::filesystem::file_size(std::string(kResources) + name), 131072u) << name;
  LDBN ldbn(memory_globals::get_system_allocator());
  CapturingLogger logger;
  // No device is passed, so this test uses only the CPU tables init fills.
  ldbn.init(nullptr, kResources);
  EXPECT_TRUE(logger.messages.empty()) << logger.messages[0].text;
  ASSERT_EQ(ldbn.mRank1.size(), 40960u);
  ASSERT_EQ(ldbn.mScrambling.size(), 294912u);
  ASSERT_EQ(ldbn.mOffsets.size(), 128u);
  std::mt19937 reference(666);
  // Each offset is one MT19937 output seeded with 666 and masked to a tile coordinate 0..127,
  // drawn in table order.
  for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(ldbn.mOffsets[i], reference() & 127u) << i;
  // The rank-1 values are lattice points j / 4096 in [0, 1); point 0 is the origin.
  for (uint32_t i = 0; i < 40960; ++i) {
    const float x = ldbn.mRank1[i];
    // x * 4096 being a whole number means x is j / 4096 for an integer j below 4096.
    ASSERT_TRUE(x >= 0.0f && x < 1.0f && x * 4096.0f == std::floor(x * 4096.0f)) << i;
  }
  for (uint32_t d = 0; d < 10; ++d) EXPECT_EQ(ldbn.mRank1[d], 0.0f);
}

TEST_F(LdbnTest, TableChoiceIsTheNearestPowerWithTiesDown) {
  struct Case { uint32_t spp, table; };
  // Ties go down: 3 lies between 2 and 4 and picks table 1, 6 picks table 2, 12 picks table 3 and
  // 192 picks table 7, while 193 rounds up to table 8. Zero maps to table 0, and anything past
  // 256, up to 0xFFFFFFFF, stays on table 8.
  const Case cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 2}, {7, 3},
                        {12, 3}, {13, 4}, {192, 7}, {193, 8}, {256, 8}, {1000, 8}, {0xFFFFFFFFu, 8}};
  for (const Case& c : cases) EXPECT_EQ(LDBN::table_for(c.spp), c.table) << c.spp;
}

TEST_F(LdbnTest, ShortAndMissingFilesAreReportedAndLeaveZeros) {
  TempResources temp;
  // 100000 bytes are the first 25000 keys of table 2 (4 spp). The 64-spp file is table 6.
  std::filesystem::resize_file(temp.root / "noise" / "scrambling_key_4spp.bin", 100000);
  std::filesystem::remove(temp.root / "noise" / "scrambling_key_64spp.bin");
  LDBN reference(memory_globals::get_system_allocator());
  {
    CapturingLogger quiet;
    // The reference loads the intact folder under its own logger, whose scope ends before the
    // logger being checked starts capturing.
    reference.init(nullptr, kResources);
  }
  LDBN ldbn(memory_globals::get_system_allocator());
  CapturingLogger logger;
  ldbn.init(nullptr, temp.root.c_str());
  // There is one message per damaged file: the short file is named first, and the second message
  // is at ERROR level.
  ASSERT_EQ(logger.messages.size(), 2u);
  EXPECT_EQ(logger.messages[0].text, "LDBN: buffer had the wrong size /noise/scrambling_key_4spp.bin.");
  EXPECT_EQ(logger.messages[1].text, "Failed to load ldbn data.");
  EXPECT_EQ(logger.messages[1].level, ELogLevel::Error);
  const uint32_t* table2 = ldbn.mScrambling.data() + 2 * LDBN::kKeysPerTable;
  const uint32_t* ref2 = reference.mScrambling.data() + 2 * LDBN::kKeysPerTable;
  // The bytes the short file still holds arrive unchanged, and from key 25000 on the table is
  // zero.
  EXPECT_EQ(std::memcmp(table2, ref2, 100000), 0);
  for (uint32_t i = 100000 / 4; i < LDBN::kKeysPerTable; ++i) ASSERT_EQ(table2[i], 0u) << i;
  const uint32_t* table6 = ldbn.mScrambling.data() + 6 * LDBN::kKeysPerTable;
  // The missing file leaves all 32768 keys of table 6 at zero.
  for (uint32_t i = 0; i < LDBN::kKeysPerTable; ++i) ASSERT_EQ(table6[i], 0u) << i;
  // The other tables are whole.
  EXPECT_EQ(std::memcmp(ldbn.mScrambling.data(), reference.mScrambling.data(), 2 * LDBN::kTableBytes), 0);
  EXPECT_EQ(std::memcmp(ldbn.mRank1.data(), reference.mRank1.data(), LDBN::kRank1Bytes), 0);
}

// The sample by the documented steps, written out independently.
float expected_sample(const LDBN& l, uint32_t n, uint32_t u, uint32_t v, uint32_t s, uint32_t d) {
  const uint32_t t = LDBN::table_for(n);
  // The mask d & 126 picks the even index of dimension d's offset pair and wraps every 128
  // dimensions. For d = 7 it gives entries 6 and 7, and for d = 130 it gives entries 2 and 3.
  const uint32_t uu = (l.mOffsets[d & 126u] + u) % 128u, vv = (l.mOffsets[(d & 126u) + 1] + v) % 128u;
  // The pixel shifted by the pair's offset and wrapped into the tile selects the key, and the
  // parity d % 2 chooses which of its two keys.
  const uint32_t key = l.mScrambling[t * 32768u + (uu * 128u + vv) * 2u + d % 2u];
  uint32_t i = s;
  // Dimensions 0..9 use the sample index as it is. Each later group of ten (d / 10) XORs in a hash
  // of the group number, so groups read different points.
  if (d / 10 != 0) {
    const uint32_t h = (d / 10) * 0x9E3779B1u;
    i = s ^ h ^ (h >> 16);
  }
  // The key scaled to [0, 1) is added to component d % 10 of point i % 4096, and fmod wraps the
  // sum back below 1. For d = 23 that is component 3 with offset pair 22/23.
  return std::fmod(float(key) / 4294967296.0f + l.mRank1[(i % 4096u) * 10u + d % 10u], 1.0f);
}

TEST_F(LdbnTest, SamplesFollowTheTablesAndStayBelowOne) {
  LDBN ldbn(memory_globals::get_system_allocator());
  ldbn.init(nullptr, kResources);
  struct Case { uint32_t n, u, v, s, d; };
  // The cases cover pixels outside the tile, a sample index past 4096, dimensions past 10 and past
  // 128, and sample counts that are not powers of two.
  const Case cases[] = {{1, 0, 0, 0, 0},      {1, 0, 0, 0, 1},     {3, 5, 9, 2, 7},    {256, 127, 127, 255, 9},
                        {256, 200, 3, 17, 10}, {64, 1000, 7, 63, 23}, {8, 9, 9, 5000, 127}, {1000, 4, 4, 4, 130}};
  for (const Case& c : cases)
    EXPECT_EQ(ldbn.sample(c.n, c.u, c.v, c.s, c.d), expected_sample(ldbn, c.n, c.u, c.v, c.s, c.d))
        << c.n << " " << c.u << " " << c.v << " " << c.s << " " << c.d;
  // Dimensions 0 and 1 share the offset pair and the point, with the keys of parity 0 and 1.
  const uint32_t uu = ldbn.mOffsets[0], vv = ldbn.mOffsets[1];
  // Point 0 is the origin, so for sample 0 in dimension 0 or 1 the value is the key alone times
  // 2^-32.
  EXPECT_EQ(ldbn.sample(1, 0, 0, 0, 0), std::fmod(float(ldbn.mScrambling[(uu * 128 + vv) * 2]) * 0x1p-32f, 1.0f));
  EXPECT_EQ(ldbn.sample(1, 0, 0, 0, 1), std::fmod(float(ldbn.mScrambling[(uu * 128 + vv) * 2 + 1]) * 0x1p-32f, 1.0f));
  std::mt19937 random(5);
  for (int k = 0; k < 20000; ++k) {
    // Random arguments include 0 spp, arbitrary pixel coordinates and dimensions up to 39.
    const float x = ldbn.sample(random() % 300, random(), random(), random() % 512, random() % 40);
    ASSERT_TRUE(x >= 0.0f && x < 1.0f) << x;
  }
}

TEST_F(LdbnTest, FirstNSamplesOfAPixelAreStratifiedInEveryDimension) {
  LDBN ldbn(memory_globals::get_system_allocator());
  ldbn.init(nullptr, kResources);
  for (uint32_t t = 0; t < 9; ++t) {
    const uint32_t n = 1u << t;
    for (uint32_t pixel = 0; pixel < 16; ++pixel) {
      for (uint32_t d = 0; d < 20; ++d) {
        std::vector<int> hits(n, 0);
        for (uint32_t s = 0; s < n; ++s) {
          // The clamp puts a product that rounds up to n into the last cell instead of indexing
          // past the end.
          const uint32_t cell = uint32_t(ldbn.sample(n, pixel * 7, pixel * 13, s, d) * float(n));
          hits[cell < n ? cell : n - 1]++;
        }
        // Exactly one hit per cell means the first n samples of a pixel fall one per stratum of
        // width 1 / n. This holds for each power-of-two n, 16 pixels and dimensions 0..19, so the
        // first hashed group is covered too.
        for (uint32_t j = 0; j < n; ++j) ASSERT_EQ(hits[j], 1) << "n " << n << " dimension " << d << " cell " << j;
      }
    }
  }
}

// Power of the 128 x 128 image's spectrum at frequencies 1 <= |f| <= 16 (the low band).
double low_band_power(const std::vector<double>& image) {
  constexpr double kTwoPi = 6.283185307179586;
  // The mean is subtracted first so a constant bias adds no power to the tested frequencies.
  double mean = 0.0;
  for (double x : image) mean += x;
  mean /= double(image.size());
  double power = 0.0;
  for (int fy = -16; fy <= 16; ++fy) {
    for (int fx = -16; fx <= 16; ++fx) {
      const int r2 = fx * fx + fy * fy;
      // The DC term is skipped, and so are the square's corners outside the disc of radius 16.
      if (r2 == 0 || r2 > 256) continue;
      std::complex<double> sum = 0.0;
      for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
          sum += (image[y * 128 + x] - mean) * std::polar(1.0, -kTwoPi * (fx * x + fy * y) / 128.0);
      // The power of each frequency comes from a direct DFT over all 16384 pixels.
      power += std::norm(sum);
    }
  }
  return power;
}

TEST_F(LdbnTest, OneSampleErrorOfAStepIsBlueNoise) {
  LDBN ldbn(memory_globals::get_system_allocator());
  ldbn.init(nullptr, kResources);
  // The step's error per pixel with the shipped keys, and with white-noise keys through the same lookup.
  std::vector<double> blue(128 * 128), white(128 * 128);
  for (uint32_t v = 0; v < 128; ++v)
    for (uint32_t u = 0; u < 128; ++u) blue[v * 128 + u] = (ldbn.sample(1, u, v, 0, 0) < 0.5f ? 1.0 : 0.0) - 0.5;
  std::mt19937 random(77);
  // Only table 0 is replaced, the one 1-spp lookups read, so the white image differs from the blue
  // one only in its keys.
  for (uint32_t i = 0; i < LDBN::kKeysPerTable; ++i) ldbn.mScrambling[i] = random();
  for (uint32_t v = 0; v < 128; ++v)
    for (uint32_t u = 0; u < 128; ++u) white[v * 128 + u] = (ldbn.sample(1, u, v, 0, 0) < 0.5f ? 1.0 : 0.0) - 0.5;
  const double bluePower = low_band_power(blue), whitePower = low_band_power(white);
  // The shipped keys must put less than a quarter of the white-noise error's power into the low
  // band.
  EXPECT_LT(bluePower, 0.25 * whitePower) << bluePower << " against " << whitePower;
}

using LdbnGpuTest = testing::GpuTest;

TEST_F(LdbnGpuTest, UploadFillsTheElevenBuffersWithTheTables) {
  LDBN ldbn(memory_globals::get_system_allocator());
  ldbn.init(device, kResources);
  ASSERT_NE(ldbn.rank1_buffer(), nullptr);
  ASSERT_NE(ldbn.offsets_buffer(), nullptr);
  // 3 spp picks table 1 and 256 spp picks table 8, so the getter returns those buffers.
  EXPECT_EQ(ldbn.scrambling_key_buffer(3), ldbn.mScramblingBuffers[1]);
  EXPECT_EQ(ldbn.scrambling_key_buffer(256), ldbn.mScramblingBuffers[8]);
  // The eleven buffers are one for the rank-1 sequence, one for the offsets and nine for the
  // scrambling tables.
  EXPECT_EQ(device->mLiveBuffers.load(), 11u);
  ASSERT_TRUE(ldbn.upload(queue, cmd));
  EXPECT_EQ(device->mLiveBuffers.load(), 11u);  // the upload buffer is gone
  // Sized for the largest table (163840 bytes), this readback buffer is reused for the 512-byte
  // offsets and each 131072-byte scrambling table.
  GraphicsBuffer* readback = create_buffer(device, LDBN::kRank1Bytes, 4, EBufferType::Readback, 0, "readback");
  run([&] { cmdb_copy_buffer(cmd, ldbn.rank1_buffer(), 0, readback, 0, LDBN::kRank1Bytes); });
  EXPECT_EQ(std::memcmp(read(readback, LDBN::kRank1Bytes).data(), ldbn.mRank1.data(), LDBN::kRank1Bytes), 0);
  run([&] { cmdb_copy_buffer(cmd, ldbn.offsets_buffer(), 0, readback, 0, LDBN::kOffsetBytes); });
  EXPECT_EQ(std::memcmp(read(readback, LDBN::kOffsetBytes).data(), ldbn.mOffsets.data(), LDBN::kOffsetBytes), 0);
  for (uint32_t t = 0; t < 9; ++t) {
    run([&] { cmdb_copy_buffer(cmd, ldbn.mScramblingBuffers[t], 0, readback, 0, LDBN::kTableBytes); });
    EXPECT_EQ(std::memcmp(read(readback, LDBN::kTableBytes).data(), ldbn.mScrambling.data() + t * LDBN::kKeysPerTable,
                          LDBN::kTableBytes),
              0)
        << t;
  }
  destroy_buffer(readback);
  ldbn.release();
  EXPECT_EQ(ldbn.rank1_buffer(), nullptr);
  // One sample per pixel maps to table 0, whose buffer release has nulled like the other ten.
  EXPECT_EQ(ldbn.scrambling_key_buffer(1), nullptr);
  EXPECT_EQ(ldbn.mRank1.size(), 40960u);  // the tables stay
}

TEST_F(LdbnGpuTest, TheSharedShaderLookupEqualsTheCpuSample) {
  ShaderLibrary* library = new_object<ShaderLibrary>(memory_globals::get_system_allocator(),
                                                     memory_globals::get_system_allocator());
  library->set_resources_path(QOR_ASSETS_TEST_SHADER_DIR);
  library->load();
  constexpr uint32_t kLdbnProbeShader = 1;  // test_ldbn_probe in the asset tests' manifest
  ComputeShader* probe = create_compute_shader(device, library->get_shader(kLdbnProbeShader));
  ASSERT_NE(probe, nullptr);
  LDBN ldbn(memory_globals::get_system_allocator());
  ldbn.init(device, kResources);
  ASSERT_TRUE(ldbn.upload(queue, cmd));
  // Pixels beyond the tile, samples beyond the sequence, dimensions of several groups, per table.
  const uint32_t tables[] = {1, 2, 16, 256};
  std::mt19937 random(11);
  for (uint32_t n : tables) {
    std::vector<uint32_t> queries;
    for (uint32_t k = 0; k < 256; ++k) {
      // The first 128 queries keep the sample index below n, and the rest reach up to 5000, past
      // the 4096-point sequence. Pixels go up to 999 and dimensions up to 63.
      const uint32_t q[4] = {uint32_t(random() % 1000), uint32_t(random() % 1000),
                             uint32_t(random() % (k < 128 ? n : 5000)), uint32_t(random() % 64)};
      queries.insert(queries.end(), q, q + 4);
    }
    const uint32_t count = uint32_t(queries.size() / 4);
    GraphicsBuffer* queryBuffer = create_buffer(device, queries.size() * 4, 16, EBufferType::Upload, 0, "queries");
    set_buffer_data(queryBuffer, queries.data(), queries.size() * 4, 0);
    GraphicsBuffer* results = create_buffer(device, count * 4, 4, EBufferType::Readback, 0, "results");
    // Only the query count is set; the other fifteen constants stay zero.
    uint32_t constants[16] = {count};
    run([&] {
      cmdb_set_compute_shader_constants(cmd, probe, constants);
      cmdb_set_compute_shader_buffer(cmd, probe, "_QueryBuffer", queryBuffer);
      cmdb_set_compute_shader_buffer(cmd, probe, "_ResultBufferRW", results);
      cmdb_set_compute_shader_buffer(cmd, probe, "_Rank1Buffer", ldbn.rank1_buffer());
      cmdb_set_compute_shader_buffer(cmd, probe, "_LDBNOffsetBuffer", ldbn.offsets_buffer());
      cmdb_set_compute_shader_buffer(cmd, probe, "_ScramblingKeyBuffer", ldbn.scrambling_key_buffer(n));
      // 256 queries give 4 groups.
      cmdb_dispatch(cmd, probe, (count + 63) / 64, 1, 1, true);
    });
    const std::vector<uint8_t> bytes = read(results, count * 4);
    for (uint32_t k = 0; k < count; ++k) {
      float gpu;
      std::memcpy(&gpu, bytes.data() + k * 4, 4);
      const uint32_t* q = queries.data() + k * 4;
      // Exact equality asks the shader to produce the very same float as sample for every query.
      ASSERT_EQ(gpu, ldbn.sample(n, q[0], q[1], q[2], q[3]))
          << "spp " << n << " pixel " << q[0] << "," << q[1] << " sample " << q[2] << " dimension " << q[3];
    }
    destroy_buffer(results);
    destroy_buffer(queryBuffer);
  }
  ldbn.release();
  destroy_compute_shader(probe);
  // The library is freed through the allocator stored in it, the system allocator it was created
  // with.
  delete_object(library->mAllocator, library);
}

}  // namespace
}  // namespace qor
