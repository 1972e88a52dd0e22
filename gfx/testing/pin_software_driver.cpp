// Linked into the test programs that use Vulkan: keeps Mesa's software driver, and the X11 client library
// that the windowing library loads when it starts, loaded for the life of the process. Both are unloaded
// otherwise (the driver with its last instance, X11 when the windowing library stops); a sanitizer's leak
// report at exit could then not name their own allocations, and tools/lsan.supp could not suppress them.
#include "core/platform.h"

namespace {
[[maybe_unused]] void* const kSoftwareDriver = qor::load_library("libvulkan_lvp.so");
[[maybe_unused]] void* const kX11Client = qor::load_library("libX11.so.6");
}  // namespace
