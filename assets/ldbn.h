// LDBN: the low-discrepancy blue-noise sampler shared by the renderer and the texture processor. Holds three
// tables read from the resources folder's "/noise/" files (a 10-dimensional rank-1 sequence of 4096 points,
// nine 128 x 128 tiles of per-pixel scrambling keys for 1 to 256 samples per pixel, and 64 per-pair tile
// offsets computed here) and the eleven GPU buffers the shaders read them from.
//
// Rules of use: main thread only. init reads the files and creates the buffers (it writes no GPU memory);
// upload copies the tables into them and waits; release destroys the buffers (the tables stay); the
// destructor frees the tables and issues no GPU call, so release comes first. A missing or short file is
// reported and leaves zeros in its table; start-up goes on. sample is the CPU twin of the shaders' lookup
// (shaders/ldbn.glsl) and gives the same float for the same tables.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

class LDBN {
 public:
  static constexpr uint32_t kRank1Points = 4096;
  static constexpr uint32_t kRank1Dimensions = 10;
  static constexpr uint32_t kRank1Count = kRank1Points * kRank1Dimensions;  // 40960 floats
  static constexpr uint32_t kTileSize = 128;
  static constexpr uint32_t kKeysPerTable = kTileSize * kTileSize * 2;     // 32768 keys
  static constexpr uint32_t kTableCount = 9;                               // 1 to 256 samples per pixel
  static constexpr uint32_t kScramblingCount = kKeysPerTable * kTableCount;  // 294912 keys
  static constexpr uint32_t kOffsetCount = 128;                            // 64 (u, v) pairs
  static constexpr uint32_t kOffsetSeed = 666;
  static constexpr uint64_t kRank1Bytes = uint64_t(kRank1Count) * 4;       // 163840
  static constexpr uint64_t kTableBytes = uint64_t(kKeysPerTable) * 4;     // 131072
  static constexpr uint64_t kOffsetBytes = uint64_t(kOffsetCount) * 4;     // 512

  explicit LDBN(Allocator* allocator);
  ~LDBN();
  LDBN(const LDBN&) = delete;
  LDBN& operator=(const LDBN&) = delete;

  // Fills the offsets, loads the ten files below `resourcesPath` and creates the eleven GPU buffers.
  void init(GraphicsDevice* device, const char* resourcesPath);
  // Copies the three tables into the GPU buffers through one upload buffer, submits and waits. False (after an
  // ERROR) when something is missing or the GPU did not run the copy: the buffers then hold no tables.
  bool upload(CommandQueue* queue, CommandBuffer* cmd);
  // Destroys the GPU buffers and nulls them; the tables stay.
  void release();

  // The binding names of the three buffers in every shader that samples with them (shaders/ldbn.glsl).
  static constexpr const char* kRank1Binding = "_Rank1Buffer";
  static constexpr const char* kScramblingKeyBinding = "_ScramblingKeyBuffer";
  static constexpr const char* kOffsetsBinding = "_LDBNOffsetBuffer";

  GraphicsBuffer* rank1_buffer() const { return mRank1Buffer; }      // bound as kRank1Binding
  GraphicsBuffer* offsets_buffer() const { return mOffsetsBuffer; }  // bound as kOffsetsBinding
  // The scrambling-key buffer of the table for that sample count, bound as kScramblingKeyBinding.
  GraphicsBuffer* scrambling_key_buffer(uint32_t samplesPerPixel) const {
    return mScramblingBuffers[table_for(samplesPerPixel)];
  }

  // The table for a sample count: the power of two nearest to it (ties to the smaller), 0 to 8.
  static uint32_t table_for(uint32_t samplesPerPixel);
  // Sample `sampleIndex` of pixel (u, v) in dimension `dimension`, in [0, 1).
  float sample(uint32_t samplesPerPixel, uint32_t u, uint32_t v, uint32_t sampleIndex, uint32_t dimension) const;

  // File names below the resources folder, table t's scrambling file at kScramblingFiles[t].
  static constexpr const char* kRank1File = "/noise/rank1_sequence.bin";
  static constexpr const char* kScramblingFiles[kTableCount] = {
      "/noise/scrambling_key_1spp.bin",  "/noise/scrambling_key_2spp.bin",  "/noise/scrambling_key_4spp.bin",
      "/noise/scrambling_key_8spp.bin",  "/noise/scrambling_key_16spp.bin", "/noise/scrambling_key_32spp.bin",
      "/noise/scrambling_key_64spp.bin", "/noise/scrambling_key_128spp.bin", "/noise/scrambling_key_256spp.bin"};

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  Vector<float> mRank1;           // point-major: dimension k of point i at i * 10 + k
  Vector<uint32_t> mScrambling;   // table t at t * 32768; entry ((u * 128 + v) * 2 + parity)
  Vector<uint32_t> mOffsets;      // pair k (dimensions 2k, 2k + 1) at 2k (u) and 2k + 1 (v)
  GraphicsBuffer* mRank1Buffer = nullptr;
  GraphicsBuffer* mOffsetsBuffer = nullptr;
  GraphicsBuffer* mScramblingBuffers[kTableCount] = {};

 private:
  // Reads one file into `destination` (expectedBytes long): its bytes, then zeros where it is shorter.
  void load_table(const char* resourcesPath, const char* fileName, void* destination, uint64_t expectedBytes);
};

}  // namespace qor
