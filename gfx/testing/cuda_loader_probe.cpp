// Test helper: does what a module's start-up does first with CUDA (retains device 0, which loads the driver
// library) and reports on stdout. Run in a child process by the interop tests with LD_LIBRARY_PATH chosen to
// offer the driver stand-in, a copy of it that lacks entry points, or nothing: a failed load ends this
// process with status 1 before the last line.
#include <cstdio>

#include "core/memory_globals.h"
#include "gfx/cuda_interop.h"

int main() {
  using namespace qor;
  memory_globals::init(ESystemAllocatorType::Track);
  backend::CudaDevice* device = backend::retain_cuda_device(0u);
  if (device != nullptr) backend::release_cuda_device(device);
  std::printf("CUDA driver loaded\n");
  memory_globals::shutdown();
  return 0;
}
