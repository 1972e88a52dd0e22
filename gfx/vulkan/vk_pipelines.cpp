// Shader reflection, pipeline layouts, descriptor rings and the compute and graphics pipelines. Reflection
// walks six SPIRV-Cross resource categories (uniform buffers, storage images, separate images, storage
// buffers, separate samplers, acceleration structures) and keys each name by set, binding, array flag and kind.
// Array bindings hold kBindlessArraySize descriptors and are partially bound. A pipeline whose layout has no
// descriptor set has no ring and binds no set. Creation releases whatever it made when a step fails and answers
// null after the report.
#include "gfx/vulkan/vk_pipelines.h"

#include <spirv_cross_c.h>

#include <cstring>
#include <mutex>

#include "core/allocator.h"
#include "core/log.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_test_hooks.h"

namespace qor::vk_backend {
namespace {

constexpr const char* kTag = "Vulkan API";
constexpr uint32_t kBindingTypeCount = 6;

// The test switch of refused builds: the shader name whose pipelines' builds are refused (empty: none).
std::mutex gRefusedBuildMutex;
// The buffer holds 127 characters plus the terminator, the limit that refuse_pipeline_builds
// checks. It is read and written only while gRefusedBuildMutex is held.
char gRefusedBuildName[128] = {};

// Whether the test switch refuses the builds of a record made now from the named shader.
bool builds_refused(const String& debugName) {
  std::lock_guard<std::mutex> lock(gRefusedBuildMutex);
  // The lock is needed because the test switch may be set on one thread while records are created
  // on another. An empty switch matches no name, so it refuses nothing.
  return gRefusedBuildName[0] != 0 && std::strcmp(gRefusedBuildName, debugName.c_str()) == 0;
}

// What the driver answers for a build of the record's pipeline: `create`'s result, unless the test switch
// refused the record's builds, which then fail as with a driver out of host memory.
template <typename Create>
VkResult create_unless_refused(const PipelineState& state, Create create) {
  // The lambda is called only when builds are not refused. A refused record therefore never
  // reaches the driver and reports through the same vk_check path as a real failure.
  return state.mBuildsRefused ? VK_ERROR_OUT_OF_HOST_MEMORY : create();
}

// The reflected categories in walking order, with the kind each gives.
struct Category {
  spvc_resource_type type;
  EBindingType kind;
};
// Each list from SPIRV-Cross is read in this order. Within one shader, a later category overwrites
// an earlier entry that has the same name.
constexpr Category kCategories[] = {
    {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, EBindingType::ConstantBuffer},
    {SPVC_RESOURCE_TYPE_STORAGE_IMAGE, EBindingType::RWTexture},
    {SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, EBindingType::Texture},
    {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, EBindingType::Buffer},
    {SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS, EBindingType::Sampler},
    {SPVC_RESOURCE_TYPE_ACCELERATION_STRUCTURE, EBindingType::AccelerationStructure},
};
// Characters before the binding name in a uniform block's name ("Block_GlobalCB" binds as "_GlobalCB").
constexpr uint32_t kConstantBufferPrefix = 5;

// This is installed as the SPIRV-Cross error callback so the library prints nothing.
// reflect_shader reports a failure itself with one logged line.
void quiet_spirv_cross(void*, const char*) {}

// This tests the RayTracing bit in the device's feature mask. create_descriptor_allocation uses it
// to leave acceleration-structure pool sizes out.
bool device_has_ray_tracing(const GraphicsDevice* device) {
  return (device->mFeatures & uint32_t(EDeviceFeatures::RayTracing)) != 0;
}

}  // namespace

// The entry is expected to have passed usable_entry, so its byte size is already a whole number of
// 32-bit words. On failure this logs through vk_check and answers VK_NULL_HANDLE, which the
// callers test.
VkShaderModule create_module(GraphicsDevice* device, const ShaderEntry* entry) {
  VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = entry->spirv.size() & ~3u;
  info.pCode = reinterpret_cast<const uint32_t*>(entry->spirv.mData);
  VkShaderModule module = VK_NULL_HANDLE;
  const VkResult r = vkCreateShaderModule(device->mLogicalDevice, &info, get_allocation_callbacks(), &module);
  if (!vk_check(r, "Vulkan API: Failed to create shader module.")) {
    return VK_NULL_HANDLE;
  }
  return module;
}

// A shader entry a pipeline can be made from: present, with whole words of code and an entry point.
bool usable_entry(const ShaderEntry* entry, const char* operation) {
  // Twenty bytes is the five-word SPIR-V header, so shorter code cannot even hold a header. A size
  // that is not a multiple of four cannot be read as the words that vkCreateShaderModule and
  // SPIRV-Cross expect.
  if (entry == nullptr || entry->spirv.size() < 20 || entry->spirv.size() % 4 != 0 || entry->entryPoint.empty()) {
    QOR_LOG_ERROR(kTag, "Vulkan API: %s needs a shader entry with SPIR-V code and an entry point.", operation);
    return false;
  }
  return true;
}

void destroy_module(GraphicsDevice* device, VkShaderModule module) {
  if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device->mLogicalDevice, module, get_allocation_callbacks());
}

// pName only points at entryPoint and does not copy it. The string must stay alive until the
// pipeline is created, which is why the records keep their own copies of the entry points.
VkPipelineShaderStageCreateInfo shader_stage(VkShaderStageFlagBits stage, VkShaderModule module, const char* entryPoint) {
  VkPipelineShaderStageCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  info.stage = stage;
  info.module = module;
  info.pName = entryPoint;
  return info;
}

// The key is laid out with the array flag at bit 24, the set in bits 16–23, the binding in bits
// 8–15 and the kind in bits 0–7, each field taking eight bits. For example, set 1, binding 3, an
// array, and a kind whose value is 2 give 0x01010302.
BindingKey make_binding_key(uint32_t set, uint32_t binding, bool array, EBindingType type) {
  return (array ? 1u : 0u) << 24 | (set & 255u) << 16 | (binding & 255u) << 8 | (uint32_t(type) & 255u);
}

bool reflect_shader(const Vector<uint8_t>& spirv, BindingMap& bindings) {
  spvc_context context = nullptr;
  // Every later SPIRV-Cross object comes from this context, so the single spvc_context_destroy
  // below frees them all on every path.
  if (spvc_context_create(&context) != SPVC_SUCCESS) return false;
  spvc_context_set_error_callback(context, &quiet_spirv_cross, nullptr);
  bool ok = false;
  spvc_parsed_ir ir = nullptr;
  spvc_compiler compiler = nullptr;
  spvc_resources resources = nullptr;
  const auto* words = reinterpret_cast<const SpvId*>(spirv.mData);
  // The word count is the byte size divided by four. With TAKE_OWNERSHIP the parsed IR moves into
  // the compiler, so the IR is not released separately. Any step that fails leaves ok false and
  // skips reflection entirely.
  if (spirv.size() >= 20 && spvc_context_parse_spirv(context, words, spirv.size() / 4, &ir) == SPVC_SUCCESS &&
      spvc_context_create_compiler(context, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler) ==
          SPVC_SUCCESS &&
      spvc_compiler_create_shader_resources(compiler, &resources) == SPVC_SUCCESS) {
    ok = true;
    for (const Category& category : kCategories) {
      // This ends the category walk after an inner loop has broken on a map that cannot grow.
      if (!ok) break;
      const spvc_reflected_resource* list = nullptr;
      size_t count = 0;
      // A category whose list cannot be fetched is skipped without failing the reflection.
      if (spvc_resources_get_resource_list_for_type(resources, category.type, &list, &count) != SPVC_SUCCESS) continue;
      for (size_t i = 0; i < count; ++i) {
        const char* name = list[i].name != nullptr ? list[i].name : "";
        if (category.kind == EBindingType::ConstantBuffer) {
          // A uniform buffer is named by its block type rather than its variable. The variable
          // name is kept only when the block type has no name.
          const char* block = spvc_compiler_get_name(compiler, list[i].base_type_id);
          if (block != nullptr && block[0] != '\0') name = block;
          // length counts at most kConstantBufferPrefix characters. A name of five characters or
          // fewer, such as "Block", stops before the prefix is passed and stays whole.
          uint32_t length = 0;
          while (name[length] != '\0' && length < kConstantBufferPrefix) ++length;
          if (length == kConstantBufferPrefix && name[length] != '\0') name += kConstantBufferPrefix;
        }
        const uint32_t set = spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationDescriptorSet);
        const uint32_t binding = spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationBinding);
        const spvc_type type = spvc_compiler_get_type_handle(compiler, list[i].type_id);
        // A binding counts as an array when its type has any array dimension. Such a binding later
        // gets kBindlessArraySize descriptors whatever size the shader declares.
        const bool array = type != nullptr && spvc_type_get_num_array_dimensions(type) > 0;
        // Bindings are keyed by name, so reflecting a second shader into the same map replaces the
        // key of a name already present.
        BindingKey* slot = bindings.try_find_or_insert(name);
        if (slot == nullptr) {  // a name the map cannot hold would be a binding the pipeline silently lacks
          QOR_LOG_ERROR(kTag, "Vulkan API: Out of memory for the binding names of a shader.");
          ok = false;
          break;
        }
        *slot = make_binding_key(set, binding, array, category.kind);
      }
    }
  }
  if (!ok) QOR_LOG_ERROR(kTag, "Vulkan API: The shader's SPIR-V could not be reflected.");
  // The context is destroyed on success and failure alike. This releases the IR, compiler and
  // resource lists made from it.
  spvc_context_destroy(context);
  return ok;
}

// The layout's bindings come only from the map, and every binding is visible to all of `stages`.
// On any failure, the partial layout is released through destroy_pipeline_layout and the answer is
// null.
PipelineLayout* create_pipeline_layout(GraphicsDevice* device, const BindingMap& bindings, VkShaderStageFlags stages) {
  Allocator* allocator = get_graphics_allocator();
  PipelineLayout* layout = new_object<PipelineLayout>(allocator, allocator);
  if (!check_record(layout, "pipeline layout")) return nullptr;
  layout->mDevice = device;
  layout->mStages = stages;
  // Binding tables: grow the sets and their key vectors first, then store keys and count descriptors. A table
  // that cannot grow refuses the layout (the loops end either way).
  bool grown = true;
  // The sets grow up to the highest set index and each set's keys up to its highest binding. For
  // example, bindings only in set 2 still create empty sets 0 and 1, whose slots hold
  // kEmptyBindingKey, so set indices match the shader's.
  for (const auto& entry : bindings) {
    const uint32_t set = binding_set(entry.value), binding = binding_number(entry.value);
    while (grown && layout->mSets.size() <= set) grown = layout->mSets.push_back(SetBindings(allocator));
    if (!grown) break;
    Vector<BindingKey>& keys = layout->mSets[set].mKeys;
    while (grown && keys.size() <= binding) grown = keys.push_back(kEmptyBindingKey);
    if (!grown) break;
  }
  if (!grown) {
    QOR_LOG_ERROR(kTag, "Vulkan API: Out of memory for the binding tables of a pipeline layout.");
    destroy_pipeline_layout(layout);
    return nullptr;
  }
  // The second pass cannot fail, because the first pass made every set and binding index it
  // touches exist.
  for (const auto& entry : bindings) {
    SetBindings& set = layout->mSets[binding_set(entry.value)];
    set.mKeys[binding_number(entry.value)] = entry.value;
    const uint32_t type = uint32_t(binding_type(entry.value));
    // The per-kind counts size each ring entry's descriptor pool. For example, one array texture
    // and one constant buffer in a set add kBindlessArraySize to the Texture count and 1 to the
    // ConstantBuffer count. Kinds outside the six counted ones add nothing.
    if (type < kBindingTypeCount) set.mDescriptorCounts[type] += binding_is_array(entry.value) ? kBindlessArraySize : 1;
  }

  bool ok = true;
  // Every set in mSets gets a Vulkan set layout, including empty ones with zero bindings. This
  // keeps mSetLayouts indexed by set number for vkCmdBindDescriptorSets starting at set 0.
  for (uint32_t s = 0; s < layout->mSets.size(); ++s) {
    const Vector<BindingKey>& keys = layout->mSets[s].mKeys;
    // 256 entries cover every binding the key can hold, since binding numbers are kept in eight
    // bits. Empty slots are skipped, so item numbers can differ from binding numbers.
    VkDescriptorSetLayoutBinding items[256];
    VkDescriptorBindingFlags flags[256];
    uint32_t count = 0;
    bool anyArray = false;
    for (uint32_t b = 0; b < keys.size() && count < 256; ++b) {
      const BindingKey key = keys[b];
      if (key == kEmptyBindingKey) continue;
      const bool array = binding_is_array(key);
      items[count] = {};
      items[count].binding = b;
      items[count].descriptorType = to_vk_descriptor_type(binding_type(key));
      items[count].descriptorCount = array ? kBindlessArraySize : 1;
      items[count].stageFlags = stages;
      // Bindless arrays are partially bound: a shader may leave elements it never reads unwritten.
      flags[count] = array ? VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT : 0;
      anyArray = anyArray || array;
      ++count;
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo flagInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    flagInfo.bindingCount = count;
    flagInfo.pBindingFlags = flags;
    VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // The binding-flags structure is chained only when some binding is an array. A set without
    // arrays is created without it.
    info.pNext = anyArray ? &flagInfo : nullptr;
    info.bindingCount = count;
    info.pBindings = items;
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    const VkResult r = vkCreateDescriptorSetLayout(device->mLogicalDevice, &info, get_allocation_callbacks(), &setLayout);
    if (!vk_check(r, "Vulkan API: Failed to create the descriptor layout.")) {
      ok = false;
      break;
    }
    // A set layout that cannot be recorded is destroyed here, because destroy_pipeline_layout
    // frees only the set layouts held in mSetLayouts.
    if (!layout->mSetLayouts.push_back(setLayout)) {
      vkDestroyDescriptorSetLayout(device->mLogicalDevice, setLayout, get_allocation_callbacks());
      QOR_LOG_ERROR(kTag, "Vulkan API: Out of memory for the descriptor layouts of a pipeline layout.");
      ok = false;
      break;
    }
  }
  if (ok) {
    // Every pipeline layout has one push-constant range of kPushConstantBytes at offset 0, visible
    // to the same stages as the bindings.
    VkPushConstantRange range = {stages, 0, kPushConstantBytes};
    VkPipelineLayoutCreateInfo info = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    info.setLayoutCount = layout->mSetLayouts.size();
    info.pSetLayouts = layout->mSetLayouts.data();
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    const VkResult r = vkCreatePipelineLayout(device->mLogicalDevice, &info, get_allocation_callbacks(), &layout->mVkLayout);
    ok = vk_check(r, "Vulkan API: Failed to create the pipeline layout.");
    // The handle is cleared on failure so that destroy_pipeline_layout does not destroy a handle
    // the driver never made.
    if (!ok) layout->mVkLayout = VK_NULL_HANDLE;
  }
  if (!ok) {
    destroy_pipeline_layout(layout);
    return nullptr;
  }
  return layout;
}

// The Vulkan pipeline layout is destroyed before the set layouts it was created from. The record
// is then returned to the allocator it was made with. mDevice must already be set, which
// create_pipeline_layout does before any failure path.
void destroy_pipeline_layout(PipelineLayout* layout) {
  if (layout == nullptr) return;
  const VkDevice device = layout->mDevice->mLogicalDevice;
  if (layout->mVkLayout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout->mVkLayout, get_allocation_callbacks());
  for (VkDescriptorSetLayout setLayout : layout->mSetLayouts)
    vkDestroyDescriptorSetLayout(device, setLayout, get_allocation_callbacks());
  delete_object(layout->mAllocator, layout);
}

// Each ring entry owns a descriptor pool sized for exactly one instance of every set in the
// layout, plus those sets allocated from it. The answer is null after a logged failure, with
// everything made so far released.
DescriptorAllocation* create_descriptor_allocation(GraphicsDevice* device, const PipelineLayout* layout) {
  Allocator* allocator = get_graphics_allocator();
  DescriptorAllocation* allocation = new_object<DescriptorAllocation>(allocator, allocator);
  if (!check_record(allocation, "descriptor ring entry")) return nullptr;
  allocation->mDevice = device;
  const uint32_t setCount = layout->mSetLayouts.size();
  VkDescriptorPoolSize sizes[kBindingTypeCount];
  uint32_t sizeCount = 0;
  // The pool sizes sum the descriptor counts of one kind over all sets. For example, two sets
  // holding one and three constant buffers give a ConstantBuffer size of 4.
  for (uint32_t type = 0; type < kBindingTypeCount; ++type) {
    // Acceleration-structure descriptors exist only on devices with the ray-tracing group.
    if (EBindingType(type) == EBindingType::AccelerationStructure && !device_has_ray_tracing(device)) continue;
    uint32_t count = 0;
    for (const SetBindings& set : layout->mSets) count += set.mDescriptorCounts[type];
    // Vulkan requires each pool size to be above zero, so a kind that no set uses still gets one
    // descriptor.
    sizes[sizeCount++] = {to_vk_descriptor_type(EBindingType(type)), count > 0 ? count : 1};
  }
  VkDescriptorPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // The free flag allows destroy_descriptor_allocation to return the sets with
  // vkFreeDescriptorSets before destroying the pool.
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = setCount;
  poolInfo.poolSizeCount = sizeCount;
  poolInfo.pPoolSizes = sizes;
  VkResult r = vkCreateDescriptorPool(device->mLogicalDevice, &poolInfo, get_allocation_callbacks(), &allocation->mPool);
  // The pool handle is cleared so that destruction does not touch a pool the driver never made.
  if (!vk_check(r, "Failed to create descriptor pool!")) {
    allocation->mPool = VK_NULL_HANDLE;
    destroy_descriptor_allocation(allocation);
    return nullptr;
  }
  // mSets is sized before allocation so the driver can write one handle per set layout directly
  // into it.
  if (!allocation->mSets.resize(setCount)) {
    QOR_LOG_ERROR(kTag, "Vulkan API: Out of memory for the descriptor sets of a ring entry.");
    destroy_descriptor_allocation(allocation);
    return nullptr;
  }
  VkDescriptorSetAllocateInfo setInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  setInfo.descriptorPool = allocation->mPool;
  setInfo.descriptorSetCount = setCount;
  setInfo.pSetLayouts = layout->mSetLayouts.mData;
  r = vkAllocateDescriptorSets(device->mLogicalDevice, &setInfo, allocation->mSets.data());
  if (!vk_check(r, "Failed to allocate descriptor set!")) {
    // The vector is cleared so that destroy_descriptor_allocation does not free sets that were
    // never allocated.
    allocation->mSets.clear();
    destroy_descriptor_allocation(allocation);
    return nullptr;
  }
  return allocation;
}

void destroy_descriptor_allocation(DescriptorAllocation* allocation) {
  if (allocation == nullptr) return;
  const VkDevice device = allocation->mDevice->mLogicalDevice;
  // The sets are freed only when some exist, which the failure paths of creation ensure by
  // clearing mSets.
  if (allocation->mSets.size() > 0)
    vkFreeDescriptorSets(device, allocation->mPool, allocation->mSets.size(), allocation->mSets.data());
  if (allocation->mPool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, allocation->mPool, get_allocation_callbacks());
  delete_object(allocation->mAllocator, allocation);
}

// This prepares one ring holding one ready entry, so the first binding call has an entry to bind.
// A layout without sets answers true with no ring, and ring_of then answers null for it.
bool init_descriptor_rings(GraphicsDevice* device, PipelineState& state) {
  if (state.mPipelineLayout->mSetLayouts.size() == 0) return true;  // nothing to bind, no ring
  DescriptorAllocation* first = create_descriptor_allocation(device, state.mPipelineLayout);
  if (first == nullptr) return false;
  DescriptorRing ring(get_graphics_allocator());
  // The entry is released on each failed push, because ownership passes to the ring only when it
  // is stored.
  if (!ring.mEntries.push_back(first)) {
    destroy_descriptor_allocation(first);
    return false;
  }
  if (state.mRings.push_back(static_cast<DescriptorRing&&>(ring))) return true;
  destroy_descriptor_allocation(first);
  return false;
}

// This blocks until the builder thread has written mPipeline. The handle is null when the build
// failed.
VkPipeline pipeline_handle(PipelineState& state) {
  wait_for_build(state.mBuild);
  return state.mPipeline;
}

void destroy_pipeline_state(GraphicsDevice* device, PipelineState& state) {
  wait_for_build(state.mBuild);  // the build reads the layout and writes the handle
  // Every ring entry is destroyed before the layout, since the entries' pools and sets were made
  // from its set layouts.
  for (DescriptorRing& ring : state.mRings)
    for (DescriptorAllocation* entry : ring.mEntries) destroy_descriptor_allocation(entry);
  state.mRings.free();
  state.mBindings.destroy();
  destroy_pipeline_layout(state.mPipelineLayout);
  state.mPipelineLayout = nullptr;
  if (state.mPipeline != VK_NULL_HANDLE) vkDestroyPipeline(device->mLogicalDevice, state.mPipeline, get_allocation_callbacks());
  state.mPipeline = VK_NULL_HANDLE;
}

namespace {

// The command buffer's ring, claiming the unclaimed first ring or adding one. Null when the layout has no set.
DescriptorRing* ring_of(PipelineState& state, const CommandBuffer* cmd) {
  // A layout without sets, or no layout at all, gets no ring. The callers treat this as nothing to
  // bind.
  if (state.mPipelineLayout == nullptr || state.mPipelineLayout->mSetLayouts.size() == 0) return nullptr;
  DescriptorRing* unclaimed = nullptr;
  // Each command buffer keeps its own ring. The first ring with no command buffer is remembered in
  // case this command buffer has none yet.
  for (DescriptorRing& ring : state.mRings) {
    if (ring.mCommandBuffer == cmd) return &ring;
    if (ring.mCommandBuffer == nullptr && unclaimed == nullptr) unclaimed = &ring;
  }
  // A ring added here starts with no entries. prepare_descriptor_ring fills it because its index
  // then equals its entry count.
  if (unclaimed == nullptr) {
    if (!state.mRings.push_back(DescriptorRing(get_graphics_allocator()))) return nullptr;
    unclaimed = &state.mRings.back();
  }
  // Taking the command buffer's current use count means the use-count checks in the callers treat
  // this as the same recording and do not reset it again.
  unclaimed->mCommandBuffer = cmd;
  unclaimed->mUseCount = cmd->mUseCount;
  unclaimed->mIndex = 0;
  return unclaimed;
}

}  // namespace

// The ring entry at mIndex must be the one later descriptor writes go to. If the current entry was
// already bound into a command, the ring moves to the next entry and carries over what had been
// written. The answer is null when no ring applies or an entry cannot be made.
DescriptorRing* prepare_descriptor_ring(GraphicsDevice* device, PipelineState& state, const CommandBuffer* cmd) {
  DescriptorRing* ring = ring_of(state, cmd);
  if (ring == nullptr) return nullptr;
  // Each ring remembers the use count of the recording it serves. A different count on the command
  // buffer means a new recording.
  if (ring->mUseCount != cmd->mUseCount) {
    // A new recording of this command buffer: its earlier submissions are finished, so its entries are free.
    ring->mUseCount = cmd->mUseCount;
    ring->mIndex = 0;
    ring->mEntryBound = false;
  }
  const DescriptorAllocation* bound = nullptr;
  // The example: entry 0 bound for a draw gives bound = entry 0 and mIndex 1. Entry 1 then
  // receives copies of entry 0's written bindings below, so the next draw sees the same
  // descriptors except for those it rewrites.
  if (ring->mEntryBound) {
    // The entry is part of a recorded command: writes go to a copy of it in the next entry.
    bound = ring->mIndex < ring->mEntries.size() ? ring->mEntries[ring->mIndex] : nullptr;
    ++ring->mIndex;
    ring->mEntryBound = false;
  }
  // Entries are created only when the ring runs past its end, and later recordings reuse them from
  // index 0.
  if (ring->mIndex == ring->mEntries.size()) {
    DescriptorAllocation* entry = create_descriptor_allocation(device, state.mPipelineLayout);
    if (entry == nullptr) return nullptr;
    if (!ring->mEntries.push_back(entry)) {
      destroy_descriptor_allocation(entry);
      return nullptr;
    }
  }
  // Each written binding is copied one update at a time, and recorded as written in the new entry.
  // This lets the next advance carry it along again.
  if (bound != nullptr) {
    DescriptorAllocation* next = ring->mEntries[ring->mIndex];
    for (const WrittenBinding& w : bound->mWritten) {
      VkCopyDescriptorSet copy = {VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET};
      copy.srcSet = bound->mSets[w.set];
      copy.srcBinding = w.binding;
      copy.dstSet = next->mSets[w.set];
      copy.dstBinding = w.binding;
      copy.descriptorCount = w.count;
      vkUpdateDescriptorSets(device->mLogicalDevice, 0, nullptr, 1, &copy);
      note_written(next, w.set, w.binding, w.count);
    }
  }
  return ring;
}

// Entries record which bindings hold written descriptors, one record per set and binding pair. A
// repeat write keeps the larger count, so writing binding 2 with count 3 and then with count 1
// leaves 3 to copy.
void note_written(DescriptorAllocation* entry, uint32_t set, uint32_t binding, uint32_t count) {
  for (WrittenBinding& w : entry->mWritten) {
    if (w.set == set && w.binding == binding) {
      if (count > w.count) w.count = count;
      return;
    }
  }
  // A binding that cannot be recorded is still written in this entry, but prepare_descriptor_ring
  // will not copy it forward.
  if (!entry->mWritten.push_back(WrittenBinding{set, binding, count}))
    QOR_LOG_ERROR(kTag, "Vulkan API: Out of memory for the written bindings of a ring entry; set %u binding %u is "
                  "not carried into the next entry.", set, binding);
}

// This binds every set of the ring's current entry, starting at set 0. It then marks the entry
// bound so that the next prepare_descriptor_ring writes into a fresh entry. The answer is false
// only when the ring has no entry at its index.
bool bind_descriptor_sets(CommandBuffer* cmd, PipelineState& state) {
  DescriptorRing* ring = ring_of(state, cmd);
  if (ring == nullptr) return true;  // no descriptor set to bind
  if (ring->mUseCount != cmd->mUseCount) {
    // Recorded again without a binding call: the first entry keeps what the earlier recording wrote.
    ring->mUseCount = cmd->mUseCount;
    ring->mIndex = 0;
    ring->mEntryBound = false;
  }
  // The index must point at an existing entry. prepare_descriptor_ring guarantees this by creating
  // the entry when the index reaches the end.
  if (!QOR_ASSERT(ring->mIndex < ring->mEntries.size())) return false;
  const DescriptorAllocation* entry = ring->mEntries[ring->mIndex];
  vkCmdBindDescriptorSets(cmd->mCommandBuffer, state.mBindPoint, state.mPipelineLayout->mVkLayout, 0, entry->mSets.size(),
                          entry->mSets.mData, 0, nullptr);
  // The flag is what makes the next prepare_descriptor_ring move on and copy, rather than write
  // into descriptors already recorded.
  ring->mEntryBound = true;
  return true;
}

// This moves the command buffer's ring past its current entry without copying anything, so the
// next prepare_descriptor_ring starts from the next entry as it stands. A command buffer without a
// ring is ignored.
void advance_descriptor_ring(PipelineState& state, const CommandBuffer* cmd) {
  for (DescriptorRing& ring : state.mRings) {
    if (ring.mCommandBuffer == cmd) {
      ++ring.mIndex;
      ring.mEntryBound = false;
      return;
    }
  }
}

// ---- Compute shaders ----

void destroy_compute_shader(ComputeShader* shader) {
  // The pipeline state is destroyed first because it waits for the build, which reads the module.
  // The module is destroyed only after that.
  if (shader == nullptr) return;
  GraphicsDevice* device = shader->mDevice;
  destroy_pipeline_state(device, shader->mState);
  destroy_module(device, shader->mModule);
  // This balances the fetch_add made in create_compute_shader, which runs before any step that can
  // fail.
  device->mLiveComputeShaders.fetch_sub(1);
  delete_object(shader->mAllocator, shader);
}

namespace {

// The build of a compute shader's pipeline (on a builder thread): module, entry point and layout of the record.
VkPipeline build_compute_pipeline(void* owner) {
  // The record stays alive during the build, because its destruction waits for the build before
  // releasing the module and layout it reads here.
  const ComputeShader* shader = static_cast<const ComputeShader*>(owner);
  GraphicsDevice* device = shader->mDevice;
  VkComputePipelineCreateInfo info = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = shader_stage(VK_SHADER_STAGE_COMPUTE_BIT, shader->mModule, shader->mEntryPoint.c_str());
  info.layout = shader->mState.mPipelineLayout->mVkLayout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The result is returned to the builder, which stores it through the build's target into
  // mState.mPipeline. A failed build therefore leaves a null handle that pipeline_handle answers.
  const VkResult r = create_unless_refused(shader->mState, [&] {
    return vkCreateComputePipelines(device->mLogicalDevice, VK_NULL_HANDLE, 1, &info, get_allocation_callbacks(), &pipeline);
  });
  if (!vk_check(r, "Vulkan API: Failed to create the compute pipeline.")) return VK_NULL_HANDLE;
  set_object_debug_name(device, uint64_t(pipeline), VK_OBJECT_TYPE_PIPELINE, shader->mDebugName.c_str());
  return pipeline;
}

// Queues the record's pipeline build on the device's builder.
void queue_build(GraphicsDevice* device, PipelineState& state, VkPipeline (*build)(void*), void* owner) {
  // All three fields are set before submit, because the builder thread may start at once. target
  // is the record's own handle, so the builder can write the result directly.
  state.mBuild.build = build;
  state.mBuild.owner = owner;
  state.mBuild.target = &state.mPipeline;
  device->mPipelineBuilder.submit(&state.mBuild);
}

}  // namespace

// The steps run in order: reflection, layout, module, names and rings. Each step runs only when
// the previous one succeeded, and any failure releases the record through destroy_compute_shader,
// whose helpers skip null handles.
ComputeShader* create_compute_shader(GraphicsDevice* device, const ShaderEntry* entry) {
  if (device == nullptr || !usable_entry(entry, "create_compute_shader")) return nullptr;
  Allocator* allocator = get_graphics_allocator();
  ComputeShader* shader = new_object<ComputeShader>(allocator, allocator);
  if (!check_record(shader, "compute shader")) return nullptr;
  shader->mDevice = device;
  shader->mState.mBindPoint = VK_PIPELINE_BIND_POINT_COMPUTE;
  device->mLiveComputeShaders.fetch_add(1);  // counted from here so destroy_compute_shader balances it
  // The bindings are reflected into the record's own map. A failed reflection leaves ok false, so
  // the layout and module are never made.
  bool ok = reflect_shader(entry->spirv, shader->mState.mBindings);
  shader->mState.mPipelineLayout = ok ? create_pipeline_layout(device, shader->mState.mBindings, VK_SHADER_STAGE_COMPUTE_BIT) : nullptr;
  // The module is made only once a layout exists, so the failure path has less to release.
  shader->mModule = shader->mState.mPipelineLayout != nullptr ? create_module(device, entry) : VK_NULL_HANDLE;
  // The entry point and debug name are copied into the record, because the build on another thread
  // reads them after the caller's entry may be gone.
  ok = shader->mModule != VK_NULL_HANDLE && shader->mEntryPoint.assign(entry->entryPoint.c_str()) &&
       shader->mDebugName.assign(entry->debugName.c_str()) && init_descriptor_rings(device, shader->mState);
  if (!ok) {
    vk_backend::destroy_compute_shader(shader);
    return nullptr;
  }
  // The pipeline is compiled on a builder thread; its first use waits for it.
  shader->mState.mBuildsRefused = builds_refused(shader->mDebugName);
  // The refused flag is read by the build, so it is set before the build is submitted. The test
  // switch is consulted only once, here at creation.
  queue_build(device, shader->mState, &build_compute_pipeline, shader);
  return shader;
}

// ---- Graphics pipelines ----

void destroy_graphics_pipeline(GraphicsPipeline* pipeline) {
  // The pipeline record is released only after its build has finished.
  if (pipeline == nullptr) return;
  GraphicsDevice* device = pipeline->mDevice;
  wait_for_build(pipeline->mState.mBuild);  // the build reads the modules
  destroy_module(device, pipeline->mVertexModule);
  destroy_module(device, pipeline->mFragmentModule);
  // The sample-count variants are destroyed here. The one-sample pipeline itself belongs to mState
  // and is destroyed by destroy_pipeline_state.
  for (VkPipeline variant : pipeline->mSampleVariants)
    if (variant != VK_NULL_HANDLE) vkDestroyPipeline(device->mLogicalDevice, variant, get_allocation_callbacks());
  destroy_pipeline_state(device, pipeline->mState);
  device->mLiveGraphicsPipelines.fetch_sub(1);
  delete_object(pipeline->mAllocator, pipeline);
}

namespace {

// One Vulkan pipeline of the record's description, shader modules and layout, for the sample count.
VkPipeline build_graphics_pipeline(GraphicsPipeline* pipeline, VkSampleCountFlagBits samples) {
  // This builds synchronously on the calling thread, which is the builder for the first pipeline
  // and the drawing thread for sample variants. The answer is null after a logged failure.
  GraphicsDevice* device = pipeline->mDevice;
  const GraphicsPipelineDesc* desc = &pipeline->mDesc;
  const VkPipelineShaderStageCreateInfo shaderStages[2] = {
      shader_stage(VK_SHADER_STAGE_VERTEX_BIT, pipeline->mVertexModule, pipeline->mVertexEntry.c_str()),
      shader_stage(VK_SHADER_STAGE_FRAGMENT_BIT, pipeline->mFragmentModule, pipeline->mFragmentEntry.c_str())};

  VkPipelineVertexInputStateCreateInfo vertexInput = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  // Any description topology other than a triangle list gives a line list. The draws may still
  // change the topology dynamically.
  assembly.topology = desc->topology == kTopologyTriangleList ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST : VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
  VkPipelineViewportStateCreateInfo viewport = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo raster = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // Only back-face culling or none is chosen, and front faces wind counter-clockwise.
  raster.cullMode = desc->cullMode == kCullModeBack ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = samples;
  VkPipelineDepthStencilStateCreateInfo depthStencil = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  // With depth testing off, the depth-stencil state keeps its zero values, so depth testing and
  // writing stay disabled.
  if (desc->depthTest) {
    depthStencil.depthTestEnable = VK_TRUE;
    depthStencil.depthWriteEnable = desc->depthWrite ? VK_TRUE : VK_FALSE;
    depthStencil.depthCompareOp = to_vk_depth_compare_op(desc->depthCompare);
  }
  // Stencil operations are set on the front face only, with fail and depth-fail keeping the stored
  // value.
  if (desc->stencilTest) {
    depthStencil.stencilTestEnable = VK_TRUE;
    depthStencil.front.failOp = VK_STENCIL_OP_KEEP;
    depthStencil.front.passOp = to_vk_stencil_op(desc->stencilPassOp);
    depthStencil.front.depthFailOp = VK_STENCIL_OP_KEEP;
    depthStencil.front.compareOp = to_vk_stencil_compare_op(desc->stencilCompare);
    depthStencil.front.compareMask = desc->stencilCompareMask;
    depthStencil.front.writeMask = desc->stencilWriteMask;
    depthStencil.front.reference = desc->stencilReference;
  }
  // Every colour target shares the description's one blend setup.
  VkPipelineColorBlendAttachmentState attachments[kMaxColorTargets] = {};
  for (uint32_t i = 0; i < desc->colorTargetCount; ++i) {
    VkPipelineColorBlendAttachmentState& a = attachments[i];
    a.blendEnable = desc->blendEnable ? VK_TRUE : VK_FALSE;
    a.srcColorBlendFactor = to_vk_blend_factor(desc->srcColorFactor);
    a.dstColorBlendFactor = to_vk_blend_factor(desc->dstColorFactor);
    a.colorBlendOp = to_vk_blend_op(desc->colorBlendOp);
    a.srcAlphaBlendFactor = to_vk_blend_factor(desc->srcAlphaFactor);
    a.dstAlphaBlendFactor = to_vk_blend_factor(desc->dstAlphaFactor);
    a.alphaBlendOp = to_vk_blend_op(desc->alphaBlendOp);
    // 15 sets the red, green, blue and alpha write bits of the Vulkan colour component flags
    // together.
    a.colorWriteMask = 15;
  }
  VkPipelineColorBlendStateCreateInfo blend = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = desc->colorTargetCount;
  blend.pAttachments = attachments;
  // The draws set topology, polygon mode and the sample count of their targets (the last two where the device
  // has them). Without a dynamic sample count each count gets its own variant of the pipeline at first use.
  VkDynamicState dynamicStates[5] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_PRIMITIVE_TOPOLOGY};
  // The array has room for the three fixed states plus the two optional ones.
  uint32_t dynamicCount = 3;
  if (device->mDynamicState3.vkCmdSetPolygonModeEXT != nullptr) dynamicStates[dynamicCount++] = VK_DYNAMIC_STATE_POLYGON_MODE_EXT;
  // When the sample count is dynamic, Vulkan ignores rasterizationSamples above, and one pipeline
  // serves every count.
  if (has_dynamic_sample_count(device)) dynamicStates[dynamicCount++] = VK_DYNAMIC_STATE_RASTERIZATION_SAMPLES_EXT;
  VkPipelineDynamicStateCreateInfo dynamic = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = dynamicCount;
  dynamic.pDynamicStates = dynamicStates;

  // Formats are given through dynamic rendering rather than a render pass, one per colour target.
  VkFormat colorFormats[kMaxColorTargets] = {};
  for (uint32_t i = 0; i < desc->colorTargetCount; ++i) colorFormats[i] = to_vk_format(desc->colorFormats[i]);
  const VkFormat depthFormat = to_vk_format(desc->depthFormat);
  VkPipelineRenderingCreateInfo rendering = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = desc->colorTargetCount;
  rendering.pColorAttachmentFormats = colorFormats;
  // A depth format is set only when depth testing is on and the format has a depth aspect.
  // Otherwise it stays undefined.
  rendering.depthAttachmentFormat = desc->depthTest && is_depth_format(depthFormat) ? depthFormat : VK_FORMAT_UNDEFINED;
  // A stencil attachment format only for a format that has stencil.
  rendering.stencilAttachmentFormat =
      desc->stencilTest && has_stencil_format(depthFormat) ? depthFormat : VK_FORMAT_UNDEFINED;

  VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  // The rendering info is chained on pNext, which is how a pipeline built for dynamic rendering
  // receives its attachment formats.
  info.pNext = &rendering;
  info.stageCount = 2;
  info.pStages = shaderStages;
  info.pVertexInputState = &vertexInput;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depthStencil;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = pipeline->mState.mPipelineLayout->mVkLayout;
  VkPipeline result = VK_NULL_HANDLE;
  // The test switch is honoured for sample variants too, since they are built through this same
  // function.
  const VkResult r = create_unless_refused(pipeline->mState, [&] {
    return vkCreateGraphicsPipelines(device->mLogicalDevice, VK_NULL_HANDLE, 1, &info, get_allocation_callbacks(), &result);
  });
  if (!vk_check(r, "Vulkan API: Failed to create the graphics pipeline.")) {
    return VK_NULL_HANDLE;
  }
  return result;
}

// The build of a graphics pipeline's one-sample pipeline (on a builder thread).
VkPipeline build_first_graphics_pipeline(void* owner) {
  // Only this one-sample pipeline gets the debug name. Variants made in graphics_pipeline_for are
  // unnamed.
  GraphicsPipeline* pipeline = static_cast<GraphicsPipeline*>(owner);
  const VkPipeline result = build_graphics_pipeline(pipeline, VK_SAMPLE_COUNT_1_BIT);
  if (result != VK_NULL_HANDLE)
    set_object_debug_name(pipeline->mDevice, uint64_t(result), VK_OBJECT_TYPE_PIPELINE, pipeline->mDebugName.c_str());
  return result;
}

}  // namespace

GraphicsPipeline* create_graphics_pipeline(GraphicsDevice* device, const GraphicsPipelineDesc* desc,
                                           const ShaderEntry* vertexShader, const ShaderEntry* fragmentShader) {
  // The arguments are checked before anything is allocated, so these failures leave nothing to
  // release.
  if (device == nullptr || desc == nullptr || !usable_entry(vertexShader, "create_graphics_pipeline") ||
      !usable_entry(fragmentShader, "create_graphics_pipeline"))
    return nullptr;
  // The colour-target count is limited because the build's blend and format arrays hold
  // kMaxColorTargets entries.
  if (desc->colorTargetCount > kMaxColorTargets) {
    QOR_LOG_ERROR(kTag, "Vulkan API: A graphics pipeline has at most %u colour targets, not %u.", kMaxColorTargets,
                  desc->colorTargetCount);
    return nullptr;
  }
  Allocator* allocator = get_graphics_allocator();
  GraphicsPipeline* pipeline = new_object<GraphicsPipeline>(allocator, allocator);
  if (!check_record(pipeline, "graphics pipeline")) return nullptr;
  pipeline->mDevice = device;
  // The description is copied, because the build on the builder thread reads it after the caller's
  // description may be gone.
  pipeline->mDesc = *desc;
  pipeline->mState.mBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  device->mLiveGraphicsPipelines.fetch_add(1);
  const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // Both stages reflect into one map. A name used by both stages keeps the fragment shader's key,
  // and each binding is visible to both stages.
  bool ok = reflect_shader(vertexShader->spirv, pipeline->mState.mBindings) &&
            reflect_shader(fragmentShader->spirv, pipeline->mState.mBindings);
  // Each step after reflection runs only when the steps before it succeeded. The fetch_add above
  // lets destroy_graphics_pipeline balance the count on every failure path.
  pipeline->mState.mPipelineLayout = ok ? create_pipeline_layout(device, pipeline->mState.mBindings, stages) : nullptr;
  if (pipeline->mState.mPipelineLayout != nullptr) {
    pipeline->mVertexModule = create_module(device, vertexShader);
    pipeline->mFragmentModule = create_module(device, fragmentShader);
  }
  // The record keeps its own copies of the entry points, because the builder thread and later
  // sample variants read them. The debug name comes from the vertex shader.
  ok = pipeline->mVertexModule != VK_NULL_HANDLE && pipeline->mFragmentModule != VK_NULL_HANDLE &&
       pipeline->mVertexEntry.assign(vertexShader->entryPoint.c_str()) &&
       pipeline->mFragmentEntry.assign(fragmentShader->entryPoint.c_str()) &&
       pipeline->mDebugName.assign(vertexShader->debugName.c_str()) && init_descriptor_rings(device, pipeline->mState);
  if (!ok) {
    vk_backend::destroy_graphics_pipeline(pipeline);
    return nullptr;
  }
  // The one-sample pipeline is compiled on a builder thread; its first use waits for it.
  pipeline->mState.mBuildsRefused = builds_refused(pipeline->mDebugName);
  // mBuildsRefused is set before the build is submitted, because the build reads it on the builder
  // thread.
  queue_build(device, pipeline->mState, &build_first_graphics_pipeline, pipeline);
  return pipeline;
}

// This is a test switch that refuses the pipeline builds of records whose debug name matches. It
// is read at each record's creation, so already-created records keep their earlier setting.
void testing::refuse_pipeline_builds(const char* shaderName) {
  std::lock_guard<std::mutex> lock(gRefusedBuildMutex);
  // The switch is cleared first, so a null name turns it off, and so does a name too long for the
  // buffer.
  gRefusedBuildName[0] = 0;
  if (shaderName == nullptr) return;
  // At most 127 characters fit with the terminator. The check uses strlen because strcpy below has
  // no length limit.
  if (!QOR_ASSERT_MSG(std::strlen(shaderName) < sizeof(gRefusedBuildName), "Vulkan API: The shader name is too long."))
    return;
  std::strcpy(gRefusedBuildName, shaderName);
}

bool has_dynamic_sample_count(const GraphicsDevice* device) {
  // The dynamic sample count needs both the device's flag and the loaded extension function. If
  // either is missing, one pipeline per sample count is built instead.
  return device->mDynamicSampleCount && device->mDynamicState3.vkCmdSetRasterizationSamplesEXT != nullptr;
}

// The answer is the pipeline to bind for a draw at this sample count. Index 0, indices from 4 up,
// and devices with a dynamic sample count take the one-sample pipeline, which is built on the
// builder thread. The other counts get a variant built on demand.
VkPipeline graphics_pipeline_for(GraphicsPipeline* pipeline, ESampleCount samples) {
  const uint32_t index = uint32_t(samples);
  const VkPipeline first = pipeline_handle(pipeline->mState);
  // pipeline_handle waits for the first build here, so a failed description is known before any
  // variant is attempted.
  if (index == 0 || index >= 4 || has_dynamic_sample_count(pipeline->mDevice)) return first;
  if (first == VK_NULL_HANDLE) return VK_NULL_HANDLE;  // the description failed once already (reported)
  // A variant is built synchronously on first use and cached by index. A failed variant stays null
  // and is attempted again on the next call.
  if (pipeline->mSampleVariants[index] == VK_NULL_HANDLE)
    pipeline->mSampleVariants[index] = build_graphics_pipeline(pipeline, to_vk_sample_count(samples));
  return pipeline->mSampleVariants[index];
}

}  // namespace qor::vk_backend
