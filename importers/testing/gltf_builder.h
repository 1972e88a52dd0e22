// Test helper of the glTF importer tests: writes small glTF files (JSON with the buffer inline as a base64
// data uri, or GLB with a binary chunk) from a byte buffer and the JSON of the remaining top-level members.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace qor::testing {

// Appends the bytes of each value to the buffer.
template <typename T>
void append_values(std::vector<uint8_t>& buffer, std::initializer_list<T> values) {
  for (const T& v : values) {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    buffer.insert(buffer.end(), bytes, bytes + sizeof(T));
  }
}

inline std::string base64(const std::vector<uint8_t>& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(bytes[i]) << 16) | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A .gltf document: `members` is the JSON of the other top-level members (without braces), written after
// "asset" and "buffers".
inline std::string gltf_json(const std::vector<uint8_t>& buffer, const std::string& members) {
  return "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":" + std::to_string(buffer.size()) +
         ",\"uri\":\"data:application/octet-stream;base64," + base64(buffer) + "\"}]," + members + "}";
}

// A GLB: header, JSON chunk (padded with spaces), BIN chunk (padded with zeros).
inline std::vector<uint8_t> glb_bytes(std::vector<uint8_t> buffer, const std::string& members) {
  while (buffer.size() % 4 != 0) buffer.push_back(0);
  std::string json = "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"byteLength\":" + std::to_string(buffer.size()) +
                     "}]," + members + "}";
  while (json.size() % 4 != 0) json += ' ';
  std::vector<uint8_t> out;
  const uint32_t total = uint32_t(12 + 8 + json.size() + 8 + buffer.size());
  out.insert(out.end(), {'g', 'l', 'T', 'F'});
  append_values<uint32_t>(out, {2u, total, uint32_t(json.size()), 0x4E4F534Au});
  out.insert(out.end(), json.begin(), json.end());
  append_values<uint32_t>(out, {uint32_t(buffer.size()), 0x004E4942u});
  out.insert(out.end(), buffer.begin(), buffer.end());
  return out;
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace qor::testing
