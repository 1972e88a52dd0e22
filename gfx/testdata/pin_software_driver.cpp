// Linked into the test programs that use Vulkan: keeps Mesa's software driver loaded for the life of the
// process. The loader unloads a driver with its last instance; a sanitizer's leak report at exit could then
// not name the driver's own allocations, and the suppression of driver leaks (tools/lsan.supp) would miss.
#include "core/platform.h"

namespace {
[[maybe_unused]] void* const kSoftwareDriver = qor::load_library("libvulkan_lvp.so");
}  // namespace
