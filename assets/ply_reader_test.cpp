// PlyReader: header grammar (accepted and refused headers), every scalar type at its extremes in the three
// formats, elements found behind elements with lists, and the bounds of counts and lists against the data.
#include "assets/ply_reader.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>
#include <vector>

#include "assets/testing/splat_test_files.h"

namespace qor {
namespace {

using testing::PlyColumn;

class PlyReaderTest : public testing::EngineTest {
 protected:
  // The reader keeps pointers into these bytes instead of copying them, so the string has to
  // outlive every later call on the reader.
  bool parse(PlyReader& reader, const std::string& bytes) {
    return reader.parse_header(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // Reads the named properties of an element into one float vector per row; false when the read fails.
  bool read(PlyReader& reader, const char* element, const std::vector<std::string>& names,
            std::vector<std::vector<float>>& rows) {
    // Property indices come from find_property and are relative to the element. read_rows then
    // hands back one float per requested index, in the order requested. Each row is copied into
    // its own vector of names.size() floats.
    const PlyElement* e = reader.find_element(element);
    if (e == nullptr) return false;
    std::vector<uint32_t> indices;
    for (const std::string& n : names) {
      const int32_t i = reader.find_property(*e, n);
      if (i < 0) return false;
      indices.push_back(static_cast<uint32_t>(i));
    }
    // Clearing lets one vector be reused across reads, so its size counts only this element's
    // rows.
    rows.clear();
    return reader.read_rows(*e, indices.data(), static_cast<uint32_t>(indices.size()),
                            [&](uint64_t, const float* v) { rows.emplace_back(v, v + names.size()); });
  }
};

TEST_F(PlyReaderTest, HeaderGrammar) {
  struct Case {
    const char* what;
    std::string header;
    bool ok;
    uint32_t elements;
  };
  // Each case is parsed on its own. "float list length" is refused because a list length must be
  // an integer type. "count beyond 64 bits" overflows the element count. "tabs and blank lines"
  // shows that runs of whitespace and empty lines are accepted.
  const Case cases[] = {
      {"minimal", "ply\nformat ascii 1.0\nend_header\n", true, 0},
      {"crlf and comments", "ply\r\nformat binary_big_endian 1.0\r\ncomment x\r\nobj_info y\r\nelement a 2\r\nproperty int8 v\r\nend_header\r\n", true, 1},
      {"tabs and blank lines", "ply\nformat\tascii 1.0\n\nelement  a 0\nproperty list uint8 int32 idx\nend_header\n", true, 1},
      {"two elements", "ply\nformat binary_little_endian 1.0\nelement a 1\nproperty float x\nelement b 3\nproperty uchar y\nend_header\n", true, 2},
      {"no magic", "plx\nformat ascii 1.0\nend_header\n", false, 0},
      {"no format", "ply\nelement a 1\nend_header\n", false, 0},
      {"unknown format", "ply\nformat binary_middle_endian 1.0\nend_header\n", false, 0},
      {"unknown keyword", "ply\nformat ascii 1.0\nelemnt a 1\nend_header\n", false, 0},
      {"property first", "ply\nformat ascii 1.0\nproperty float x\nend_header\n", false, 0},
      {"bad count", "ply\nformat ascii 1.0\nelement a -1\nend_header\n", false, 0},
      {"count with letters", "ply\nformat ascii 1.0\nelement a 12z\nend_header\n", false, 0},
      {"count beyond 64 bits", "ply\nformat ascii 1.0\nelement a 99999999999999999999\nend_header\n", false, 0},
      {"float list length", "ply\nformat ascii 1.0\nelement a 1\nproperty list float int i\nend_header\n", false, 0},
      {"unknown type", "ply\nformat ascii 1.0\nelement a 1\nproperty half x\nend_header\n", false, 0},
      {"no end", "ply\nformat ascii 1.0\nelement a 1\n", false, 0},
      {"empty", "", false, 0},
  };
  for (const Case& c : cases) {
    PlyReader reader(heap());
    // The reader's error text goes into the failure message, so a refused good header shows the
    // reason.
    EXPECT_EQ(parse(reader, c.header), c.ok) << c.what << ": " << reader.error();
    if (c.ok) {
      EXPECT_EQ(reader.element_count(), c.elements) << c.what;
    } else {
      // Every refused header must leave a non-empty error message.
      EXPECT_NE(reader.error()[0], '\0') << c.what;
    }
  }
}

TEST_F(PlyReaderTest, EveryScalarTypeAtItsExtremes) {
  struct Case {
    const char* type;
    double low, high;
  };
  // Each file has columns a, pad and b, with rows {low, 9, high} and {high, 8, low}. The read asks
  // for b before a, so values must come back in request order, not file order. The uchar pad makes
  // b's offset depend on a's size. The expected values are the doubles cast to float, which is
  // what the reader hands back.
  const Case cases[] = {{"char", -128, 127},          {"uchar", 0, 255},
                        {"short", -32768, 32767},     {"ushort", 0, 65535},
                        {"int", -2147483648.0, 2147483647.0}, {"uint", 0, 4294967295.0},
                        {"float", -FLT_MAX, FLT_MAX}, {"double", -1e300, 0.1},
                        {"int8", -5, 5},              {"uint8", 1, 2},
                        {"int16", -7, 7},             {"uint16", 3, 4},
                        {"int32", -9, 9},             {"uint32", 10, 11},
                        {"float32", 0.25, -0.5},      {"float64", 1e-300, 3.5}};
  for (const Case& c : cases) {
    for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
      const std::vector<PlyColumn> columns = {{"a", c.type}, {"pad", "uchar"}, {"b", c.type}};
      PlyReader reader(heap());
      // The element written here is "vertex", the one read below.
      const std::string bytes = testing::ply_file(format, columns, {{c.low, 9, c.high}, {c.high, 8, c.low}});
      ASSERT_TRUE(parse(reader, bytes));  // the reader reads the bytes in place: they outlive it
      std::vector<std::vector<float>> rows;
      ASSERT_TRUE(read(reader, "vertex", {"b", "a"}, rows)) << c.type << " " << format << ": " << reader.error();
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[0][0], static_cast<float>(c.high)) << c.type << " " << format;
      EXPECT_EQ(rows[0][1], static_cast<float>(c.low)) << c.type << " " << format;
      EXPECT_EQ(rows[1][0], static_cast<float>(c.low)) << c.type << " " << format;
    }
  }
}

// A file with an element of lists first, then "vertex"; the list lengths use the given type.
std::string faces_then_vertices(const std::string& format, const std::string& lengthType,
                                const std::vector<std::vector<int>>& faces) {
  // Each face row is a uchar flag of 1, then a list length in lengthType, then that many ints. Two
  // vertex rows follow, with a float x and a double y, so reading vertex means first skipping
  // lists of varying length.
  std::string s = "ply\nformat " + format + " 1.0\nelement face " + std::to_string(faces.size()) +
                  "\nproperty uchar flag\nproperty list " + lengthType + " int vertex_indices\nelement vertex 2\n"
                  "property float x\nproperty double y\nend_header\n";
  // std::to_string prints doubles with six decimals, so the ASCII vertex rows read "1.500000
  // -2.250000" and "3.000000 4.000000".
  const bool ascii = format == "ascii", big = format == "binary_big_endian";
  for (const auto& f : faces) {
    if (ascii) {
      s += "1 ";
      s += std::to_string(f.size());
      for (int i : f) {
        s += ' ';
        s += std::to_string(i);
      }
      s += '\n';
    } else {
      testing::put_binary(s, "uchar", 1, big);
      // The list length is written in the type under test. With "char" it is signed, which the
      // negative-length case below relies on.
      testing::put_binary(s, lengthType, static_cast<double>(f.size()), big);
      for (int i : f) testing::put_binary(s, "int", i, big);
    }
  }
  // These values are exact in float, so the comparisons below can use exact equality.
  const double values[2][2] = {{1.5, -2.25}, {3, 4}};
  for (const auto& v : values) {
    if (ascii) {
      s += std::to_string(v[0]) + " " + std::to_string(v[1]) + "\n";
    } else {
      testing::put_binary(s, "float", v[0], big);
      testing::put_binary(s, "double", v[1], big);
    }
  }
  return s;
}

TEST_F(PlyReaderTest, ElementsBehindListsAreFound) {
  for (const char* format : {"ascii", "binary_little_endian", "binary_big_endian"}) {
    for (const char* lengthType : {"uchar", "ushort", "int", "uint", "char"}) {
      PlyReader reader(heap());
      // The middle face has an empty list. Skipping must handle a zero length as well as 3 and 4.
      const std::string bytes = faces_then_vertices(format, lengthType, {{0, 1, 2}, {}, {3, 4, 5, 6}});
      ASSERT_TRUE(parse(reader, bytes));
      std::vector<std::vector<float>> rows;
      // Asking for y before x checks that the two properties of different sizes land in request
      // order.
      ASSERT_TRUE(read(reader, "vertex", {"y", "x"}, rows)) << format << " " << lengthType << ": " << reader.error();
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[0], (std::vector<float>{-2.25f, 1.5f})) << format << " " << lengthType;
      EXPECT_EQ(rows[1], (std::vector<float>{4.0f, 3.0f})) << format << " " << lengthType;
      // The element with the lists reads too (its scalar property).
      ASSERT_TRUE(read(reader, "face", {"flag"}, rows)) << reader.error();
      // Three face rows, one per face passed in, including the empty one.
      EXPECT_EQ(rows.size(), 3u);
    }
  }
}

TEST_F(PlyReaderTest, CountsAndListsAreBoundedByTheData) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* element;  // the element read
  };
  // The 11 characters of "end_header\n" are skipped. Byte 0 of the first face row is the flag and
  // byte 1 is its char list length, which 0xFF makes -1.
  std::string negative = faces_then_vertices("binary_little_endian", "char", {{1}});
  negative[negative.find("end_header\n") + 11 + 1] = static_cast<char>(0xFF);  // list length -1
  // The uint length starts one byte into the first face row. Overwriting three of its bytes gives
  // a length far beyond the few bytes that follow.
  std::string longList = faces_then_vertices("binary_little_endian", "uint", {{1}});
  const size_t at = longList.find("end_header\n") + 11 + 1;
  longList[at] = longList[at + 1] = longList[at + 2] = static_cast<char>(0xFF);  // 2^32 - 1 items
  // Cutting 12 characters from the 18-character last line "3.000000 4.000000\n" leaves "3.0000",
  // so the second vertex row has no y.
  std::string shortAscii = faces_then_vertices("ascii", "uchar", {{1, 2}});
  shortAscii.resize(shortAscii.size() - 12);
  const Case cases[] = {
      {"negative list length", negative, "vertex"},
      {"list longer than the data", longList, "vertex"},
      {"ascii data ends early", shortAscii, "vertex"},
      {"ascii list length not a number", "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int i\n"
                                         "element vertex 1\nproperty float x\nend_header\nx 1 2\n1\n", "vertex"},
      {"rows beyond the data", "ply\nformat binary_little_endian 1.0\nelement vertex 1000000000000\nproperty double x\n"
                               "end_header\n12345678", "vertex"},
      {"rows with no properties", "ply\nformat ascii 1.0\nelement vertex 5\nelement face 1\nproperty float x\nend_header\n1\n", "face"},
  };
  for (const Case& c : cases) {
    PlyReader reader(heap());
    ASSERT_TRUE(parse(reader, c.bytes)) << c.what;
    std::vector<std::vector<float>> rows;
    const PlyElement* e = reader.find_element(c.element);
    ASSERT_NE(e, nullptr) << c.what;
    // Property 0 is requested from each case's element. The header is accepted in every case, so
    // the fault shows up only when rows are read.
    const uint32_t first = 0;
    EXPECT_FALSE(reader.read_rows(*e, &first, 1, [&](uint64_t, const float*) {})) << c.what;
    EXPECT_NE(reader.error()[0], '\0') << c.what;
  }
}

TEST_F(PlyReaderTest, BadRequestsAreRefused) {
  PlyReader reader(heap());
  const std::string bytes = faces_then_vertices("binary_little_endian", "uchar", {{1, 2, 3}});
  ASSERT_TRUE(parse(reader, bytes));
  const PlyElement* face = reader.find_element("face");
  ASSERT_NE(face, nullptr);
  // face has two properties: index 0 is the uchar flag and index 1 is the list, so 1 is refused as
  // a list and 2 is out of range.
  const uint32_t list = 1, outOfRange = 2;
  EXPECT_FALSE(reader.read_rows(*face, &list, 1, [](uint64_t, const float*) {}));
  EXPECT_FALSE(reader.read_rows(*face, &outOfRange, 1, [](uint64_t, const float*) {}));
  // One index more than kMaxReadProperties must be refused even though each index is valid.
  std::vector<uint32_t> tooMany(PlyReader::kMaxReadProperties + 1, 0);
  EXPECT_FALSE(reader.read_rows(*face, tooMany.data(), static_cast<uint32_t>(tooMany.size()), [](uint64_t, const float*) {}));
  EXPECT_EQ(reader.find_element("edge"), nullptr);
  EXPECT_EQ(reader.find_property(*face, "nothing"), -1);
}

}  // namespace
}  // namespace qor
