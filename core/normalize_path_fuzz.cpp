// libFuzzer harness of the path helpers. The input up to its first zero byte is a path (a second path,
// the base, follows after that byte). normalize_path must give a form that normalises to itself, uses "/"
// only, and has no empty or "." element inside; relative_path_offset must answer -1 or an index within the
// normal path whose prefix is the normal base.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/file_utils.h"
#include "core/str.h"
#include "core/testing/fuzz_engine.h"

namespace {

void check_normal(qor::Allocator* heap, const std::string& input, std::string& normal) {
  qor::String path(heap, input.c_str(), uint32_t(input.size()));
  qor::normalize_path(path);
  normal.assign(path.c_str(), path.length());
  if (normal.find('\\') != std::string::npos || normal.find("//") != std::string::npos) __builtin_trap();
  if (normal.find("/./") != std::string::npos || normal.rfind("./", 0) == 0) __builtin_trap();
  if (normal.empty() != input.empty()) __builtin_trap();
  qor::String again(heap, normal.c_str(), uint32_t(normal.size()));
  qor::normalize_path(again);
  if (normal != std::string(again.c_str(), again.length())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  if (size > 4096) return 0;  // paths, not documents
  {
    const char* text = reinterpret_cast<const char*>(data);
    const size_t first = strnlen(text, size);
    const std::string path(text, first);
    const std::string base = first < size ? std::string(text + first + 1, strnlen(text + first + 1, size - first - 1))
                                          : std::string();
    std::string normalPath, normalBase;
    check_normal(heap, path, normalPath);
    check_normal(heap, base, normalBase);
    const int32_t offset = qor::relative_path_offset(base.c_str(), path.c_str());
    if (offset != -1) {
      if (offset < 0 || size_t(offset) > normalPath.size() || normalBase.size() >= normalPath.size() ||
          normalPath.compare(0, normalBase.size(), normalBase) != 0)
        __builtin_trap();
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
