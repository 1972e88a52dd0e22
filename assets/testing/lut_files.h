// Test helper: builds ".smcube" files chunk by chunk (magic "SML1", then fourcc, 64-bit little-endian size,
// data), so tests and fuzz seeds can describe well-formed and broken tables in a line each, and writes test
// files into a folder.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qor::testing {

class SmcubeBuilder {
 public:
  SmcubeBuilder() { mBytes = {'S', 'M', 'L', '1'}; }

  // A chunk whose size field says `declaredSize` (the data's size by default).
  SmcubeBuilder& chunk(const char fourcc[4], const std::vector<uint8_t>& data, uint64_t declaredSize = UINT64_MAX) {
    mBytes.insert(mBytes.end(), fourcc, fourcc + 4);
    put_u64(declaredSize == UINT64_MAX ? data.size() : declaredSize);
    mBytes.insert(mBytes.end(), data.begin(), data.end());
    return *this;
  }
  // A "LutD" chunk: header (channels, dimension, data type, sizes) and `dataBytes` bytes of entries taken
  // from `values` (as floats, or as halves' bit patterns for data type 1), zero-padded or cut to fit.
  SmcubeBuilder& table(uint32_t channels, uint32_t dimension, uint32_t dataType, uint32_t x, uint32_t y, uint32_t z,
                       const std::vector<float>& values, int64_t extraBytes = 0) {
    std::vector<uint8_t> data;
    for (uint32_t v : {channels, dimension, dataType, x, y, z}) append_u32(data, v);
    const uint64_t element = dataType == 1 ? 2 : 4;
    const uint64_t bytes = uint64_t(x) * y * z * channels * element + extraBytes;
    std::vector<uint8_t> entries(bytes, 0);
    for (size_t i = 0; i < values.size() && (i + 1) * element <= bytes; ++i) {
      if (element == 4) {
        std::memcpy(entries.data() + i * 4, &values[i], 4);
      } else {
        const uint16_t h = static_cast<uint16_t>(values[i]);
        std::memcpy(entries.data() + i * 2, &h, 2);
      }
    }
    data.insert(data.end(), entries.begin(), entries.end());
    return chunk("LutD", data);
  }
  SmcubeBuilder& domain(float r0, float g0, float b0, float r1, float g1, float b1) {
    std::vector<uint8_t> data;
    for (float f : {r0, g0, b0, r1, g1, b1}) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      append_u32(data, bits);
    }
    return chunk("Domn", data);
  }
  SmcubeBuilder& raw(const std::vector<uint8_t>& bytes) {
    mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return mBytes; }

  static void append_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  }

 private:
  void put_u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) mBytes.push_back(uint8_t(v >> (8 * i)));
  }
  std::vector<uint8_t> mBytes;
};

// The text of a ".cube" file with a 3D table of size n whose entry i (red fastest) is (r, g, b) / (n - 1).
inline std::string identity_cube_text(uint32_t n) {
  std::string text = "LUT_3D_SIZE " + std::to_string(n) + "\n";
  for (uint32_t b = 0; b < n; ++b)
    for (uint32_t g = 0; g < n; ++g)
      for (uint32_t r = 0; r < n; ++r)
        text += std::to_string(float(r) / float(n - 1)) + " " + std::to_string(float(g) / float(n - 1)) + " " +
                std::to_string(float(b) / float(n - 1)) + "\n";
  return text;
}

inline std::string write_test_file(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& bytes) {
  const std::filesystem::path path = dir / name;
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return path.string();
}
inline std::string write_test_file(const std::filesystem::path& dir, const std::string& name,
                                   const std::vector<uint8_t>& bytes) {
  return write_test_file(dir, name, std::string(bytes.begin(), bytes.end()));
}

}  // namespace qor::testing
