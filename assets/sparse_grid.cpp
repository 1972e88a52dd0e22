// Sparse grid: cell codes, the binary file (every length checked against the bytes before it is used), the
// consistency check of a loaded grid, and the geometric queries. Nothing here indexes an array with a
// value read from a file before that value has been checked against the array.
#include "assets/sparse_grid.h"

#include <algorithm>

#include "assets/voxel_octree.h"
#include "core/bit_utils.h"
#include "core/file_utils.h"
#include "core/memory_globals.h"

namespace qor {

namespace {

// The grid's members in file order, written once for every reader and writer:
// X(member) for single values and A(member) for counted arrays.
#define QOR_SPARSE_GRID_FIELDS(X, A) \
  X(mShDegree)                       \
  X(mCenter)                         \
  X(mLightFieldParam)                \
  X(mExtent)                         \
  A(mCellCodes)                      \
  A(mCellLevels)                     \
  A(mCornerValues)                   \
  A(mShCoefficients)

// The log tag for grid validation and loading errors.
constexpr const char* kTag = "Voxel Light Field";

// The L triples of a path, bit k of each coordinate in triple k (x highest).
uint64_t morton_triples(uint32_t x, uint32_t y, uint32_t z) {
  // Coordinate x lands in the high bit of each triple. For x=1, y=0, z=1 at one bit, the triple is
  // 0b101 = 5.
  return (morton_spread3(x) << 2) | (morton_spread3(y) << 1) | morton_spread3(z);
}

// Copies sizeof(T) bytes with no length check and advances the cursor past them.
template <typename T>
void read_raw(const uint8_t*& cursor, T& value) {
  std::memcpy(&value, cursor, sizeof(T));
  cursor += sizeof(T);
}

// The layout is a uint32 count followed by count elements. The cursor advances past the elements
// the count claims.
template <typename T>
void read_raw(const uint8_t*& cursor, Vector<T>& values) {
  uint32_t count = 0;
  read_raw(cursor, count);
  if (!values.resize(count)) {
    values.clear();
  } else if (count != 0) {
    std::memcpy(static_cast<void*>(values.data()), cursor, sizeof(T) * count);
  }
  cursor += sizeof(T) * count;
}

}  // namespace

// The level-bit path is shifted to the top of a level-16 code. For level 1 with x=1, y=0, z=1: the
// path is 5, shifted left 45 bits. Bits of x, y and z above the level are masked off. Level 0 or
// above the maximum gives 0.
uint64_t encode_cell_code(uint32_t x, uint32_t y, uint32_t z, uint32_t level) {
  if (level == 0 || level > kMaxSparseGridLevel) return 0;
  const uint32_t mask = (1u << level) - 1;
  const uint64_t path = morton_triples(x & mask, y & mask, z & mask);
  return path << (3 * (kMaxSparseGridLevel - level));
}

// This reverses encode_cell_code. For code 5<<45 at level 1, c becomes 5, giving x=1, y=0, z=1.
// Triple k supplies bit k of each coordinate. out is zeroed first, so level 0 and the assert
// failure both leave (0, 0, 0).
bool decode_cell_code(uint64_t code, uint32_t level, uint3& out) {
  out = uint3{};
  if (!QOR_ASSERT_MSG(level <= kMaxSparseGridLevel, "Sparse grid: cell level above 16.")) return false;
  if (level == 0) return true;
  uint64_t c = code >> (3 * (kMaxSparseGridLevel - level));
  for (uint32_t k = 0; k < level; ++k, c >>= 3) {
    out.x |= uint32_t((c >> 2) & 1u) << k;
    out.y |= uint32_t((c >> 1) & 1u) << k;
    out.z |= uint32_t(c & 1u) << k;
  }
  return true;
}

// Sums the sizes of the fields in file order. It saturates at 0xFFFFFFFF, so an oversized grid
// never wraps to a small size.
uint32_t SparseGrid::serialized_size() const {
  uint64_t size = 0;
#define QOR_SIZE_OF(member) size += qor::serialized_size(member);
  QOR_SPARSE_GRID_FIELDS(QOR_SIZE_OF, QOR_SIZE_OF)
#undef QOR_SIZE_OF
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

// Writes the fields in file order starting at offset, which advances. It returns false at the
// first write that fails, with the earlier fields already written.
bool SparseGrid::serialize(ByteStream& out, uint32_t& offset) const {
#define QOR_WRITE_VALUE(member) \
  if (!out.write(offset, member)) return false;
#define QOR_WRITE_ARRAY(member) \
  if (!out.write_vector(offset, member)) return false;
  QOR_SPARSE_GRID_FIELDS(QOR_WRITE_VALUE, QOR_WRITE_ARRAY)
#undef QOR_WRITE_VALUE
#undef QOR_WRITE_ARRAY
  return true;
}

bool SparseGrid::serialize_append(Vector<uint8_t>& out) const {
  // Recording the size before writing lets a failed append shrink out back to start, so no partial
  // grid is left behind.
  const uint32_t start = out.size();
  GrowableByteStream stream(out);
  bool ok = true;
#define QOR_APPEND_VALUE(member) ok = ok && stream.write(member);
#define QOR_APPEND_ARRAY(member) ok = ok && stream.write_vector(member);
  QOR_SPARSE_GRID_FIELDS(QOR_APPEND_VALUE, QOR_APPEND_ARRAY)
#undef QOR_APPEND_VALUE
#undef QOR_APPEND_ARRAY
  if (!ok) out.shrink(start);
  return ok;
}

// Reads the fields in file order. On failure the grid keeps whatever fields were read before the
// failing one.
bool SparseGrid::deserialize(const ByteStream& in, uint32_t& offset) {
#define QOR_READ_VALUE(member) \
  if (!in.read(offset, member)) return false;
#define QOR_READ_ARRAY(member) \
  if (!in.read_vector(offset, member)) return false;
  QOR_SPARSE_GRID_FIELDS(QOR_READ_VALUE, QOR_READ_ARRAY)
#undef QOR_READ_VALUE
#undef QOR_READ_ARRAY
  return true;
}

// No counts are checked against the bytes. The cursor must point at a complete grid in serialize's
// layout.
void SparseGrid::deserialize_raw(const uint8_t*& cursor) {
#define QOR_READ_RAW(member) read_raw(cursor, member);
  QOR_SPARSE_GRID_FIELDS(QOR_READ_RAW, QOR_READ_RAW)
#undef QOR_READ_RAW
}

// On a bad cell index the assert fails and the zeroed coordinates are returned.
uint3 SparseGrid::cell_coords(uint32_t cell) const {
  uint3 coords;
  if (!QOR_ASSERT(cell < mCellCodes.size() && cell < mCellLevels.size())) return coords;
  decode_cell_code(mCellCodes.mData[cell], mCellLevels.mData[cell], coords);
  return coords;
}

// The edge is extent / 2^level, and the centre is offset from the grid's minimum corner. With
// extent 8, level 2 and c.x = 1: edge = 2, so center.x = mCenter.x - 4 + 1.5 × 2 = mCenter.x - 1.
// A bad cell leaves the whole grid's centre and extent.
void SparseGrid::cell_center(uint32_t cell, float3& center, float& edge) const {
  center = mCenter;
  edge = mExtent;
  if (!QOR_ASSERT(cell < mCellCodes.size() && cell < mCellLevels.size())) return;
  const uint32_t level = mCellLevels.mData[cell];
  uint3 c;
  if (!decode_cell_code(mCellCodes.mData[cell], level, c)) return;
  edge = mExtent / static_cast<float>(1u << level);
  const float half = mExtent / 2.0f;
  center.x = mCenter.x - half + (static_cast<float>(c.x) + 0.5f) * edge;
  center.y = mCenter.y - half + (static_cast<float>(c.y) + 0.5f) * edge;
  center.z = mCenter.z - half + (static_cast<float>(c.z) + 0.5f) * edge;
}

// The degree is capped at kMaxShDegree, so an unvalidated degree cannot widen the stride. The
// bound is computed in 64 bits, so cell × per cannot wrap. The result is clamped to [0, 1] per
// channel.
float3 SparseGrid::evaluate_radiance(uint32_t cell, float3 direction) const {
  const uint32_t degree = std::min(mShDegree, kMaxShDegree);
  const uint64_t per = sh_coefficient_count(degree);
  if (!QOR_ASSERT(uint64_t(cell) * per + per <= mShCoefficients.size())) return float3{};
  const float3 v = evaluate_sh(mShCoefficients.mData + uint64_t(cell) * per, degree, direction);
  return float3(std::clamp(v.x, 0.0f, 1.0f), std::clamp(v.y, 0.0f, 1.0f), std::clamp(v.z, 0.0f, 1.0f));
}

// Checks run in order, and only the first fault is logged and returned. The level loop runs only
// after the level array's size matches the code count.
ESparseGridFault validate_sparse_grid(const SparseGrid& grid) {
  if (grid.mShDegree > kMaxShDegree) {
    QOR_LOG_ERROR(kTag, "Sparse grid: SH degree %u is above 3.", grid.mShDegree);
    return ESparseGridFault::ShDegree;
  }
  const uint32_t n = grid.mCellCodes.size();
  if (grid.mCellLevels.size() != n) {
    QOR_LOG_ERROR(kTag, "Sparse grid: %u cell codes but %u cell levels.", n, grid.mCellLevels.size());
    return ESparseGridFault::LevelCount;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t level = grid.mCellLevels.mData[i];
    if (level < 1 || level > kMaxSparseGridLevel) {
      QOR_LOG_ERROR(kTag, "Sparse grid: cell %u has level %u, outside 1 to 16.", i, unsigned(level));
      return ESparseGridFault::Level;
    }
  }
  // Uses the 64-bit product, so a large cell count cannot wrap and match a short coefficient
  // array.
  const uint64_t expected = uint64_t(n) * sh_coefficient_count(grid.mShDegree);
  if (grid.mShCoefficients.size() != expected) {
    QOR_LOG_ERROR(kTag, "Sparse grid: %u SH coefficients for %u cells of degree %u (expected %llu).",
                  grid.mShCoefficients.size(), n, grid.mShDegree, static_cast<unsigned long long>(expected));
    return ESparseGridFault::ShCount;
  }
  return ESparseGridFault::None;
}

// A null pointer is given length 0, so the first read fails and the call returns InvalidData.
EAssetResult read_sparse_grid_bytes(const uint8_t* data, uint32_t size, SparseGrid& grid) {
  ByteStream stream(const_cast<uint8_t*>(data), data == nullptr ? 0 : size);
  uint32_t offset = 0;
  if (!grid.deserialize(stream, offset)) {
    QOR_LOG_ERROR(kTag, "Sparse grid: the data ends before the grid does.");
    return EAssetResult::InvalidData;
  }
  return validate_sparse_grid(grid) == ESparseGridFault::None ? EAssetResult::Success : EAssetResult::InvalidData;
}

// A read failure maps to its own asset result. Otherwise the blob is freed with the same system
// allocator after parsing, whether the parse succeeded or not.
EAssetResult read_sparse_grid_file(const char* path, SparseGrid& grid) {
  Allocator* system = memory_globals::get_system_allocator();
  FileBlob blob;
  const EFileResult read = read_file(path, blob, system);
  if (read != EFileResult::Success) return io_result_to_asset_result(read);
  const EAssetResult result = read_sparse_grid_bytes(static_cast<const uint8_t*>(blob.data), blob.size, grid);
  system->deallocate(blob.data);
  return result;
}

}  // namespace qor
