// SparseGrid: a voxel light field as it is stored on disk. A cubic region is subdivided like an octree and
// only some cells exist; each cell carries spherical-harmonics radiance, and every distinct cell corner one
// scalar value. This header offers the record, its binary file (read and written through ByteStream), the
// check that a loaded grid is whole, the reader of a grid file and the grid's geometric queries.
//
// Rules of use: a grid owns its arrays on mAllocator. A grid read from outside bytes must pass
// validate_sparse_grid before anything indexes it; the queries below refuse (report and answer zeros) an
// index or a level they cannot use, and never read outside the arrays.
//
// Cell codes: a cell at level L (1 to 16) has coordinates (x, y, z) in [0, 2^L). Its code holds a 48-bit
// path aligned to the top: shifted right by 3 x (16 - L) it leaves L triples, the lowest triple holding bit
// 0 of x (its bit 2), y (bit 1) and z (bit 0), the highest the first subdivision. Bits above 47 are ignored.
//
// Corners: corner j = 4 dx + 2 dy + dz of a cell lies at ((x + dx) << (16 - L), ...) in level-16 units; the
// distinct corners of all cells, sorted by x, then y, then z, are numbered in order, and mCornerValues holds
// one value per number.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "assets/byte_stream.h"
#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qor {

inline constexpr uint32_t kMaxSparseGridLevel = 16;
inline constexpr uint32_t kMaxShDegree = 3;
inline constexpr uint32_t kSparseGridHeaderBytes = 24;  // degree, centre, light-field parameter, extent

// Coefficients per cell at an SH degree: (d + 1)^2.
constexpr uint32_t sh_coefficient_count(uint32_t degree) { return (degree + 1) * (degree + 1); }

// The code of a cell at level L with coordinates (x, y, z) (the coordinates' bits from L up are ignored).
uint64_t encode_cell_code(uint32_t x, uint32_t y, uint32_t z, uint32_t level);
// Decodes a code at level L into `out`; false (and zeros), after a report, for a level above 16.
bool decode_cell_code(uint64_t code, uint32_t level, uint3& out);

class SparseGrid {
 public:
  explicit SparseGrid(Allocator* allocator)
      : mAllocator(allocator),
        mCellCodes(allocator),
        mCellLevels(allocator),
        mCornerValues(allocator),
        mShCoefficients(allocator) {}

  uint32_t cell_count() const { return mCellCodes.size(); }

  // File size 40 + 8a + b + 4c + 12d for the four array lengths; 0xFFFFFFFF when it would not fit 32 bits
  // (such a grid cannot be written).
  uint32_t serialized_size() const;
  // Writes the file at the offset, testing each access; false at the first misfit.
  bool serialize(ByteStream& out, uint32_t& offset) const;
  // Appends the same bytes; false (the vector as it was) when it cannot grow.
  bool serialize_append(Vector<uint8_t>& out) const;
  // Reads the file at the offset into every member but mAllocator, testing each access; false at the first
  // misfit (members read so far keep their new values). Does not check the grid's invariants.
  bool deserialize(const ByteStream& in, uint32_t& offset);
  // The same read from a bare cursor, without tests, for data already known to be whole.
  void deserialize_raw(const uint8_t*& cursor);

  // Coordinates of a cell at its level; (0, 0, 0) for level 0, and after a report for a bad index or level.
  uint3 cell_coords(uint32_t cell) const;
  // Centre and edge length of a cell; the root's centre and extent, after a report, for a bad index.
  void cell_center(uint32_t cell, float3& center, float& edge) const;
  // The cell's SH radiance in a direction (used as given), each channel clamped to [0, 1]; zeros, after a
  // report, when the cell has no coefficients.
  float3 evaluate_radiance(uint32_t cell, float3 direction) const;

  Allocator* mAllocator;
  uint32_t mShDegree = 0;
  float3 mCenter;
  int32_t mLightFieldParam = 0;
  float mExtent = 0.0f;
  Vector<uint64_t> mCellCodes;
  Vector<uint8_t> mCellLevels;
  Vector<float> mCornerValues;
  Vector<float3> mShCoefficients;
};

// Why a grid cannot be used; None when it can.
enum class ESparseGridFault : uint32_t {
  None = 0,
  ShDegree,           // degree above 3
  LevelCount,         // not one level per cell code
  Level,              // a level outside 1 to 16
  ShCount,            // not (d + 1)^2 coefficients per cell
};

// Checks what can be checked without numbering the corners (the corner count is checked when the corners
// are numbered, see build_corner_indices). Logs the fault at ERROR under "Voxel Light Field".
ESparseGridFault validate_sparse_grid(const SparseGrid& grid);

// Reads a whole grid file into `grid` (on the grid's allocator; the file's bytes on the system allocator,
// given back before returning) and validates it. Answers Success, or the result to fail with: the file
// reader's result mapped by io_result_to_asset_result, or InvalidData for a short or inconsistent grid.
EAssetResult read_sparse_grid_file(const char* path, SparseGrid& grid);
// The same over bytes in memory (InvalidData for bytes that do not make a whole, consistent grid).
EAssetResult read_sparse_grid_bytes(const uint8_t* data, uint32_t size, SparseGrid& grid);

}  // namespace qor
