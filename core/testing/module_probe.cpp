// Test shared library: answers the folder of the module it was loaded from.
#include "core/allocator.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/string_utils.h"

extern "C" __attribute__((visibility("default"))) int qor_probe_module_directory(char* out, unsigned size) {
  qor::SystemAllocator allocator;
  qor::String dir(&allocator);
  qor::get_module_directory(dir);
  qor::string_copy(out, dir.c_str(), size);
  return 1;
}
