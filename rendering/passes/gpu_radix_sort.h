// GPURadixSort: a stable, ascending least-significant-digit radix sort of 32-bit keys with a 32-bit payload per
// key, recorded on the GPU. Four passes of 8 bits over partitions of 3840 keys: an upsweep counts each
// partition's digits, a scan turns the counts into per-partition offsets, a downsweep orders each partition in
// shared memory and scatters it. The shaders use shared memory and workgroup barriers only (never subgroup
// operations), so the order does not depend on the device's subgroup size; each needs at most 24 KiB of
// shared memory.
//
// Rules of use: main thread. init after the shader library singleton is loaded (a missing shader is reported by
// the library and makes every sort fail); release_shaders before the device goes. sort records into a command
// buffer the caller opened (13 dispatches, barriers between them) and submits nothing; the key and payload
// buffers must hold at least 4 n bytes each and end up sorted in place once the recorded work has run. Its four
// temporaries come from the transient pool and are given back before sort returns (later users of the same
// slots are ordered after the sort in the command buffer). A sort that cannot run records nothing, leaves both
// buffers as they were and answers false after an ERROR under "GPURadixSort"; so does a sort past the device's
// limits (4 n bytes past maxStorageBufferRange, or more partitions than maxComputeWorkGroupCount[0]).
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "gfx/graphics_types.h"
#include "gfx/shader_interface.h"

namespace qor {

class TransientPool;

// What one sort works on; the pointers are borrowed for the call.
struct RadixSortArgs {
  TransientPool* pool = nullptr;
  uint32_t count = 0;                 // n keys (and payloads); 0 records nothing
  CommandBuffer* cmd = nullptr;
  GraphicsBuffer* keys = nullptr;     // n uint32 keys, sorted in place
  GraphicsBuffer* payload = nullptr;  // n uint32 values, moved with their keys
};

// The names the sort's shaders declare.
namespace radix_sort_binding {
inline constexpr const char* kKeys = "b_sort";
inline constexpr const char* kPayload = "b_sortPayload";
inline constexpr const char* kAltKeys = "b_alt";
inline constexpr const char* kAltPayload = "b_altPayload";
inline constexpr const char* kPassHistogram = "b_passHist";
inline constexpr const char* kGlobalHistogram = "b_globalHist";
}  // namespace radix_sort_binding

class GPURadixSort {
 public:
  static constexpr uint32_t kPartitionKeys = 3840;
  static constexpr uint32_t kRadix = 256;
  static constexpr uint32_t kPasses = 4;
  // Keys and payloads are addressed with 32-bit byte sizes: at most this many keys per sort.
  static constexpr uint32_t kMaxKeys = UINT32_MAX / 4;

  explicit GPURadixSort(Allocator* allocator) : mAllocator(allocator) {}
  GPURadixSort(const GPURadixSort&) = delete;
  GPURadixSort& operator=(const GPURadixSort&) = delete;

  // Creates the four compute shaders from the shader library; returns true.
  bool init(GraphicsDevice* device);
  void reload_shaders();
  void release_shaders();
  // Records the sort of args.count keys; true when it was recorded (or there was nothing to sort).
  bool sort(const RadixSortArgs& args);

  // Partitions of a sort of `count` keys.
  static uint32_t partition_count(uint32_t count) { return uint32_t((uint64_t(count) + kPartitionKeys - 1) / kPartitionKeys); }

  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  ComputeShader* mClearShader = nullptr;      // histogram clear
  ComputeShader* mUpsweepShader = nullptr;
  ComputeShader* mScanShader = nullptr;
  ComputeShader* mDownsweepShader = nullptr;
};

// The sort's shader tables (checked against the shaders' reflection by the shader contract test).
ShaderInterfaceList gpu_radix_sort_shader_interfaces();

}  // namespace qor
