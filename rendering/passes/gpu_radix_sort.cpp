// GPURadixSort: shader creation and the recording of one sort: clear of the global histogram, then per 8-bit
// digit an upsweep, a scan and a downsweep, with the key and payload buffers swapping roles with the pool's
// alternates after each downsweep, so the fourth pass leaves the result in the caller's buffers.
#include "rendering/passes/gpu_radix_sort.h"

#include "core/log.h"
#include "gfx/graphics_api.h"
#include "rendering/passes/pass_release.h"
#include "rendering/resources/transient_pool.h"
#include "shaders/shader_ids.h"

namespace qor {
namespace {

constexpr const char* kTag = "GPURadixSort";
constexpr uint32_t kConstantBytes = 12;  // {key count, partition count, digit shift}

using namespace radix_sort_binding;

// Binding names per shader, in the order each shader interface lists them.
const char* const kClearBindings[] = {kGlobalHistogram};
const char* const kUpsweepBindings[] = {kKeys, kPassHistogram, kGlobalHistogram};
const char* const kScanBindings[] = {kPassHistogram};
const char* const kDownsweepBindings[] = {kPassHistogram, kGlobalHistogram, kKeys, kPayload, kAltKeys, kAltPayload};

// Each entry gives a shader, its bindings, their count and its constant bytes; the clear takes no
// constants.
const ShaderInterface kInterfaces[] = {
    {shaders::radix_sort_clear, kClearBindings, binding_count(kClearBindings), 0},
    {shaders::radix_sort_upsweep, kUpsweepBindings, binding_count(kUpsweepBindings), kConstantBytes},
    {shaders::radix_sort_scan, kScanBindings, binding_count(kScanBindings), kConstantBytes},
    {shaders::radix_sort_downsweep, kDownsweepBindings, binding_count(kDownsweepBindings), kConstantBytes},
};

}  // namespace

// Returns the four interfaces together with their count.
ShaderInterfaceList gpu_radix_sort_shader_interfaces() {
  return {kInterfaces, uint32_t(sizeof(kInterfaces) / sizeof(kInterfaces[0]))};
}

// Always returns true; a shader that could not be created shows up in sort as an ERROR and false.
bool GPURadixSort::init(GraphicsDevice* device) {
  mDevice = device;
  reload_shaders();
  return true;
}

void GPURadixSort::reload_shaders() {
  release_shaders();
  mClearShader = create_library_compute_shader(mDevice, shaders::radix_sort_clear);
  mUpsweepShader = create_library_compute_shader(mDevice, shaders::radix_sort_upsweep);
  mScanShader = create_library_compute_shader(mDevice, shaders::radix_sort_scan);
  mDownsweepShader = create_library_compute_shader(mDevice, shaders::radix_sort_downsweep);
}

void GPURadixSort::release_shaders() {
  release_compute_shader(&mClearShader);
  release_compute_shader(&mUpsweepShader);
  release_compute_shader(&mScanShader);
  release_compute_shader(&mDownsweepShader);
}

bool GPURadixSort::sort(const RadixSortArgs& args) {
  // Zero keys succeed with nothing recorded, before the arguments are checked.
  if (args.count == 0) return true;
  if (args.pool == nullptr || args.cmd == nullptr || args.keys == nullptr || args.payload == nullptr) {
    QOR_LOG_ERROR(kTag, "GPURadixSort: The sort needs a pool, a command buffer, a key and a payload buffer.");
    return false;
  }
  if (mClearShader == nullptr || mUpsweepShader == nullptr || mScanShader == nullptr || mDownsweepShader == nullptr) {
    QOR_LOG_ERROR(kTag, "GPURadixSort: The sort's shaders are missing; nothing was sorted.");
    return false;
  }
  if (args.count > kMaxKeys) {
    QOR_LOG_ERROR(kTag, "GPURadixSort: %u keys are more than one sort can address (at most %u).", args.count,
                  kMaxKeys);
    return false;
  }
  const uint32_t n = args.count;
  const uint32_t partitions = partition_count(n);
  // The key and payload buffers (and their temporaries) are bound whole, and the upsweep and downsweep launch
  // one group per partition: past the device's limits nothing is recorded.
  const DeviceLimits limits = get_device_limits(mDevice);
  // The product is computed in 64 bits, so a count near kMaxKeys cannot wrap before the
  // comparison.
  if (4ull * n > limits.maxStorageBufferRange) {
    QOR_LOG_ERROR(kTag, "GPURadixSort: %u keys need buffers of %llu bytes, more than the device's "
                  "maxStorageBufferRange (%llu bytes); nothing was sorted.", n, 4ull * n,
                  static_cast<unsigned long long>(limits.maxStorageBufferRange));
    return false;
  }
  if (partitions > limits.maxComputeWorkGroupCount[0]) {
    QOR_LOG_ERROR(kTag, "GPURadixSort: %u keys need %u work groups per dispatch, more than the device's "
                  "maxComputeWorkGroupCount[0] (%u); nothing was sorted.", n, partitions,
                  limits.maxComputeWorkGroupCount[0]);
    return false;
  }
  // The scan and downsweep read this as kRadix 32-bit counters per partition.
  const uint64_t passHistogramBytes = uint64_t(kRadix) * 4 * partitions;  // below 2^29 for n <= kMaxKeys

  TransientPool& pool = *args.pool;
  // The alternates match the caller's 4-byte-per-key buffers, because the passes alternate between
  // the two sets.
  TransientHandle altKeys = pool.acquire_buffer(4 * n, 4, 0, uint32_t(EBufferType::DeviceLocal));
  TransientHandle altPayload = pool.acquire_buffer(4 * n, 4, 0, uint32_t(EBufferType::DeviceLocal));
  TransientHandle passHistogram =
      pool.acquire_buffer(uint32_t(passHistogramBytes), 4, 0, uint32_t(EBufferType::DeviceLocal));
  // One row of kRadix counters per digit pass, cleared once before all passes.
  TransientHandle globalHistogram = pool.acquire_buffer(kPasses * kRadix * 4, 4, 0, uint32_t(EBufferType::DeviceLocal));
  const bool acquired = altKeys.buffer() != nullptr && altPayload.buffer() != nullptr &&
                        passHistogram.buffer() != nullptr && globalHistogram.buffer() != nullptr;
  // On failure nothing is recorded; whatever was obtained still goes back below, and false is
  // returned.
  if (!acquired) {
    QOR_LOG_ERROR(kTag, "GPURadixSort: The sort's temporary buffers could not be acquired; %u keys stay unsorted.", n);
  } else {
    GraphicsBuffer* passHist = passHistogram.buffer();
    GraphicsBuffer* globalHist = globalHistogram.buffer();
    CommandBuffer* cmd = args.cmd;
    cmdb_set_compute_shader_buffer(cmd, mClearShader, kGlobalHistogram, globalHist);
    // The upsweeps add into this histogram, so it must start at zero and the barrier must come
    // before the first pass.
    cmdb_dispatch(cmd, mClearShader, 1, 1, 1, true);
    cmdb_buffer_barrier(cmd, globalHist);

    GraphicsBuffer* keys[2] = {args.keys, altKeys.buffer()};
    GraphicsBuffer* payload[2] = {args.payload, altPayload.buffer()};
    // Pass 0 reads the caller's buffers and writes the alternates, and pass 1 goes back. With four
    // passes, pass 3 writes index 0, the caller's buffers.
    for (uint32_t pass = 0; pass < kPasses; ++pass) {
      GraphicsBuffer* source = keys[pass & 1];
      GraphicsBuffer* sourcePayload = payload[pass & 1];
      GraphicsBuffer* destination = keys[(pass + 1) & 1];
      GraphicsBuffer* destinationPayload = payload[(pass + 1) & 1];
      // Key count, partition count and digit shift (0, 8, 16, 24); the remaining words are zero,
      // and only the first 12 bytes are declared.
      uint32_t constants[16] = {n, partitions, 8 * pass};

      cmdb_set_compute_shader_constants(cmd, mUpsweepShader, constants);
      cmdb_set_compute_shader_buffer(cmd, mUpsweepShader, kKeys, source);
      cmdb_set_compute_shader_buffer(cmd, mUpsweepShader, kPassHistogram, passHist);
      cmdb_set_compute_shader_buffer(cmd, mUpsweepShader, kGlobalHistogram, globalHist);
      // One group per partition.
      cmdb_dispatch(cmd, mUpsweepShader, partitions, 1, 1, true);
      // The downsweep reads the global counts the upsweep added up: they need their own barrier.
      cmdb_buffer_barrier(cmd, passHist);
      cmdb_buffer_barrier(cmd, globalHist);

      cmdb_set_compute_shader_constants(cmd, mScanShader, constants);
      cmdb_set_compute_shader_buffer(cmd, mScanShader, kPassHistogram, passHist);
      // The scan turns the per-partition counts into offsets; the barrier orders them before the
      // downsweep.
      cmdb_dispatch(cmd, mScanShader, kRadix, 1, 1, true);
      cmdb_buffer_barrier(cmd, passHist);

      cmdb_set_compute_shader_constants(cmd, mDownsweepShader, constants);
      cmdb_set_compute_shader_buffer(cmd, mDownsweepShader, kPassHistogram, passHist);
      cmdb_set_compute_shader_buffer(cmd, mDownsweepShader, kGlobalHistogram, globalHist);
      cmdb_set_compute_shader_buffer(cmd, mDownsweepShader, kKeys, source);
      cmdb_set_compute_shader_buffer(cmd, mDownsweepShader, kPayload, sourcePayload);
      cmdb_set_compute_shader_buffer(cmd, mDownsweepShader, kAltKeys, destination);
      cmdb_set_compute_shader_buffer(cmd, mDownsweepShader, kAltPayload, destinationPayload);
      cmdb_dispatch(cmd, mDownsweepShader, partitions, 1, 1, true);
      // The next pass reads both outputs (keys in its upsweep too), and the caller reads the last ones.
      cmdb_buffer_barrier(cmd, destination);
      cmdb_buffer_barrier(cmd, destinationPayload);
    }
  }
  // Reached on both paths, so all four temporaries are returned whether or not the sort was
  // recorded.
  pool.release(globalHistogram);
  pool.release(passHistogram);
  pool.release(altPayload);
  pool.release(altKeys);
  // True only when the passes were recorded.
  return acquired;
}

}  // namespace qor
