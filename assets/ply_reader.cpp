// PLY header parsing and the row walks behind PlyReader::read_rows. The header is read line by line ("\n" or
// "\r\n"), words separated by blanks or tabs. Rows are walked with a cursor that is compared with the end of
// the data before every read; counts are multiplied only after a division test, so nothing wraps.
#include "assets/ply_reader.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace qor {

namespace {

// Rows follow the enumerator order of QOR_PLY_SCALAR_TYPES, so an EPlyScalar value indexes its own
// row; ply_scalar_size relies on this.
struct ScalarName {
  EPlyScalar type;
  const char* name;
  const char* alias;
  uint32_t size;
};
constexpr ScalarName kScalars[] = {
#define QOR_PLY_ROW(name, text, alias, bytes) {EPlyScalar::name, text, alias, bytes},
    QOR_PLY_SCALAR_TYPES(QOR_PLY_ROW)
#undef QOR_PLY_ROW
};

// Linear search over both spellings, so "uchar" and "uint8" both give UInt8. An unknown word
// leaves `out` unchanged and answers false.
bool scalar_from_name(std::string_view word, EPlyScalar& out) {
  for (const ScalarName& s : kScalars)
    if (word == s.name || word == s.alias) {
      out = s.type;
      return true;
    }
  return false;
}

// Header lines are already split at '\n', so is_blank leaves it out; a stray '\r' inside a line
// counts as a separator. is_space is for ASCII data, where any whitespace, newlines included,
// separates values.
bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Splits a header line into at most `max` words; answers the number found (max + 1 when there are more).
uint32_t split_words(std::string_view line, std::string_view* words, uint32_t max) {
  // Example: "property float x" gives 3 words. A line with one word more than `max` answers max +
  // 1, which never equals an expected count, so the caller refuses it.
  uint32_t n = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(static_cast<uint8_t>(line[i]))) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !is_blank(static_cast<uint8_t>(line[i]))) ++i;
    // The test comes after the word is scanned, so trailing blanks after `max` words do not count
    // as an extra word.
    if (n == max) return max + 1;
    words[n++] = line.substr(start, i - start);
  }
  return n;
}

// from_chars takes no sign, so "-1", "+1", "", "12a" and values over 2^64-1 all answer false.
bool parse_u64(std::string_view word, uint64_t& out) {
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && end == word.data() + word.size();
}

// Length of a word quoted in a message (at most 40 characters).
int clip(std::string_view word) { return word.size() > 40 ? 40 : static_cast<int>(word.size()); }

// a * b <= limit, without overflow.
bool product_fits(uint64_t a, uint64_t b, uint64_t limit) { return b == 0 || a <= limit / b; }

}  // namespace

// A value outside the table answers 0 rather than reading past it.
uint32_t ply_scalar_size(EPlyScalar type) {
  const auto i = static_cast<uint32_t>(type);
  return i < std::size(kScalars) ? kScalars[i].size : 0;
}

// Formats into the fixed buffer, cut at 191 characters, and always answers false so callers can
// write `return fail(...)`.
bool PlyReader::fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(mError, sizeof(mError), format, args);
  va_end(args);
  return false;
}

// Resets every piece of state, so one reader can parse several files in turn. A null `bytes` gives
// size 0, which fails at once with the missing end_header message.
bool PlyReader::parse_header(const uint8_t* bytes, uint64_t size) {
  mBytes = bytes;
  mSize = bytes == nullptr ? 0 : size;
  mElements.clear();
  mProperties.clear();
  mLocated = nullptr;
  mError[0] = '\0';
  const char* text = reinterpret_cast<const char*>(mBytes);
  uint64_t pos = 0;
  bool sawFormat = false;
  // lineNumber counts from 0; messages print lineNumber + 1.
  for (uint32_t lineNumber = 0;; ++lineNumber) {
    if (pos >= mSize) return fail("The header has no end_header line.");
    const void* newline = std::memchr(text + pos, '\n', mSize - pos);
    // A last line without a newline ends at mSize, and pos then moves to mSize, so the next pass
    // fails with the missing end_header message.
    const uint64_t lineEnd = newline ? static_cast<uint64_t>(static_cast<const char*>(newline) - text) : mSize;
    std::string_view line(text + pos, lineEnd - pos);
    pos = newline ? lineEnd + 1 : mSize;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // After any '\r' is removed, the first line must be exactly "ply"; a leading blank or a
    // trailing word fails.
    if (lineNumber == 0) {
      if (line != "ply") return fail("The file does not start with the line \"ply\".");
      continue;
    }
    // Six slots, of which split_words fills at most five.
    std::string_view w[6];
    const uint32_t n = split_words(line, w, 5);
    if (n == 0) continue;
    if (w[0] == "comment" || w[0] == "obj_info") continue;
    if (w[0] == "end_header") {
      if (!sawFormat) return fail("The header has no format line.");
      // Data starts right after the end_header line's newline, or at mSize when that line ends the
      // file.
      mDataStart = pos;
      return true;
    }
    if (w[0] == "format") {
      // The version word is required but not checked.
      if (n != 3) return fail("Malformed format line on header line %u.", lineNumber + 1);
      if (w[1] == "ascii")
        mFormat = EPlyFormat::Ascii;
      else if (w[1] == "binary_little_endian")
        mFormat = EPlyFormat::BinaryLittleEndian;
      else if (w[1] == "binary_big_endian")
        mFormat = EPlyFormat::BinaryBigEndian;
      else
        return fail("Unknown format \"%.*s\".", clip(w[1]), w[1].data());
      sawFormat = true;
    } else if (w[0] == "element") {
      uint64_t count = 0;
      if (n != 3 || !parse_u64(w[2], count)) return fail("Malformed element line on header line %u.", lineNumber + 1);
      // The new element's firstProperty is the current property count and it starts with no
      // properties. Property lines that follow are appended to the last element, so each element's
      // properties are contiguous in mProperties.
      if (!mElements.push_back(PlyElement{w[1], count, mProperties.size(), 0, 0, false}))
        return fail("Out of memory while reading the header.");
    } else if (w[0] == "property") {
      if (mElements.empty()) return fail("A property comes before any element (header line %u).", lineNumber + 1);
      PlyProperty p{};
      // Example of a 5-word line: "property list uchar int vertex_indices".
      if (n == 5 && w[1] == "list") {
        if (!scalar_from_name(w[2], p.countType) || !scalar_from_name(w[3], p.type))
          return fail("Unknown type in the list property on header line %u.", lineNumber + 1);
        // Refusing float length types keeps the later length reads integer-only: the binary switch
        // and the ASCII range check.
        if (p.countType == EPlyScalar::Float32 || p.countType == EPlyScalar::Float64)
          return fail("A list length must be an integer type (header line %u).", lineNumber + 1);
        p.isList = true;
        p.name = w[4];
      } else if (n == 3 && scalar_from_name(w[1], p.type)) {
        p.name = w[2];
      } else {
        return fail("Malformed property line on header line %u.", lineNumber + 1);
      }
      PlyElement& e = mElements.back();
      // A list adds only its length field. Floats x, y, z plus "list uchar int" give 4 + 4 + 4 + 1
      // = 13.
      const uint64_t stride = uint64_t(e.fixedStride) + ply_scalar_size(p.isList ? p.countType : p.type);
      // The sum is taken in 64 bits and checked before narrowing. The property is pushed before
      // the element is updated, so a failure leaves the element unchanged.
      if (stride > 0xFFFFFFFFu || e.propertyCount == 0xFFFFFFFFu) return fail("The element has too many properties.");
      if (!mProperties.push_back(p)) return fail("Out of memory while reading the header.");
      e.fixedStride = static_cast<uint32_t>(stride);
      e.hasList = e.hasList || p.isList;
      ++e.propertyCount;
    } else {
      return fail("Unknown header keyword \"%.*s\" on header line %u.",
                  clip(w[0]), w[0].data(), lineNumber + 1);
    }
  }
}

const PlyElement* PlyReader::find_element(std::string_view name) const {
  for (const PlyElement& e : mElements)
    if (e.name == name) return &e;
  return nullptr;
}

// Answers the index within the element, not in mProperties.
int32_t PlyReader::find_property(const PlyElement& element, std::string_view name) const {
  for (uint32_t i = 0; i < element.propertyCount; ++i)
    if (mProperties[element.firstProperty + i].name == name) return static_cast<int32_t>(i);
  return -1;
}

bool PlyReader::skip_element(const PlyElement& element, uint64_t& cursor) {
  const uint64_t remaining = mSize - cursor;
  // A row with no properties takes no bytes, so the size checks below could not bound `count`.
  if (element.count > 0 && element.propertyCount == 0)
    return fail("The element \"%.*s\" has rows but no properties.", clip(element.name),
                element.name.data());
  if (mFormat != EPlyFormat::Ascii) {
    // fixedStride counts each list by its length field only: a lower bound of every row's size.
    if (!product_fits(element.count, element.fixedStride, remaining))
      return fail("The data ends before the %llu rows of \"%.*s\".", static_cast<unsigned long long>(element.count),
                  clip(element.name), element.name.data());
    if (!element.hasList) {
      // Cannot overflow: product_fits already held against `remaining`.
      cursor += element.count * element.fixedStride;
      return true;
    }
    for (uint64_t r = 0; r < element.count; ++r)
      if (!read_binary_row(element, nullptr, cursor, nullptr)) return false;
    return true;
  }
  // Every ASCII value takes at least one character and one separator (the last one may end the file).
  if (!product_fits(element.count, element.propertyCount, remaining / 2 + 1))
    return fail("The data ends before the %llu rows of \"%.*s\".", static_cast<unsigned long long>(element.count),
                clip(element.name), element.name.data());
  for (uint64_t r = 0; r < element.count; ++r)
    if (!read_ascii_row(element, nullptr, cursor, nullptr)) return false;
  return true;
}

// The element's index comes from its address. The element must be one of this reader's own, not a
// copy.
bool PlyReader::locate(const PlyElement& element) {
  mLocated = nullptr;
  const uint32_t index = static_cast<uint32_t>(&element - mElements.data());
  if (mElements.empty() || &element < mElements.data() || index >= mElements.size())
    return fail("The element does not belong to this file.");
  // Every earlier element is skipped from the start of the data, so the cost grows with the rows
  // that come before this one.
  uint64_t cursor = mDataStart;
  for (uint32_t i = 0; i < index; ++i)
    if (!skip_element(mElements[i], cursor)) return false;
  // Check the element's own rows the cheap way (the full walk happens while reading).
  const uint64_t remaining = mSize - cursor;
  if (element.count > 0 && element.propertyCount == 0)
    return fail("The element \"%.*s\" has rows but no properties.", clip(element.name),
                element.name.data());
  // The same bounds as skip_element, without walking this element's rows.
  const bool fits = mFormat != EPlyFormat::Ascii ? product_fits(element.count, element.fixedStride, remaining)
                                                 : product_fits(element.count, element.propertyCount, remaining / 2 + 1);
  if (!fits)
    return fail("The data ends before the %llu rows of \"%.*s\".", static_cast<unsigned long long>(element.count),
                clip(element.name), element.name.data());
  // Cached so read_rows can start at the offset without skipping again.
  mLocated = &element;
  mLocatedOffset = cursor;
  return true;
}

// slots has one entry per property of the element, -1 where the property was not requested. An
// offset is the sum of the sizes of the earlier properties; requesting z of x, y, z floats gives
// 8.
bool PlyReader::plan_read(const PlyElement& element, const uint32_t* properties, uint32_t count,
                          Vector<int32_t>& slots, uint32_t* offsets) {
  // Both caller arrays hold kMaxReadProperties entries.
  if (count > kMaxReadProperties) return fail("Too many properties requested at once (%u).", count);
  if (count > 0 && properties == nullptr) return fail("No property list given.");
  if (!slots.resize(element.propertyCount)) return fail("Out of memory while planning the read.");
  for (int32_t& s : slots) s = -1;
  for (uint32_t k = 0; k < count; ++k) {
    if (properties[k] >= element.propertyCount) return fail("Property index %u is out of range.", properties[k]);
    const PlyProperty& p = mProperties[element.firstProperty + properties[k]];
    if (p.isList)
      return fail("The property \"%.*s\" is a list.", clip(p.name), p.name.data());
    slots[properties[k]] = static_cast<int32_t>(k);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < properties[k]; ++i) offset += ply_scalar_size(mProperties[element.firstProperty + i].type);
    offsets[k] = offset;  // used for rows without lists only
  }
  return true;
}

// With null slots the row is only skipped and no value is converted.
bool PlyReader::read_binary_row(const PlyElement& element, const int32_t* slots, uint64_t& cursor, float* values) {
  const bool swap = mFormat == EPlyFormat::BinaryBigEndian;
  for (uint32_t i = 0; i < element.propertyCount; ++i) {
    const PlyProperty& p = mProperties[element.firstProperty + i];
    if (p.isList) {
      const uint32_t countSize = ply_scalar_size(p.countType);
      // The length field must be fully present before its bytes are read.
      if (mSize - cursor < countSize) return fail("The data ends inside a list.");
      const uint8_t* at = mBytes + cursor;
      // List lengths are integers (the header refuses float length types): read exactly, signed or not.
      int64_t length = 0;
      // The default branch covers Int32 and UInt32, the only length types left after the header
      // check.
      switch (p.countType) {
        case EPlyScalar::Int8: length = static_cast<int8_t>(at[0]); break;
        case EPlyScalar::UInt8: length = at[0]; break;
        case EPlyScalar::Int16:
        case EPlyScalar::UInt16: {
          uint16_t b;
          std::memcpy(&b, at, 2);
          if (swap) b = __builtin_bswap16(b);
          length = p.countType == EPlyScalar::Int16 ? static_cast<int16_t>(b) : static_cast<int64_t>(b);
          break;
        }
        default: {
          uint32_t b;
          std::memcpy(&b, at, 4);
          if (swap) b = __builtin_bswap32(b);
          length = p.countType == EPlyScalar::Int32 ? static_cast<int32_t>(b) : static_cast<int64_t>(b);
          break;
        }
      }
      cursor += countSize;
      if (length < 0) return fail("A list has a negative length.");
      // Example: a length of 3 with int items needs 12 bytes after the length field.
      if (!product_fits(static_cast<uint64_t>(length), ply_scalar_size(p.type), mSize - cursor))
        return fail("The data ends inside a list.");
      cursor += static_cast<uint64_t>(length) * ply_scalar_size(p.type);
      continue;
    }
    const uint32_t size = ply_scalar_size(p.type);
    if (mSize - cursor < size) return fail("The data ends inside a row.");
    // Only requested values are converted, each written at its request position.
    if (slots != nullptr && slots[i] >= 0) values[slots[i]] = detail::ply_load_scalar(mBytes + cursor, p.type, swap);
    cursor += size;
  }
  return true;
}

namespace {

// The next word of ASCII data at the cursor; false at the end of the data.
bool next_word(const uint8_t* bytes, uint64_t size, uint64_t& cursor, std::string_view& word) {
  while (cursor < size && is_space(bytes[cursor])) ++cursor;
  // Only whitespace was left, so there is no next word.
  if (cursor == size) return false;
  const uint64_t start = cursor;
  while (cursor < size && !is_space(bytes[cursor])) ++cursor;
  word = std::string_view(reinterpret_cast<const char*>(bytes) + start, cursor - start);
  return true;
}

// Converts one ASCII value of the type; false when the word is not a number of that type.
bool parse_ascii_value(std::string_view word, EPlyScalar type, double& out) {
  // from_chars accepts no leading '+', so "+5" is read as "5".
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  const char* first = word.data();
  const char* last = word.data() + word.size();
  // Float32 is parsed as a float, so a value outside float range fails instead of being rounded to
  // infinity.
  if (type == EPlyScalar::Float32) {
    float f;
    const auto [end, ec] = std::from_chars(first, last, f);
    if (ec != std::errc() || end != last) return false;
    out = f;
    return true;
  }
  if (type == EPlyScalar::Float64) {
    const auto [end, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && end == last;
  }
  // Integers are parsed in 64 bits and range-checked: "300" fails for uchar, "-1" for uint, and
  // "1.5" fails for any integer type.
  int64_t v;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last) return false;
  int64_t lo = 0, hi = 0;
  switch (type) {
    case EPlyScalar::Int8: lo = -128, hi = 127; break;
    case EPlyScalar::UInt8: hi = 255; break;
    case EPlyScalar::Int16: lo = -32768, hi = 32767; break;
    case EPlyScalar::UInt16: hi = 65535; break;
    case EPlyScalar::Int32: lo = INT32_MIN, hi = INT32_MAX; break;
    // Only UInt32 reaches the default branch; both float types returned above.
    default: hi = UINT32_MAX; break;
  }
  if (v < lo || v > hi) return false;
  out = static_cast<double>(v);
  return true;
}

}  // namespace

// Words are split at any whitespace, so a row need not sit on its own line.
bool PlyReader::read_ascii_row(const PlyElement& element, const int32_t* slots, uint64_t& cursor, float* values) {
  std::string_view word;
  for (uint32_t i = 0; i < element.propertyCount; ++i) {
    const PlyProperty& p = mProperties[element.firstProperty + i];
    if (!next_word(mBytes, mSize, cursor, word)) return fail("The data ends inside a row.");
    if (p.isList) {
      double length = 0;
      // The length is checked in its declared type. The items are only counted off, never parsed.
      if (!parse_ascii_value(word, p.countType, length) || length < 0) return fail("A list has a malformed length.");
      // Each item is a word of at least one character: the walk ends at the end of the data at the latest.
      for (uint64_t k = 0; k < static_cast<uint64_t>(length); ++k)
        if (!next_word(mBytes, mSize, cursor, word)) return fail("The data ends inside a list.");
      continue;
    }
    // A value that was not requested is taken as a word but not parsed, so only requested values
    // are checked for form.
    if (slots == nullptr || slots[i] < 0) continue;
    double value = 0;
    if (!parse_ascii_value(word, p.type, value))
      return fail("Malformed value \"%.*s\" for the property \"%.*s\".", clip(word),
                  word.data(), clip(p.name), p.name.data());
    values[slots[i]] = static_cast<float>(value);
  }
  return true;
}

}  // namespace qor
