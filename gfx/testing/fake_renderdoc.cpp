// Test stand-in for a frame-capture tool: a library named like RenderDoc's that hands out an in-application
// interface whose frame-capture members only count their calls and keep the device pointer they were given.
// The capture-hook tests load it into a child process to see what the engine does while a tool is present.
#include <cstdint>

namespace {

using Member = void (*)();
using CaptureMember = void (*)(void* device, void* window);

int gStarts = 0;
int gEnds = 0;
void* gLastDevice = nullptr;

void start_capture(void* device, void*) { ++gStarts, gLastDevice = device; }
void end_capture(void* device, void*) { ++gEnds, gLastDevice = device; }

// The published 1.4.1 interface: nineteen members before StartFrameCapture, then IsFrameCapturing and
// EndFrameCapture.
struct Interface {
  Member before[19];
  CaptureMember startFrameCapture;
  Member isFrameCapturing;
  CaptureMember endFrameCapture;
};

Interface gInterface = {{}, &start_capture, nullptr, &end_capture};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int RENDERDOC_GetAPI(int version, void** out) {
  if (version != 10401 || out == nullptr) return 0;
  *out = &gInterface;
  return 1;
}
__attribute__((visibility("default"))) int fake_renderdoc_starts() { return gStarts; }
__attribute__((visibility("default"))) int fake_renderdoc_ends() { return gEnds; }
__attribute__((visibility("default"))) void* fake_renderdoc_last_device() { return gLastDevice; }
}
