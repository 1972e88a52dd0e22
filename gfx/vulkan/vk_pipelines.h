// Pipelines and what makes name binding work: shader reflection (SPIRV-Cross) into a map from binding name to
// binding key, the pipeline layout built from that map (one 64-byte push-constant range), and the descriptor
// rings that the binding operations write and the dispatch and draw commands bind.
//
// Rings: each pipeline keeps one ring of descriptor allocations per command buffer that has recorded it. A
// command buffer's ring restarts at entry 0 when that command buffer begins a new recording (its use count
// moved on); entries of another command buffer are never touched, so two command buffers recorded before
// either is submitted never overwrite each other's descriptor sets. Callers wait for a command buffer's
// submission before they begin it again (so its own entries may then be rewritten).
// Records are created, bound and recorded on one thread; only the device counters are shared. The pipeline
// objects of compute shaders and graphics pipelines are built on the device's pipeline builder threads (see
// vk_pipeline_builder.h): pipeline_handle waits for that build, so everything that uses the handle asks it.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "core/hash_map.h"
#include "core/str.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "gfx/pipeline_desc.h"
#include "gfx/vulkan/vk_pipeline_builder.h"

namespace qor {

class Allocator;

// Binding key: array << 24 | set << 16 | binding << 8 | EBindingType.
using BindingKey = uint32_t;
inline constexpr BindingKey kEmptyBindingKey = 0xFFFFFF06u;
// Descriptors of an array (bindless) binding.
inline constexpr uint32_t kBindlessArraySize = 512;
// Bytes of every pipeline's push-constant block.
inline constexpr uint32_t kPushConstantBytes = 64;

inline constexpr EBindingType binding_type(BindingKey key) { return static_cast<EBindingType>(key & 0xFF); }
inline constexpr uint32_t binding_number(BindingKey key) { return (key >> 8) & 0xFF; }
inline constexpr uint32_t binding_set(BindingKey key) { return (key >> 16) & 0xFF; }
inline constexpr bool binding_is_array(BindingKey key) { return (key >> 24) != 0; }

// Binding name to key; one map per pipeline collects the bindings of all its stages.
using BindingMap = HashMap<String, BindingKey>;

// One descriptor set of a layout: keys by binding number (empty slots kEmptyBindingKey) and the descriptors
// the set needs of each binding type.
struct SetBindings {
  explicit SetBindings(Allocator* allocator) : mAllocator(allocator), mKeys(allocator) {}
  Allocator* mAllocator;
  Vector<BindingKey> mKeys;
  uint32_t mDescriptorCounts[6] = {};
};

struct PipelineLayout {
  explicit PipelineLayout(Allocator* allocator) : mAllocator(allocator), mSetLayouts(allocator), mSets(allocator) {}
  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  Vector<VkDescriptorSetLayout> mSetLayouts;
  VkPipelineLayout mVkLayout = VK_NULL_HANDLE;
  Vector<SetBindings> mSets;
  VkShaderStageFlags mStages = 0;
};

// One ring entry: a pool sized for exactly one set per layout, and those sets.
// What one binding call wrote into an entry: set, binding and the descriptors from element 0.
struct WrittenBinding {
  uint32_t set = 0, binding = 0, count = 0;
};

struct DescriptorAllocation {
  explicit DescriptorAllocation(Allocator* allocator) : mAllocator(allocator), mSets(allocator), mWritten(allocator) {}
  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  VkDescriptorPool mPool = VK_NULL_HANDLE;
  Vector<VkDescriptorSet> mSets;
  Vector<WrittenBinding> mWritten;  // every binding written so far (the most elements per binding)
};

// The ring of one command buffer: its entries, the recording they were last used in and the entry the
// binding operations write and the next draw or dispatch binds.
struct DescriptorRing {
  explicit DescriptorRing(Allocator* allocator) : mEntries(allocator) {}
  const CommandBuffer* mCommandBuffer = nullptr;  // null: not claimed yet
  uint32_t mUseCount = 0;
  uint32_t mIndex = 0;
  bool mEntryBound = false;  // a recorded command has bound the entry at mIndex (it must not change now)
  Vector<DescriptorAllocation*> mEntries;
};

// The common tail of the three pipeline records.
struct PipelineState {
  explicit PipelineState(Allocator* allocator) : mBindings(allocator), mRings(allocator) {}
  BindingMap mBindings;
  PipelineLayout* mPipelineLayout = nullptr;
  VkPipeline mPipeline = VK_NULL_HANDLE;  // read through pipeline_handle while a build may be queued
  PipelineBuild mBuild;                   // the queued build of mPipeline, if any
  VkPipelineBindPoint mBindPoint = VK_PIPELINE_BIND_POINT_COMPUTE;
  Vector<DescriptorRing> mRings;
  bool mBuildsRefused = false;  // made while the test switch refused its shader's builds (vk_test_hooks.h)
};

struct ComputeShader {
  explicit ComputeShader(Allocator* allocator)
      : mAllocator(allocator), mEntryPoint(allocator), mDebugName(allocator), mState(allocator) {}
  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  VkShaderModule mModule = VK_NULL_HANDLE;
  String mEntryPoint, mDebugName;  // copies for the pipeline build (the library may reload its entries)
  PipelineState mState;
};

// The pipeline is built for one sample per pixel at creation (mState.mPipeline). Where the device makes the
// sample count dynamic state, draws set it and that pipeline serves every count; elsewhere a draw into a
// multisampled target uses a variant built for that count on first use (index ESampleCount; entry 0 unused).
struct GraphicsPipeline {
  explicit GraphicsPipeline(Allocator* allocator)
      : mAllocator(allocator), mVertexEntry(allocator), mFragmentEntry(allocator), mDebugName(allocator),
        mState(allocator) {}
  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  GraphicsPipelineDesc mDesc;
  VkShaderModule mVertexModule = VK_NULL_HANDLE;
  VkShaderModule mFragmentModule = VK_NULL_HANDLE;
  String mVertexEntry, mFragmentEntry, mDebugName;
  VkPipeline mSampleVariants[4] = {};
  PipelineState mState;
};

// The one render-pass object of the engine (the overlay draws through it): one colour attachment, loaded and
// stored, COLOR_ATTACHMENT_OPTIMAL before and after.
struct RenderPass {
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  VkRenderPass mRenderPass = VK_NULL_HANDLE;
};

namespace vk_backend {

// Null (after a report) when the render pass cannot be made.
RenderPass* create_render_pass(GraphicsDevice* device, VkFormat format, VkSampleCountFlagBits samples);
void destroy_render_pass(RenderPass* renderPass);

// Shader stages of every pipeline kind: a module of the entry's SPIR-V (VK_NULL_HANDLE after "Vulkan API:
// Failed to create shader module."), the boundary check of an entry (present, whole words of code, an entry
// point; an ERROR naming the operation otherwise), the module's destruction (nothing for a null one), and the
// stage description of a module for pipeline creation (the entry point's text must outlive the creation).
VkShaderModule create_module(GraphicsDevice* device, const ShaderEntry* entry);
bool usable_entry(const ShaderEntry* entry, const char* operation);
void destroy_module(GraphicsDevice* device, VkShaderModule module);
VkPipelineShaderStageCreateInfo shader_stage(VkShaderStageFlagBits stage, VkShaderModule module, const char* entryPoint);

// Adds (or replaces) the bindings of one stage's SPIR-V in the map. False, with nothing added, when
// SPIRV-Cross refuses the code.
bool reflect_shader(const Vector<uint8_t>& spirv, BindingMap& bindings);
BindingKey make_binding_key(uint32_t set, uint32_t binding, bool array, EBindingType type);

// Builds the set layouts (array bindings partially bound) and the pipeline layout. Null (after a report)
// when a Vulkan object cannot be made.
PipelineLayout* create_pipeline_layout(GraphicsDevice* device, const BindingMap& bindings, VkShaderStageFlags stages);
void destroy_pipeline_layout(PipelineLayout* layout);
DescriptorAllocation* create_descriptor_allocation(GraphicsDevice* device, const PipelineLayout* layout);
void destroy_descriptor_allocation(DescriptorAllocation* allocation);

// True when draws set the sample count as dynamic state; then one pipeline serves every count.
bool has_dynamic_sample_count(const GraphicsDevice* device);
// The pipeline for targets of the sample count: the pipeline itself where the count is dynamic state, else a
// variant built on first use. Null (after a report) when it cannot be made.
VkPipeline graphics_pipeline_for(GraphicsPipeline* pipeline, ESampleCount samples);

// The record's pipeline, once its queued build (if any) has finished; null when the build failed.
VkPipeline pipeline_handle(PipelineState& state);

// Prepares the pipeline's first ring (one entry) when its layout has descriptor sets.
bool init_descriptor_rings(GraphicsDevice* device, PipelineState& state);
void destroy_pipeline_state(GraphicsDevice* device, PipelineState& state);
// The command buffer's ring, made ready for a write: restarted for a new recording, and with an entry at
// its index (created when the index has reached the end). When a recorded command has already bound the
// current entry (a dispatch that did not advance), the ring first moves to the next entry and copies into it
// every descriptor written so far, so the earlier command keeps what it was recorded with and the next one
// sees the same bindings plus the new write. Null when the layout has no descriptor set or an entry cannot
// be made.
DescriptorRing* prepare_descriptor_ring(GraphicsDevice* device, PipelineState& state, const CommandBuffer* cmd);
// Notes a write of `count` descriptors from element 0 at (set, binding) into the entry.
void note_written(DescriptorAllocation* entry, uint32_t set, uint32_t binding, uint32_t count);
// Binds the descriptor sets of the command buffer's current entry. The index must name an existing entry
// (reported through the "i < mSize" check otherwise); false when nothing may be recorded.
bool bind_descriptor_sets(CommandBuffer* cmd, PipelineState& state);
// Moves the command buffer's ring to its next entry.
void advance_descriptor_ring(PipelineState& state, const CommandBuffer* cmd);

}  // namespace vk_backend
}  // namespace qor
