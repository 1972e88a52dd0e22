// A recording graphics backend for tests: fills the graphics API table with functions that append each call
// (operation name and its arguments as text) to a log and hand out fake objects, so code that records GPU
// work can be checked call by call without a device. Fake objects carry a kind and the name they were created
// with ("RT:ColorRT#3"); buffers own host memory of their size so map_buffer works; every query answers zero
// but the device's limits, which no work reaches.
//
// Rules of use: test code only, one test at a time, main thread. install() replaces the table (no backend
// may be set); uninstall() empties it and frees every fake object. get_graphics_allocator() is the system
// allocator while installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qor::testing {

struct RecordedCall {
  std::string op;
  std::vector<std::string> args;

  // "op(arg, arg, ...)".
  std::string text() const;
};

class RecordingBackend {
 public:
  static void install();
  static void uninstall();

  // Answer of has_device_features: the bits set here (default: none).
  static void set_device_features(uint32_t features);
  // Push constants of compute shaders created under `shaderName` are recorded as an extra argument of
  // cmdb_set_compute_shader_constants: their first `bytes` / 4 words, "[w0,w1,...]" (the caller's block must
  // be at least that long). Cleared by install().
  static void set_constant_bytes(const std::string& shaderName, uint32_t bytes);

  static const std::vector<RecordedCall>& calls();
  static void clear_calls();
  // The calls whose operation is one of `ops` (all calls when empty), as text.
  static std::vector<std::string> texts(const std::vector<std::string>& ops = {});
  // Number of calls of one operation.
  static uint32_t count(const std::string& op);
  // The label of a fake object ("kind:name#id"), "null" for null, "?" for a pointer that is not a fake.
  static std::string label(const void* object);
  // The bytes last written into a fake buffer or constant buffer (empty for anything else).
  static std::vector<uint8_t> bytes(const void* object);
  // Fake objects of a kind ("RT", "Buffer", "CS", ...) still alive.
  static uint32_t live(const std::string& kind);
};

}  // namespace qor::testing
