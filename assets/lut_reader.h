// Readers of colour look-up table files: ".cube" text files (the public Cube LUT format: TITLE, DOMAIN_MIN,
// DOMAIN_MAX, LUT_1D_SIZE, LUT_3D_SIZE and the two-number LUT_1D_INPUT_RANGE / LUT_3D_INPUT_RANGE, "#"
// comments, then the rows; a file may hold a 1D shaper table followed by a 3D table) and ".smcube" binary
// files (magic "SML1", then chunks of a fourcc, a 64-bit little-endian size and the data).
//
// Guarantees: every size read from a file is computed in 64 bits and capped (256 per 3D axis, 65536 for a 1D
// table) and checked against the bytes that are there before anything is allocated or copied; a file that
// fails leaves `out` empty and logs one WARNING under "LUT" naming the reason. Tables keep their file order
// (red fastest, then green, then blue). Callers: a thread registered with the memory globals.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qor {

enum class ELutDataType : uint32_t { Float32 = 0, Float16 = 1 };

inline constexpr uint32_t kMaxLut3DSize = 256;     // entries per axis of a 3D table
inline constexpr uint32_t kMaxLut1DSize = 65536;   // entries of a 1D table
inline constexpr uint32_t kMaxLutTables = 16;      // tables of one ".smcube" file

// One table of a file. Its entries are `channels` values of `dataType` each, sizeX * sizeY * sizeZ of them
// (a 1D table has sizeY = sizeZ = 1), stored at `dataOffset` in the file's `data`.
struct LutTable {
  ELutDataType dataType = ELutDataType::Float32;
  uint32_t channels = 3;
  uint32_t dimension = 3;  // 1 or 3
  uint32_t sizeX = 0, sizeY = 0, sizeZ = 0;
  float3 domainMin{0.0f, 0.0f, 0.0f};
  float3 domainMax{1.0f, 1.0f, 1.0f};
  uint32_t dataOffset = 0;
  uint32_t dataBytes = 0;

  uint64_t entry_count() const { return uint64_t(sizeX) * sizeY * sizeZ; }
};

// What a file holds: its tables in file order and the bytes of all their entries.
struct LutFile {
  explicit LutFile(Allocator* allocator) : tables(allocator), data(allocator) {}
  void clear() {
    tables.free();
    data.free();
  }
  // The entries of a table, or null when the table does not lie inside `data`.
  const uint8_t* table_data(const LutTable& table) const;

  Vector<LutTable> tables;
  Vector<uint8_t> data;
};

// Parsers of bytes already in memory; false (after a WARNING under "LUT") for a malformed file. A file with
// no table at all is read successfully with zero tables.
bool read_cube_lut(const char* text, uint64_t length, LutFile& out);
bool read_smcube_lut(const uint8_t* bytes, uint64_t length, LutFile& out);

// Reads the file at `path` with the parser its name ends in: ".cube" or ".smcube", exactly and in lower
// case. False for any other name, a file that cannot be read or a malformed file.
bool load_lut_file(const char* path, LutFile& out);

}  // namespace qor
