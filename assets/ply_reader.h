// Reader of PLY files held in memory: the header (format, elements, scalar and list properties) and the rows
// of one element, read as 32-bit floats whatever scalar type the file declares. ASCII, binary little-endian
// and binary big-endian data are read in place (no copy of the file). Every count and size taken from the
// file is checked against the bytes that are really there, in 64-bit arithmetic, before a caller is told to
// allocate for it, and no read goes past the end of the data. Failures answer false with a text in error().
#pragma once

#include <cstdint>
#include <string_view>

#include "core/allocator.h"
#include "core/vector.h"

namespace qor {

// The scalar types of the format: enumerator, the two names a header may use, size in bytes.
#define QOR_PLY_SCALAR_TYPES(X)          \
  X(Int8, "char", "int8", 1)             \
  X(UInt8, "uchar", "uint8", 1)          \
  X(Int16, "short", "int16", 2)          \
  X(UInt16, "ushort", "uint16", 2)       \
  X(Int32, "int", "int32", 4)            \
  X(UInt32, "uint", "uint32", 4)         \
  X(Float32, "float", "float32", 4)      \
  X(Float64, "double", "float64", 8)

enum class EPlyScalar : uint8_t {
#define QOR_PLY_ENUM(name, text, alias, bytes) name,
  QOR_PLY_SCALAR_TYPES(QOR_PLY_ENUM)
#undef QOR_PLY_ENUM
};

enum class EPlyFormat : uint8_t { Ascii, BinaryLittleEndian, BinaryBigEndian };

// Size in bytes of one value of the type.
uint32_t ply_scalar_size(EPlyScalar type);

struct PlyProperty {
  std::string_view name;  // points into the file's bytes
  EPlyScalar type;        // the value type (the item type of a list)
  EPlyScalar countType;   // the type of a list's length (lists only)
  bool isList;
};

struct PlyElement {
  std::string_view name;     // points into the file's bytes
  uint64_t count;            // rows, as declared
  uint32_t firstProperty;    // index of its first property in the reader's property list
  uint32_t propertyCount;
  uint32_t fixedStride;      // bytes per binary row without its lists' items
  bool hasList;              // rows differ in size (binary) when set
};

// One reader per file. The bytes must stay alive and unchanged while the reader is used.
class PlyReader {
 public:
  // Most properties one read_rows call hands over per row.
  static constexpr uint32_t kMaxReadProperties = 64;

  explicit PlyReader(Allocator* allocator) : mElements(allocator), mProperties(allocator) {}

  // Parses the header at the start of bytes[0, size). False, with error() set, when it is malformed.
  bool parse_header(const uint8_t* bytes, uint64_t size);

  EPlyFormat format() const { return mFormat; }
  const char* error() const { return mError; }
  uint32_t element_count() const { return mElements.size(); }
  const PlyElement& element(uint32_t i) const { return mElements[i]; }
  const PlyProperty& property(uint32_t i) const { return mProperties[i]; }

  // The first element with the name; null when there is none.
  const PlyElement* find_element(std::string_view name) const;
  // Index (in the element's own list, from 0) of the element's first property with the name; -1 when none.
  int32_t find_property(const PlyElement& element, std::string_view name) const;

  // Finds where the element's rows start and checks that `element.count` rows can be there (all of them for
  // binary rows without lists, a lower bound otherwise). Call it before allocating for the rows. False,
  // with error() set, when the data is too short or malformed.
  bool locate(const PlyElement& element);

  // Reads the scalar properties at the given indices (of the element's own list; at most
  // kMaxReadProperties) of every row, in row order, converted to float, and calls visit(row, values) with
  // the values in the order of `properties`. Calls locate first when it was not called for this element.
  // False, with error() set, when a property is a list, an index is out of range, or the data ends early
  // or holds a malformed value; rows visited before the failure stay visited.
  template <typename Visit>
  bool read_rows(const PlyElement& element, const uint32_t* properties, uint32_t count, Visit&& visit);

 private:
  // Prepares a read: slots[i] is the position in the request of the element's property i (-1 when not
  // requested), offsets[k] the byte offset of requested property k in a fixed-stride binary row. False, with
  // error() set, on a bad request.
  bool plan_read(const PlyElement& element, const uint32_t* properties, uint32_t count, Vector<int32_t>& slots,
                 uint32_t* offsets);
  // Reads the row at the cursor into values (by slot); advances the cursor past it.
  bool read_binary_row(const PlyElement& element, const int32_t* slots, uint64_t& cursor, float* values);
  bool read_ascii_row(const PlyElement& element, const int32_t* slots, uint64_t& cursor, float* values);
  // Moves the cursor past every row of the element.
  bool skip_element(const PlyElement& element, uint64_t& cursor);
  bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const uint8_t* mBytes = nullptr;
  uint64_t mSize = 0;
  uint64_t mDataStart = 0;
  EPlyFormat mFormat = EPlyFormat::Ascii;
  Vector<PlyElement> mElements;
  Vector<PlyProperty> mProperties;
  const PlyElement* mLocated = nullptr;  // element whose rows start at mLocatedOffset
  uint64_t mLocatedOffset = 0;
  char mError[192] = {};
};

// ---------------------------------------------------------------------------------------------------------

namespace detail {
// One binary value of the type at `at` (byte-swapped first when `swap`), converted to float.
inline float ply_load_scalar(const uint8_t* at, EPlyScalar type, bool swap) {
  switch (type) {
    case EPlyScalar::Int8: return static_cast<float>(static_cast<int8_t>(at[0]));
    case EPlyScalar::UInt8: return static_cast<float>(at[0]);
    case EPlyScalar::Int16:
    case EPlyScalar::UInt16: {
      uint16_t bits;
      __builtin_memcpy(&bits, at, 2);
      if (swap) bits = __builtin_bswap16(bits);
      return type == EPlyScalar::Int16 ? static_cast<float>(static_cast<int16_t>(bits)) : static_cast<float>(bits);
    }
    case EPlyScalar::Int32:
    case EPlyScalar::UInt32: {
      uint32_t bits;
      __builtin_memcpy(&bits, at, 4);
      if (swap) bits = __builtin_bswap32(bits);
      return type == EPlyScalar::Int32 ? static_cast<float>(static_cast<int32_t>(bits)) : static_cast<float>(bits);
    }
    case EPlyScalar::Float32: {
      uint32_t bits;
      __builtin_memcpy(&bits, at, 4);
      if (swap) bits = __builtin_bswap32(bits);
      float f;
      __builtin_memcpy(&f, &bits, 4);
      return f;
    }
    case EPlyScalar::Float64: {
      uint64_t bits;
      __builtin_memcpy(&bits, at, 8);
      if (swap) bits = __builtin_bswap64(bits);
      double d;
      __builtin_memcpy(&d, &bits, 8);
      return static_cast<float>(d);
    }
  }
  return 0.0f;
}
}  // namespace detail

template <typename Visit>
bool PlyReader::read_rows(const PlyElement& element, const uint32_t* properties, uint32_t count, Visit&& visit) {
  Vector<int32_t> slots(mProperties.allocator());
  uint32_t offsets[kMaxReadProperties];
  float values[kMaxReadProperties];
  if (!plan_read(element, properties, count, slots, offsets)) return false;
  if (mLocated != &element && !locate(element)) return false;
  uint64_t cursor = mLocatedOffset;
  const bool binary = mFormat != EPlyFormat::Ascii;
  if (binary && !element.hasList) {
    // Rows of one size: the whole range was checked by locate, each value is read at its row offset.
    const bool swap = mFormat == EPlyFormat::BinaryBigEndian;
    EPlyScalar types[kMaxReadProperties];
    for (uint32_t k = 0; k < count; ++k) types[k] = mProperties[element.firstProperty + properties[k]].type;
    bool allFloat = !swap;
    for (uint32_t k = 0; k < count; ++k) allFloat = allFloat && types[k] == EPlyScalar::Float32;
    const uint8_t* row = mBytes + cursor;
    if (allFloat) {  // the common case: little-endian floats copied as they are
      for (uint64_t r = 0; r < element.count; ++r, row += element.fixedStride) {
        for (uint32_t k = 0; k < count; ++k) __builtin_memcpy(&values[k], row + offsets[k], 4);
        visit(r, static_cast<const float*>(values));
      }
      return true;
    }
    for (uint64_t r = 0; r < element.count; ++r, row += element.fixedStride) {
      for (uint32_t k = 0; k < count; ++k) values[k] = detail::ply_load_scalar(row + offsets[k], types[k], swap);
      visit(r, static_cast<const float*>(values));
    }
    return true;
  }
  for (uint64_t r = 0; r < element.count; ++r) {
    const bool read = binary ? read_binary_row(element, slots.data(), cursor, values)
                             : read_ascii_row(element, slots.data(), cursor, values);
    if (!read) return false;
    visit(r, static_cast<const float*>(values));
  }
  return true;
}

}  // namespace qor
