// LDBN tables: the per-pair tile offsets from MT19937(666), the ten blue-noise files read into zero-filled
// tables (shorter files leave zeros, longer ones are cut), the eleven GPU buffers and their one-submission
// upload, and the CPU evaluation of a sample with the same 32-bit arithmetic as the shaders.
#include "assets/ldbn.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/str.h"
#include "gfx/gpu_submit.h"
#include "gfx/graphics_api.h"

namespace qor {

// The three tables start empty and take memory from the same allocator; `init` sizes them.
LDBN::LDBN(Allocator* allocator)
    : mAllocator(allocator), mRank1(allocator), mScrambling(allocator), mOffsets(allocator) {}

// Only the CPU tables are freed here; the GPU buffers are left to `release`.
LDBN::~LDBN() {
  mRank1.free();
  mScrambling.free();
  mOffsets.free();
}

// For 6 samples the loop stops at t = 2, giving below 4 and above 8; the tie (2 against 2) picks
// table 2. For 7 samples, 3 against 1 picks table 3. One sample or fewer uses table 0, and 256 or
// more uses the last table.
uint32_t LDBN::table_for(uint32_t samplesPerPixel) {
  if (samplesPerPixel <= 1) return 0;
  if (samplesPerPixel >= 256) return kTableCount - 1;
  // The power below and the one above; the nearer wins, ties go to the smaller.
  uint32_t t = 0;
  while ((2u << t) <= samplesPerPixel) ++t;
  const uint32_t below = 1u << t, above = 2u << t;
  return (samplesPerPixel - below <= above - samplesPerPixel) ? t : t + 1;
}

// The destination is zeroed first, so a missing file leaves an all-zero table. A file of the wrong
// size is logged but still read as far as it goes.
void LDBN::load_table(const char* resourcesPath, const char* fileName, void* destination, uint64_t expectedBytes) {
  std::memset(destination, 0, expectedBytes);
  // The scope hands the path string's scratch memory back when the function returns.
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  Allocator* scratch = memory_globals::get_thread_linear_allocator();
  String path(scratch != nullptr ? scratch : mAllocator, resourcesPath != nullptr ? resourcesPath : "");
  path.append(fileName);
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    QOR_LOG_ERROR(kAssertTag, "Failed to load ldbn data.");
    return;
  }
  uint64_t size = 0;
  // If the seek or `ftell` fails, size stays 0: nothing is read, the table stays zero, and the
  // size mismatch is logged.
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long end = std::ftell(file);
    size = end > 0 ? uint64_t(end) : 0;
  }
  std::fseek(file, 0, SEEK_SET);
  if (size != expectedBytes) QOR_LOG_ERROR(kAssertTag, "LDBN: buffer had the wrong size %s.", fileName);
  // The file's bytes up to the expected size; whatever it lacks stays zero.
  const uint64_t wanted = size < expectedBytes ? size : expectedBytes;
  const size_t got = std::fread(destination, 1, wanted, file);
  if (got < wanted) std::memset(static_cast<uint8_t*>(destination) + got, 0, wanted - got);
  std::fclose(file);
}

// On any allocation failure all three tables are freed together, so `sample` sees wrong sizes and
// answers 0. Without a device, the CPU tables still serve `sample`, but no GPU buffers exist and
// `upload` refuses.
void LDBN::init(GraphicsDevice* device, const char* resourcesPath) {
  mDevice = device;
  if (!mRank1.resize(kRank1Count) || !mScrambling.resize(kScramblingCount) || !mOffsets.resize(kOffsetCount)) {
    QOR_LOG_ERROR("LDBN", "LDBN: cannot allocate the sample tables.");
    mRank1.free();
    mScrambling.free();
    mOffsets.free();
    return;
  }
  // A fixed seed gives the same tile offsets on every run. Each offset is masked to 0–127, a shift
  // within the 128-wide tile.
  std::mt19937 random(kOffsetSeed);
  for (uint32_t i = 0; i < kOffsetCount; ++i) mOffsets[i] = uint32_t(random()) & 127u;
  load_table(resourcesPath, kRank1File, mRank1.data(), kRank1Bytes);
  for (uint32_t t = 0; t < kTableCount; ++t)
    load_table(resourcesPath, kScramblingFiles[t], mScrambling.data() + uint64_t(t) * kKeysPerTable, kTableBytes);
  if (device == nullptr) return;
  mRank1Buffer = create_buffer(device, kRank1Bytes, 4, EBufferType::DeviceLocal, 0, "LDBN Rank1GPU");
  mOffsetsBuffer = create_buffer(device, kOffsetBytes, 4, EBufferType::DeviceLocal, 0, "LDBN OffsetsGPU");
  for (uint32_t t = 0; t < kTableCount; ++t)
    mScramblingBuffers[t] = create_buffer(device, kTableBytes, 4, EBufferType::DeviceLocal, 0, "LDBN ScrambleGPU");
}

// Packs the Rank1 table, the offsets and then each scrambling table back to back into one upload
// buffer. It records a copy per region into its own device buffer and submits once.
bool LDBN::upload(CommandQueue* queue, CommandBuffer* cmd) {
  bool ready = mDevice != nullptr && queue != nullptr && cmd != nullptr && mRank1Buffer != nullptr &&
               mOffsetsBuffer != nullptr && mRank1.size() == kRank1Count;
  for (GraphicsBuffer* b : mScramblingBuffers) ready = ready && b != nullptr;
  if (!ready) {
    QOR_LOG_ERROR("LDBN", "LDBN: upload needs a device, a queue, a command buffer and the loaded tables.");
    return false;
  }
  const uint64_t total = kRank1Bytes + kOffsetBytes + kTableCount * kTableBytes;
  GraphicsBuffer* staging = create_buffer(mDevice, total, 4, EBufferType::Upload, 0, "LDBN Upload Buffer");
  if (staging == nullptr) return false;  // reported by the graphics layer
  begin_command_buffer(cmd);
  set_buffer_data(staging, mRank1.data(), kRank1Bytes, 0);
  cmdb_copy_buffer(cmd, staging, 0, mRank1Buffer, 0, kRank1Bytes);
  set_buffer_data(staging, mOffsets.data(), kOffsetBytes, kRank1Bytes);
  cmdb_copy_buffer(cmd, staging, kRank1Bytes, mOffsetsBuffer, 0, kOffsetBytes);
  for (uint32_t t = 0; t < kTableCount; ++t) {
    // For example, table 2 starts at kRank1Bytes + kOffsetBytes + 2 × kTableBytes.
    const uint64_t offset = kRank1Bytes + kOffsetBytes + t * kTableBytes;
    set_buffer_data(staging, mScrambling.data() + uint64_t(t) * kKeysPerTable, kTableBytes, offset);
    cmdb_copy_buffer(cmd, staging, offset, mScramblingBuffers[t], 0, kTableBytes);
  }
  end_command_buffer(cmd);
  // The wait comes before `destroy_buffer`, because the recorded copies read from the staging
  // buffer.
  const bool ran = submit_and_wait(queue, cmd);
  destroy_buffer(staging);
  if (!ran) QOR_LOG_ERROR("LDBN", "LDBN: the upload of the sample tables was not carried out by the GPU.");
  return ran;
}

// Nulling the pointers makes a second call do nothing and makes `upload` refuse until new buffers
// exist.
void LDBN::release() {
  if (mRank1Buffer != nullptr) destroy_buffer(mRank1Buffer);
  if (mOffsetsBuffer != nullptr) destroy_buffer(mOffsetsBuffer);
  mRank1Buffer = nullptr;
  mOffsetsBuffer = nullptr;
  for (GraphicsBuffer*& b : mScramblingBuffers) {
    if (b != nullptr) destroy_buffer(b);
    b = nullptr;
  }
}

float LDBN::sample(uint32_t samplesPerPixel, uint32_t u, uint32_t v, uint32_t sampleIndex, uint32_t dimension) const {
  // Tables that failed to allocate answer 0 rather than read outside.
  if (mRank1.size() != kRank1Count || mScrambling.size() != kScramblingCount || mOffsets.size() != kOffsetCount)
    return 0.0f;
  const uint32_t t = table_for(samplesPerPixel);
  // Dimensions are paired: dimensions 4 and 5 both use offsets 4 and 5, one shifting u and the
  // other v, each wrapped to 0–127.
  const uint32_t pair = dimension & 126u;
  const uint32_t uu = (mOffsets[pair] + u) & 127u;
  const uint32_t vv = (mOffsets[pair + 1] + v) & 127u;
  // Each tile cell holds two keys, one for the even and one for the odd dimension of the pair.
  const uint32_t key = mScrambling[t * kKeysPerTable + ((uu * 128u + vv) * 2u) + (dimension & 1u)];
  // Dimensions past the Rank1 width reuse its points. The sample index is mixed with a hash of the
  // group so that groups differ; group 0 uses the index as given.
  const uint32_t group = dimension / kRank1Dimensions;
  uint32_t i = sampleIndex;
  if (group != 0) {
    const uint32_t h = group * 0x9E3779B1u;
    i = sampleIndex ^ h ^ (h >> 16);
  }
  // This wraps the index into the point table only when kRank1Points is a power of two.
  i &= kRank1Points - 1;
  const float point = mRank1[i * kRank1Dimensions + dimension % kRank1Dimensions];
  // A Cranley-Patterson rotation: a key of 2^31 adds 0.5, so a point of 0.75 gives 1.25, which
  // `fmod` wraps to 0.25.
  const float rotated = float(key) * 0x1p-32f + point;
  return std::fmod(rotated, 1.0f);
}

}  // namespace qor
