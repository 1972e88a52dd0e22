// libFuzzer harness of the shader library reader. Every input must be read without a crash, a sanitizer
// report or a failed engine check (a stale id table is the one assertion an input may rightly cause); an
// accepted input must export to bytes that load again into the same table and number of entries.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/testing/fuzz_engine.h"
#include "gfx/shader_library.h"

namespace {

// Traps on engine checks, except the stale-table report that a well-formed file of another length gives.
class LibraryFuzzLogger : public qor::Logger {
 public:
  LibraryFuzzLogger() { set_mask(0xFF); }
  void log(qor::ELogLevel, const char* tag, const char* format, ...) override {
    if (tag == nullptr || std::strcmp(tag, qor::kAssertTag) != 0) return;
    va_list args;
    va_start(args, format);
    const char* text = va_arg(args, const char*);
    va_end(args);
    if (std::strcmp(text, "Shader Library: Library is stale.") != 0) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  static LibraryFuzzLogger logger;
  qor::log_globals::override_logger(&logger);
  {
    qor::ShaderLibrary library(heap);
    if (library.load_from_memory(data, size)) {
      qor::Vector<uint8_t> bytes(heap);
      if (!library.write_to_memory(bytes)) __builtin_trap();
      qor::ShaderLibrary again(heap);
      if (!again.load_from_memory(bytes.data(), bytes.size())) __builtin_trap();
      if (again.mShaderUuids.size() != library.mShaderUuids.size() || again.mShaders.size() != library.mShaders.size())
        __builtin_trap();
      for (uint32_t i = 0; i < library.mShaderUuids.size(); ++i)
        if (again.mShaderUuids[i] != library.mShaderUuids[i]) __builtin_trap();
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
