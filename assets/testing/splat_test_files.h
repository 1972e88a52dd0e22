// Test helpers of the splat suites: gzip compression through zlib, an SPZ stream builder that lays out the
// header and the six arrays as the format documents them, a small PLY writer (ASCII and binary, any scalar
// type) and the engine fixture with a capturing logger.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/testing/scene_test_env.h"
#include "core/testing/test_logger.h"

namespace qor::testing {

// gzip member of the bytes (zlib's default level).
inline std::string gzip_bytes(const std::string& raw) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One SPZ splat as stored: raw bytes of every array.
struct SpzSplatBytes {
  uint32_t position[3] = {0, 0, 0};  // 24-bit fixed point, low 24 bits used
  uint8_t alpha = 0;
  uint8_t color[3] = {0, 0, 0};
  uint8_t scale[3] = {0, 0, 0};
  uint8_t rotation[4] = {0, 0, 0, 0};  // 3 bytes used in version 2
  uint8_t sh[45] = {};
};

// The decompressed SPZ stream of the splats.
inline std::string spz_stream(const std::vector<SpzSplatBytes>& splats, uint32_t version, uint32_t shDegree,
                              uint32_t fractionalBits, uint32_t magic = 0x5053474E) {
  static const uint32_t kShBytes[4] = {0, 9, 24, 45};
  std::string s;
  put_u32(s, magic);
  put_u32(s, version);
  put_u32(s, static_cast<uint32_t>(splats.size()));
  s.push_back(static_cast<char>(shDegree));
  s.push_back(static_cast<char>(fractionalBits));
  s.push_back(0);
  s.push_back(0);
  for (const auto& p : splats)
    for (uint32_t v : p.position)
      for (int i = 0; i < 3; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  for (const auto& p : splats) s.push_back(static_cast<char>(p.alpha));
  for (const auto& p : splats) s.append(reinterpret_cast<const char*>(p.color), 3);
  for (const auto& p : splats) s.append(reinterpret_cast<const char*>(p.scale), 3);
  for (const auto& p : splats) s.append(reinterpret_cast<const char*>(p.rotation), version == 2 ? 3 : 4);
  const uint32_t shBytes = shDegree < 4 ? kShBytes[shDegree] : 0;
  for (const auto& p : splats) s.append(reinterpret_cast<const char*>(p.sh), shBytes);
  return s;
}

// A PLY property of the small writer: name and type name ("float", "uchar", "double", ...).
struct PlyColumn {
  std::string name;
  std::string type;
};

// Header of a file with one element "vertex" (and optional extra header lines before end_header).
inline std::string ply_header(const std::string& format, uint64_t count, const std::vector<PlyColumn>& columns) {
  std::string h = "ply\nformat " + format + " 1.0\nelement vertex " + std::to_string(count) + "\n";
  for (const PlyColumn& c : columns) h += "property " + c.type + " " + c.name + "\n";
  return h + "end_header\n";
}

// Appends one binary value of the named type, little- or big-endian.
inline void put_binary(std::string& s, const std::string& type, double v, bool bigEndian) {
  uint8_t b[8];
  uint32_t n = 0;
  if (type == "char" || type == "int8") { int8_t x = static_cast<int8_t>(v); std::memcpy(b, &x, n = 1); }
  else if (type == "uchar" || type == "uint8") { uint8_t x = static_cast<uint8_t>(v); std::memcpy(b, &x, n = 1); }
  else if (type == "short" || type == "int16") { int16_t x = static_cast<int16_t>(v); std::memcpy(b, &x, n = 2); }
  else if (type == "ushort" || type == "uint16") { uint16_t x = static_cast<uint16_t>(v); std::memcpy(b, &x, n = 2); }
  else if (type == "int" || type == "int32") { int32_t x = static_cast<int32_t>(v); std::memcpy(b, &x, n = 4); }
  else if (type == "uint" || type == "uint32") { uint32_t x = static_cast<uint32_t>(v); std::memcpy(b, &x, n = 4); }
  else if (type == "float" || type == "float32") { float x = static_cast<float>(v); std::memcpy(b, &x, n = 4); }
  else { std::memcpy(b, &v, n = 8); }
  if (bigEndian)
    for (uint32_t i = 0; i < n / 2; ++i) std::swap(b[i], b[n - 1 - i]);
  s.append(reinterpret_cast<const char*>(b), n);
}

// A whole one-element PLY file; rows hold one value per column.
inline std::string ply_file(const std::string& format, const std::vector<PlyColumn>& columns,
                            const std::vector<std::vector<double>>& rows) {
  std::string s = ply_header(format, rows.size(), columns);
  for (const auto& row : rows) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (format == "ascii") {
        char text[64];
        std::snprintf(text, sizeof(text), "%.17g ", row[i]);
        s += text;
      } else {
        put_binary(s, columns[i].type, row[i], format == "binary_big_endian");
      }
    }
    if (format == "ascii") s += "\n";
  }
  return s;
}

// The columns of a splat file with `restCount` f_rest_ properties, all of the type.
inline std::vector<PlyColumn> splat_columns(uint32_t restCount, const std::string& type = "float") {
  std::vector<PlyColumn> c;
  for (const char* n : {"x", "y", "z", "rot_0", "rot_1", "rot_2", "rot_3", "scale_0", "scale_1", "scale_2", "f_dc_0",
                        "f_dc_1", "f_dc_2", "opacity"})
    c.push_back({n, type});
  for (uint32_t i = 0; i < restCount; ++i) c.push_back({"f_rest_" + std::to_string(i), type});
  return c;
}

}  // namespace qor::testing
