// The ".cube" and ".smcube" readers. Both parse first and allocate once: a table's entry count is computed
// in 64 bits from sizes already checked against their caps, and is compared with the bytes left in the
// file before the storage for its entries is reserved, so a small file can never ask for a large block.
#include "assets/lut_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/file_utils.h"
#include "core/log.h"

namespace qor {

namespace {

// Reader warnings are logged under this tag, apart from the kind's "ASSETDB" errors.
constexpr const char* kTag = "LUT";

// ---------------------------------------------------------------------------------------------------------
// ".cube"

// Keywords of the header: member, text.
#define QOR_CUBE_KEYWORDS(X)                       \
  X(Title, "TITLE")                                \
  X(DomainMin, "DOMAIN_MIN")                       \
  X(DomainMax, "DOMAIN_MAX")                       \
  X(Size1D, "LUT_1D_SIZE")                         \
  X(Size3D, "LUT_3D_SIZE")                         \
  X(InputRange1D, "LUT_1D_INPUT_RANGE")            \
  X(InputRange3D, "LUT_3D_INPUT_RANGE")

// The enum values follow the keyword list, and Count sizes the parser's seen-flags.
enum class ECubeKeyword : uint32_t {
#define QOR_CUBE_KEYWORD_MEMBER(member, text) member,
  QOR_CUBE_KEYWORDS(QOR_CUBE_KEYWORD_MEMBER)
#undef QOR_CUBE_KEYWORD_MEMBER
  Count
};

constexpr const char* kCubeKeywordTexts[] = {
#define QOR_CUBE_KEYWORD_TEXT(member, text) text,
    QOR_CUBE_KEYWORDS(QOR_CUBE_KEYWORD_TEXT)
#undef QOR_CUBE_KEYWORD_TEXT
};
// This ties the text table to the enum, so a keyword added to the list gets both.
static_assert(sizeof(kCubeKeywordTexts) / sizeof(kCubeKeywordTexts[0]) == uint32_t(ECubeKeyword::Count));

// A view of text; `begin` <= `end`.
struct Span {
  const char* begin;
  const char* end;
  bool empty() const { return begin == end; }
  uint64_t size() const { return uint64_t(end - begin); }
};

// Only spaces and tabs separate tokens; the line splitter in parse removes line ends beforehand.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Cuts the next blank-separated token off the front of `line`; empty when none is left.
Span next_token(Span& line) {
  while (!line.empty() && is_blank(*line.begin)) ++line.begin;
  // For example, with "  1.5 2" the token is "1.5" and the line is left holding " 2".
  const char* start = line.begin;
  while (!line.empty() && !is_blank(*line.begin)) ++line.begin;
  return {start, line.begin};
}

// True for an empty span, which is how a line with nothing after its values is accepted.
bool only_blanks(Span line) {
  for (const char* p = line.begin; p != line.end; ++p)
    if (!is_blank(*p)) return false;
  return true;
}

// A whole token as a finite float ("+" allowed in front).
bool parse_float(Span token, float& value) {
  // A single leading '+' is removed here because std::from_chars does not accept one.
  if (!token.empty() && *token.begin == '+') ++token.begin;
  if (token.empty()) return false;
  const std::from_chars_result r = std::from_chars(token.begin, token.end, value, std::chars_format::general);
  // The whole token must be consumed, so "1.5x" fails. Values that parse as nan or inf fail the
  // isfinite test, and values out of float range fail through ec.
  return r.ec == std::errc() && r.ptr == token.end && std::isfinite(value);
}

bool parse_u64(Span token, uint64_t& value) {
  if (token.empty()) return false;
  // Base 10 with no sign, so "-2" fails, and values past 2^64 - 1 give result_out_of_range.
  const std::from_chars_result r = std::from_chars(token.begin, token.end, value, 10);
  return r.ec == std::errc() && r.ptr == token.end;
}

// Exactly `count` floats and nothing else on the line.
bool parse_floats(Span line, float* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (!parse_float(next_token(line), values[i])) return false;
  // Extra tokens make the line fail; for example, "0 0 0 0" read as three floats fails.
  return only_blanks(line);
}

// Reads the text line by line in one pass. Keywords fill the header state, the first row calls
// start_rows, which checks the header and sizes the output once, and finish turns the declared
// sizes into tables after the last line.
class CubeParser {
 public:
  CubeParser(const char* text, uint64_t length, LutFile& out)
      : mCursor(text), mEnd(text + length), mOut(out) {}

  bool parse() {
    // A UTF-8 byte-order mark in front of the first line is not part of it.
    if (mEnd - mCursor >= 3 && std::memcmp(mCursor, "\xEF\xBB\xBF", 3) == 0) mCursor += 3;
    while (mCursor < mEnd) {
      const char* lineStart = mCursor;
      while (mCursor < mEnd && *mCursor != '\n' && *mCursor != '\r') ++mCursor;
      Span line{lineStart, mCursor};
      // "\r\n", "\n" and "\r" all end a line.
      if (mCursor < mEnd && *mCursor == '\r') {
        ++mCursor;
        if (mCursor < mEnd && *mCursor == '\n') ++mCursor;
      } else if (mCursor < mEnd) {
        ++mCursor;
      }
      // Every line is counted, including blank and comment lines, so the numbers in messages start
      // at 1 and match the file.
      ++mLine;
      while (!line.empty() && is_blank(*line.begin)) ++line.begin;
      if (line.empty() || *line.begin == '#') continue;
      const char first = *line.begin;
      // Lines starting with a letter or '_' are keywords; anything else, such as digits, '-', '+'
      // or '.', is parsed as a row.
      const bool keyword = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_';
      if (keyword ? !parse_keyword(line) : !parse_row(line, lineStart)) return false;
    }
    return finish();
  }

 private:
  bool fail(const char* reason) {
    QOR_LOG_WARNING(kTag, "Cube LUT line %llu: %s", static_cast<unsigned long long>(mLine), reason);
    return false;
  }

  bool parse_keyword(Span line) {
    // The header must come before the rows; a keyword after any row is rejected.
    if (mRowsStarted) return fail("keyword after the table rows");
    const Span word = next_token(line);
    // Count serves as the "not found" value.
    uint32_t found = uint32_t(ECubeKeyword::Count);
    for (uint32_t k = 0; k < uint32_t(ECubeKeyword::Count); ++k) {
      const size_t n = std::strlen(kCubeKeywordTexts[k]);
      // The match is exact and case-sensitive over the whole token, so "lut_3d_size" is an unknown
      // keyword.
      if (word.size() == n && std::memcmp(word.begin, kCubeKeywordTexts[k], n) == 0) found = k;
    }
    if (found == uint32_t(ECubeKeyword::Count)) return fail("unknown keyword");
    if (mSeen[found]) return fail("keyword given twice");
    mSeen[found] = true;
    float v[3] = {};
    uint64_t size = 0;
    switch (ECubeKeyword(found)) {
      case ECubeKeyword::Title:
        // Whatever follows TITLE is neither checked nor kept.
        return true;  // the title's text is not kept
      case ECubeKeyword::DomainMin:
        if (!parse_floats(line, v, 3)) return fail("DOMAIN_MIN needs three numbers");
        mDomainMin = {v[0], v[1], v[2]};
        return true;
      case ECubeKeyword::DomainMax:
        if (!parse_floats(line, v, 3)) return fail("DOMAIN_MAX needs three numbers");
        mDomainMax = {v[0], v[1], v[2]};
        return true;
      case ECubeKeyword::InputRange1D:
      case ECubeKeyword::InputRange3D: {
        if (!parse_floats(line, v, 2)) return fail("an input range needs two numbers");
        // The test is written as !(a < b), so equal bounds are refused as well.
        if (!(v[0] < v[1])) return fail("an input range must grow");
        const bool is1D = ECubeKeyword(found) == ECubeKeyword::InputRange1D;
        (is1D ? mRange1D : mRange3D)[0] = v[0];
        (is1D ? mRange1D : mRange3D)[1] = v[1];
        return true;
      }
      case ECubeKeyword::Size1D:
        if (!parse_u64(next_token(line), size) || !only_blanks(line)) return fail("LUT_1D_SIZE needs one integer");
        // The .cube format needs at least two samples per axis, while the .smcube reader accepts
        // one.
        if (size < 2 || size > kMaxLut1DSize) return fail("LUT_1D_SIZE out of range (2 to 65536)");
        mSize1D = size;
        return true;
      case ECubeKeyword::Size3D:
        if (!parse_u64(next_token(line), size) || !only_blanks(line)) return fail("LUT_3D_SIZE needs one integer");
        if (size < 2 || size > kMaxLut3DSize) return fail("LUT_3D_SIZE out of range (2 to 256)");
        mSize3D = size;
        return true;
      case ECubeKeyword::Count:
        break;
    }
    return fail("unknown keyword");
  }

  // The first row: checks the header, then reserves the entries of every declared table at once.
  bool start_rows(const char* lineStart) {
    // This is set first, so a keyword seen after a failed first row is still refused.
    mRowsStarted = true;
    if (mSize1D == 0 && mSize3D == 0) return fail("table rows without LUT_1D_SIZE or LUT_3D_SIZE");
    for (int c = 0; c < 3; ++c) {
      // DOMAIN_MIN and DOMAIN_MAX are compared one component at a time, as x, y, z.
      const float lo = (&mDomainMin.x)[c], hi = (&mDomainMax.x)[c];
      if (!(lo < hi)) return fail("DOMAIN_MIN must lie below DOMAIN_MAX");
    }
    // For example, LUT_1D_SIZE 1024 with LUT_3D_SIZE 32 expects 1024 + 32768 = 33792 rows.
    mRowsExpected = mSize1D + mSize3D * mSize3D * mSize3D;  // at most 65536 + 2^24
    // Every row takes at least five characters ("0 0 0"), so the rest of the file bounds the row count.
    if (mRowsExpected * 5 > uint64_t(mEnd - lineStart)) return fail("the file is shorter than its tables");
    // The largest case, (65536 + 2^24) * 12 bytes, stays below 2^32, so the cast keeps every bit.
    const uint64_t bytes = mRowsExpected * 3 * sizeof(float);
    if (!mOut.data.resize(static_cast<uint32_t>(bytes))) return fail("no memory for the table");
    // This pointer stays valid because mOut.data is not resized again while the parser runs.
    mRows = reinterpret_cast<float*>(mOut.data.data());
    return true;
  }

  bool parse_row(Span line, const char* lineStart) {
    if (!mRowsStarted && !start_rows(lineStart)) return false;
    // This check comes before parsing, so one extra row fails even when it is well formed.
    if (mRowsRead == mRowsExpected) return fail("more rows than the declared sizes");
    float v[3];
    if (!parse_floats(line, v, 3)) return fail("a row needs three finite numbers");
    // The rows are stored in file order, with the 1D rows first and then the 3D rows, matching the
    // offsets that finish assigns.
    std::memcpy(mRows + mRowsRead * 3, v, sizeof(v));
    ++mRowsRead;
    return true;
  }

  bool finish() {
    // This also catches a file that ends early.
    if (mRowsRead != mRowsExpected) return fail("fewer rows than the declared sizes");
    // mRowsExpected is set only in start_rows, so a header that declares sizes but has no rows
    // also ends here with no tables.
    if (mRowsExpected == 0) return true;  // a header without tables
    uint32_t offset = 0;
    if (mSize1D != 0) {
      LutTable t;
      t.dimension = 1;
      t.sizeX = uint32_t(mSize1D);
      t.sizeY = t.sizeZ = 1;
      // An input range replaces the domain for its own table, with the same scalar used for all
      // three components.
      t.domainMin = mSeen[uint32_t(ECubeKeyword::InputRange1D)] ? float3(mRange1D[0]) : mDomainMin;
      t.domainMax = mSeen[uint32_t(ECubeKeyword::InputRange1D)] ? float3(mRange1D[1]) : mDomainMax;
      t.dataOffset = 0;
      // Each row is 12 bytes (three floats); for example, size 1024 gives 12288, which is where
      // the 3D table's data starts.
      t.dataBytes = uint32_t(mSize1D * 12);
      offset = t.dataBytes;
      if (!mOut.tables.push_back(t)) return fail("no memory for the table");
    }
    if (mSize3D != 0) {
      LutTable t;
      t.dimension = 3;
      t.sizeX = t.sizeY = t.sizeZ = uint32_t(mSize3D);
      t.domainMin = mSeen[uint32_t(ECubeKeyword::InputRange3D)] ? float3(mRange3D[0]) : mDomainMin;
      t.domainMax = mSeen[uint32_t(ECubeKeyword::InputRange3D)] ? float3(mRange3D[1]) : mDomainMax;
      t.dataOffset = offset;
      t.dataBytes = uint32_t(t.entry_count() * 12);
      if (!mOut.tables.push_back(t)) return fail("no memory for the table");
    }
    return true;
  }

  const char* mCursor;
  const char* mEnd;
  LutFile& mOut;
  uint64_t mLine = 0;
  // These flags are indexed by ECubeKeyword and used to refuse repeated keywords and to decide
  // whether an input range applies.
  bool mSeen[uint32_t(ECubeKeyword::Count)] = {};
  // These defaults of 0 and 1 apply when DOMAIN_MIN or DOMAIN_MAX is absent.
  float3 mDomainMin{0.0f, 0.0f, 0.0f};
  float3 mDomainMax{1.0f, 1.0f, 1.0f};
  float mRange1D[2] = {0.0f, 1.0f};
  float mRange3D[2] = {0.0f, 1.0f};
  // A size of zero means that table was not declared.
  uint64_t mSize1D = 0;
  uint64_t mSize3D = 0;
  bool mRowsStarted = false;
  uint64_t mRowsExpected = 0;
  uint64_t mRowsRead = 0;
  float* mRows = nullptr;
};

// ---------------------------------------------------------------------------------------------------------
// ".smcube"

constexpr char kSmcubeMagic[4] = {'S', 'M', 'L', '1'};
// A chunk header is a four-byte type followed by a little-endian u64 at offset 4.
constexpr uint32_t kChunkHeaderBytes = 12;  // fourcc, u64 size
constexpr uint32_t kTableHeaderBytes = 24;  // channels, dimension, data type, size x, y, z (u32 each)
constexpr uint32_t kDomainBytes = 24;       // min r g b, max r g b (f32 each)

// The bytes are assembled little-endian whatever the host's byte order; for example, bytes 01 02
// 00 00 give 513.
uint32_t read_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t read_u64(const uint8_t* p) { return uint64_t(read_u32(p)) | uint64_t(read_u32(p + 4)) << 32; }
// memcpy copies the bit pattern into the float without any conversion.
float read_f32(const uint8_t* p) {
  const uint32_t bits = read_u32(p);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

bool smcube_fail(uint64_t offset, const char* reason) {
  QOR_LOG_WARNING(kTag, "smcube LUT at byte %llu: %s", static_cast<unsigned long long>(offset), reason);
  return false;
}

// One "LutD" chunk of `size` bytes at `p` (`offset` in the file) becomes a table of `out`.
bool read_smcube_table(const uint8_t* p, uint64_t size, uint64_t offset, const float3 domain[2], LutFile& out) {
  // Checking this first keeps size - kTableHeaderBytes below from wrapping.
  if (size < kTableHeaderBytes) return smcube_fail(offset, "table chunk shorter than its header");
  LutTable t;
  t.channels = read_u32(p);
  t.dimension = read_u32(p + 4);
  const uint32_t type = read_u32(p + 8);
  t.sizeX = read_u32(p + 12);
  t.sizeY = read_u32(p + 16);
  t.sizeZ = read_u32(p + 20);
  if (t.channels != 3 && t.channels != 4) return smcube_fail(offset, "channel count is neither 3 nor 4");
  if (type != uint32_t(ELutDataType::Float32) && type != uint32_t(ELutDataType::Float16))
    return smcube_fail(offset, "unknown data type");
  t.dataType = ELutDataType(type);
  if (t.dimension == 1) {
    if (t.sizeX < 1 || t.sizeX > kMaxLut1DSize || t.sizeY != 1 || t.sizeZ != 1)
      return smcube_fail(offset, "1D table size out of range (1 to 65536, other axes 1)");
  } else if (t.dimension == 3) {
    const uint32_t axes[3] = {t.sizeX, t.sizeY, t.sizeZ};
    for (uint32_t a : axes)
      if (a < 1 || a > kMaxLut3DSize) return smcube_fail(offset, "3D table size out of range (1 to 256)");
  } else {
    return smcube_fail(offset, "dimension is neither 1 nor 3");
  }
  const uint64_t elementBytes = t.dataType == ELutDataType::Float32 ? 4 : 2;
  // For example, a 2x2x2 three-channel Float32 table has 96 data bytes, so its chunk size must be
  // 120.
  const uint64_t bytes = t.entry_count() * t.channels * elementBytes;  // at most 2^24 * 16
  if (bytes != size - kTableHeaderBytes) return smcube_fail(offset, "table data size differs from its sizes");
  // Tables are placed back to back in data, each starting where the previous one ended.
  const uint64_t start = out.data.size();
  // This keeps every offset and size inside the 32-bit fields of LutTable.
  if (start + bytes > 0xFFFFFFFFull) return smcube_fail(offset, "tables too large");
  if (out.tables.size() >= kMaxLutTables) return smcube_fail(offset, "too many tables");
  if (!out.data.resize(static_cast<uint32_t>(start + bytes))) return smcube_fail(offset, "no memory for the table");
  std::memcpy(out.data.data() + start, p + kTableHeaderBytes, bytes);
  t.dataOffset = static_cast<uint32_t>(start);
  t.dataBytes = static_cast<uint32_t>(bytes);
  // Each table takes the domain from the most recent "Domn" chunk before it, or 0 to 1 if there
  // was none.
  t.domainMin = domain[0];
  t.domainMax = domain[1];
  if (!out.tables.push_back(t)) return smcube_fail(offset, "no memory for the table");
  return true;
}

// The comparison is case-sensitive, so ".CUBE" does not match ".cube".
bool ends_with(const char* text, const char* suffix) {
  const size_t n = std::strlen(text), m = std::strlen(suffix);
  return n >= m && std::memcmp(text + n - m, suffix, m) == 0;
}

}  // namespace

const uint8_t* LutFile::table_data(const LutTable& table) const {
  // The end is computed in 64 bits, so an offset near 2^32 cannot wrap past the check.
  if (uint64_t(table.dataOffset) + table.dataBytes > data.size()) return nullptr;
  return data.data() + table.dataOffset;
}

bool read_cube_lut(const char* text, uint64_t length, LutFile& out) {
  out.clear();
  // A null text with length 0 parses as an empty file and yields no tables.
  if (text == nullptr && length != 0) return false;
  CubeParser parser(text, length, out);
  if (parser.parse()) return true;
  // On failure this drops any tables or data that were built, leaving out empty.
  out.clear();
  return false;
}

bool read_smcube_lut(const uint8_t* bytes, uint64_t length, LutFile& out) {
  out.clear();
  if (bytes == nullptr || length < sizeof(kSmcubeMagic) || std::memcmp(bytes, kSmcubeMagic, 4) != 0)
    return smcube_fail(0, "no \"SML1\" magic");
  // These are the domain defaults used until a "Domn" chunk appears.
  float3 domain[2] = {float3(0.0f), float3(1.0f)};  // of the tables that follow
  uint64_t offset = sizeof(kSmcubeMagic);
  // Invariant: offset <= length, and every chunk read lies inside [offset, length).
  while (offset < length) {
    if (length - offset < kChunkHeaderBytes) {
      out.clear();
      return smcube_fail(offset, "chunk header cut short");
    }
    const uint8_t* header = bytes + offset;
    const uint64_t size = read_u64(header + 4);
    const uint64_t dataOffset = offset + kChunkHeaderBytes;
    // Comparing against length - dataOffset avoids the overflow that dataOffset + size could
    // cause; dataOffset cannot pass length because 12 bytes were confirmed above.
    if (size > length - dataOffset) {
      out.clear();
      return smcube_fail(offset, "chunk runs past the end of the file");
    }
    const uint8_t* data = bytes + dataOffset;
    bool ok = true;
    if (std::memcmp(header, "LutD", 4) == 0) {
      ok = read_smcube_table(data, size, offset, domain, out);
    } else if (std::memcmp(header, "Domn", 4) == 0) {
      if (size != kDomainBytes) {
        ok = smcube_fail(offset, "domain chunk is not six floats");
      } else {
        for (int i = 0; i < 2; ++i)
          domain[i] = {read_f32(data + 12 * i), read_f32(data + 12 * i + 4), read_f32(data + 12 * i + 8)};
        for (int c = 0; c < 3 && ok; ++c)
          if (!((&domain[0].x)[c] < (&domain[1].x)[c]))
            ok = smcube_fail(offset, "domain minimum must lie below its maximum");
      }
    }  // "Titl", "Comm" and chunks of other types are skipped.
    if (!ok) {
      out.clear();
      return false;
    }
    // When the last chunk ends exactly at length the loop stops; a file holding only the magic
    // returns true with no tables.
    offset = dataOffset + size;
  }
  return true;
}

bool load_lut_file(const char* path, LutFile& out) {
  out.clear();
  if (path == nullptr) return false;
  // The extension alone picks the parser, and the match is case-sensitive.
  const bool cube = ends_with(path, ".cube");
  const bool smcube = ends_with(path, ".smcube");
  if (!cube && !smcube) {
    QOR_LOG_WARNING(kTag, "Not a \".cube\" or \".smcube\" file: %s", path);
    return false;
  }
  // The file contents are read with the output's allocator, which is also the one that frees them
  // below.
  Allocator* allocator = out.data.allocator();
  FileBlob blob;
  const EFileResult io = read_file(path, blob, allocator);
  if (io == EFileResult::EmptyFile) {
    // An empty text file is a file without tables; an empty binary file lacks its magic.
    return cube ? true : smcube_fail(0, "no \"SML1\" magic");
  }
  if (io != EFileResult::Success) {
    QOR_LOG_WARNING(kTag, "Failed to read LUT file: %s", path);
    return false;
  }
  const bool ok = cube ? read_cube_lut(static_cast<const char*>(blob.data), blob.size, out)
                       : read_smcube_lut(static_cast<const uint8_t*>(blob.data), blob.size, out);
  // The parsers copy what they keep into out.data, so the file contents can be freed whether
  // parsing succeeded or failed.
  allocator->deallocate(blob.data);
  return ok;
}

}  // namespace qor
