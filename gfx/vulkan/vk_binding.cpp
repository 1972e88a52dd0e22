// Name-based resource binding for compute shaders, graphics pipelines and ray-tracing pipelines: each operation looks the name up in
// the pipeline's reflected bindings and writes one descriptor (or one array of descriptors) into the recording
// command buffer's current ring entry, which the next dispatch or draw binds. An unknown name is one WARNING
// and writes nothing. Images are moved to GENERAL as a whole (the record tracks one layout per image), so a
// texture already in GENERAL costs no barrier. Bindless counts above kBindlessArraySize are clamped with a
// WARNING. Push constants write the layout's 64-byte range. An acceleration structure binds the TLAS's one
// Vulkan structure. A call refused for its arguments (an ERROR) or for a ring entry that could not be made
// refuses the recording: the dispatch or draw after it would read what an earlier recording bound.
#include "core/log.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_acceleration.h"
#include "gfx/vulkan/vk_pipelines.h"
#include "gfx/vulkan/vk_raytracing.h"
#include "gfx/vulkan/vk_resources.h"

namespace qor::vk_backend {
namespace {

// Tag of this file's WARNINGs; its ERRORs are logged under the literal "Vulkan API" instead.
constexpr const char* kTag = "VulkanAPI";

// Where one binding call writes: the set and binding of the name in the command buffer's current entry.
struct Target {
  // The ring entry whose sets are written; it is handed to note_written after each update.
  DescriptorAllocation* entry = nullptr;
  // The Vulkan set of that entry which holds the name's binding, chosen by binding_set of the key.
  VkDescriptorSet set = VK_NULL_HANDLE;
  // The name's reflected key, from which the write takes the binding number and, for images, the
  // descriptor type; kEmptyBindingKey until find_target succeeds.
  BindingKey key = kEmptyBindingKey;
};

// Boundary check shared by every binding operation: a command buffer, a pipeline and a name.
template <typename P>
bool valid_call(CommandBuffer* cmd, P* pipeline, const char* name, const char* operation) {
  // Only these three are checked here; each operation checks its own resource arguments after
  // this. A refused call logs one ERROR and refuses the recording.
  if (cmd == nullptr || pipeline == nullptr || name == nullptr) {
    QOR_LOG_ERROR("Vulkan API", "%s needs a command buffer, a pipeline and a binding name.", operation);
    refuse_recording(cmd);
    return false;
  }
  return true;
}

// Finds the name's descriptor set in the ring entry prepared for this command buffer. Warns (once per call)
// and answers false when the pipeline does not declare the name.
template <typename P>
bool find_target(CommandBuffer* cmd, P* pipeline, const char* name, const char* warning, const char* qualified, Target& out) {
  PipelineState& state = pipeline->mState;
  // The ring is asked for before the lookup, so even a call with an unknown name prepares the
  // command buffer's entry; a null ring matters only once the name is known.
  DescriptorRing* ring = prepare_descriptor_ring(pipeline->mDevice, state, cmd);
  const BindingKey* key = state.mBindings.find_value(name);
  if (key == nullptr) {
    // Bindless buffer calls pass a qualified operation name and get the fixed text "<qualified>
    // unknown binding <name>"; every other call passes a format string with one %s for the name.
    if (qualified != nullptr)
      QOR_LOG_WARNING(kTag, "%s unknown binding %s", qualified, name);
    else
      QOR_LOG_WARNING(kTag, warning, name);
    // An unknown name only warns: the recording is not refused and nothing is written.
    return false;
  }
  if (ring == nullptr) {  // a declared name always has a set; reached only when allocation failed
    refuse_recording(cmd);
    return false;
  }
  // mIndex selects the entry of the current recording; an index past the vector means the ring and
  // its index disagree, and the call is refused instead of reading past the end.
  if (!QOR_ASSERT(ring->mIndex < ring->mEntries.size())) {
    refuse_recording(cmd);
    return false;
  }
  DescriptorAllocation* entry = ring->mEntries[ring->mIndex];
  // The key's set number must be one of the sets the entry was made with; for example, a key in
  // set 2 needs an entry with at least 3 sets.
  if (!QOR_ASSERT(binding_set(*key) < entry->mSets.size())) {
    refuse_recording(cmd);
    return false;
  }
  out.entry = entry;
  // The set handle and key are copied out, so the write needs no second lookup.
  out.set = entry->mSets[binding_set(*key)];
  out.key = *key;
  return true;
}

// One descriptor write at the target (`next`: the write's extension, for the kinds with no info array).
void write(GraphicsDevice* device, const Target& t, VkDescriptorType type, uint32_t count, const VkDescriptorBufferInfo* buffers,
           const VkDescriptorImageInfo* images, const void* next = nullptr) {
  // Every member not named here is zero, so dstArrayElement is 0: an array write of count
  // descriptors fills elements 0 to count-1 of the binding.
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, next};
  w.dstSet = t.set;
  w.dstBinding = binding_number(t.key);
  w.descriptorCount = count;
  w.descriptorType = type;
  w.pBufferInfo = buffers;
  w.pImageInfo = images;
  // One write and no copies; only the descriptors named by this write change in the set.
  vkUpdateDescriptorSets(device->mLogicalDevice, 1, &w, 0, nullptr);
  // After the update, the entry is told which set and binding received how many descriptors.
  note_written(t.entry, binding_set(t.key), binding_number(t.key), count);
}

// Only RWTexture keys become storage images; every other key type is written as a sampled image.
VkDescriptorType image_type(BindingKey key) {
  return binding_type(key) == EBindingType::RWTexture ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
}

// Keeps each bindless loop within its fixed infos array of kBindlessArraySize elements: a count of
// kBindlessArraySize + 3 is written as kBindlessArraySize descriptors after one WARNING, while a
// count equal to the size passes without one.
uint32_t clamp_bindless(uint32_t count, const char* name) {
  if (count <= kBindlessArraySize) return count;
  QOR_LOG_WARNING(kTag, "Bindless binding %s holds %u descriptors; %u were given, the rest are left out.", name,
                  kBindlessArraySize, count);
  return kBindlessArraySize;
}

template <typename P>
void set_constants(CommandBuffer* cmd, P* pipeline, const void* data, VkShaderStageFlags stages, const char* operation) {
  // A pipeline whose state has no layout is refused like a null argument, since the push needs the
  // layout's handle.
  if (cmd == nullptr || pipeline == nullptr || data == nullptr || pipeline->mState.mPipelineLayout == nullptr) {
    QOR_LOG_ERROR("Vulkan API", "%s needs a command buffer, a pipeline and 64 bytes of constants.", operation);
    refuse_recording(cmd);
    return;
  }
  // Always pushes kPushConstantBytes from offset 0, whatever the caller holds, so data must point
  // to at least that many bytes; the stages are those of the pipeline kind, fixed where the
  // operations are generated below.
  vkCmdPushConstants(cmd->mCommandBuffer, pipeline->mState.mPipelineLayout->mVkLayout, stages, 0, kPushConstantBytes, data);
}

template <typename P>
void set_cbuffer(CommandBuffer* cmd, P* pipeline, const char* name, ConstantBuffer* cbuffer, const char* warning) {
  // A null constant buffer, or one without an underlying buffer, returns here with no message and
  // without refusing the recording.
  if (!valid_call(cmd, pipeline, name, warning) || cbuffer == nullptr || cbuffer->mBuffer == nullptr) return;
  Target t;
  if (!find_target(cmd, pipeline, name, warning, nullptr, t)) return;
  // Binds the whole underlying buffer: offset 0 and its full size.
  const VkDescriptorBufferInfo info = {cbuffer->mBuffer->mBuffer, 0, cbuffer->mBuffer->mSize};
  write(pipeline->mDevice, t, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, &info, nullptr);
}

template <typename P>
void set_buffer(CommandBuffer* cmd, P* pipeline, const char* name, GraphicsBuffer* buffer, const char* warning) {
  // A null buffer returns silently; otherwise the descriptor covers the whole buffer, offset 0 to
  // mSize, as a storage buffer.
  if (!valid_call(cmd, pipeline, name, warning) || buffer == nullptr) return;
  Target t;
  if (!find_target(cmd, pipeline, name, warning, nullptr, t)) return;
  const VkDescriptorBufferInfo info = {buffer->mBuffer, 0, buffer->mSize};
  write(pipeline->mDevice, t, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, &info, nullptr);
}

// Texture, texture mip and render texture: the image goes to GENERAL first (also when the name is unknown).
template <typename P>
void set_image(CommandBuffer* cmd, P* pipeline, const char* name, Texture* texture, VkImageView view, const char* warning) {
  // Callers have already passed valid_call, so the pipeline is not null here; the ring is asked
  // for before any barrier is recorded.
  prepare_descriptor_ring(pipeline->mDevice, pipeline->mState, cmd);
  // The image's one tracked layout becomes GENERAL, the same layout the descriptor below names.
  transition_texture(cmd, texture, VK_IMAGE_LAYOUT_GENERAL);
  Target t;
  if (!find_target(cmd, pipeline, name, warning, nullptr, t)) return;
  // No sampler in this descriptor: samplers are bound on their own through set_sampler.
  const VkDescriptorImageInfo info = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
  write(pipeline->mDevice, t, image_type(t.key), 1, nullptr, &info);
}

template <typename P>
void set_texture(CommandBuffer* cmd, P* pipeline, const char* name, Texture* texture, const char* warning) {
  if (!valid_call(cmd, pipeline, name, warning) || texture == nullptr) return;
  // Render textures reach this too, through the Texture pointer their operation passes; mView is
  // the view of the whole texture, not one mip.
  set_image(cmd, pipeline, name, texture, texture->mView, warning);
}

template <typename P>
void set_texture_mip(CommandBuffer* cmd, P* pipeline, const char* name, Texture* texture, uint32_t mip, const char* warning,
                     const char* mipWarning) {
  if (!valid_call(cmd, pipeline, name, warning) || texture == nullptr) return;
  // The first test guards the index into mMipViews before it is read; for example, a texture with
  // 3 mips refuses mip 3. A bad mip only warns and, unlike a bad argument, does not refuse the
  // recording.
  if (mip >= kMaxMipViews || mip >= texture->mMips || texture->mMipViews[mip] == VK_NULL_HANDLE) {
    QOR_LOG_WARNING(kTag, mipWarning, name);
    return;
  }
  set_image(cmd, pipeline, name, texture, texture->mMipViews[mip], warning);
}

template <typename P>
void set_sampler(CommandBuffer* cmd, P* pipeline, const char* name, Sampler* sampler, const char* warning) {
  if (!valid_call(cmd, pipeline, name, warning) || sampler == nullptr) return;
  Target t;
  if (!find_target(cmd, pipeline, name, warning, nullptr, t)) return;
  // A sampler-only descriptor: no view, and the layout is UNDEFINED because no image is accessed
  // through it.
  const VkDescriptorImageInfo info = {sampler->mSampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  write(pipeline->mDevice, t, VK_DESCRIPTOR_TYPE_SAMPLER, 1, nullptr, &info);
}

template <typename P>
void set_bindless_buffers(CommandBuffer* cmd, P* pipeline, const char* name, GraphicsBuffer** buffers, uint32_t count,
                          const char* qualified) {
  // A zero count returns before any check, so even a null command buffer or pipeline is then
  // accepted silently.
  if (count == 0) return;
  if (!valid_call(cmd, pipeline, name, qualified) || buffers == nullptr) return;
  // Clamped before the loop so it stays within infos.
  count = clamp_bindless(count, name);
  Target t;
  // The target is found before the elements are checked, so a null element is reported only for a
  // known name; a null element anywhere refuses the whole call and nothing is written.
  if (!find_target(cmd, pipeline, name, nullptr, qualified, t)) return;
  VkDescriptorBufferInfo infos[kBindlessArraySize];
  for (uint32_t i = 0; i < count; ++i) {
    if (buffers[i] == nullptr) {
      QOR_LOG_ERROR("Vulkan API", "%s: element %u of %s is null; nothing was bound.", qualified, i, name);
      refuse_recording(cmd);
      return;
    }
    infos[i] = {buffers[i]->mBuffer, 0, buffers[i]->mSize};
  }
  write(pipeline->mDevice, t, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, count, infos, nullptr);
}

template <typename P>
void set_bindless_textures(CommandBuffer* cmd, P* pipeline, const char* name, Texture** textures, uint32_t count,
                           const char* warning) {
  if (count == 0) return;
  if (!valid_call(cmd, pipeline, name, warning) || textures == nullptr) return;
  count = clamp_bindless(count, name);
  // Every element is checked before any image moves, so a refused call records no barrier.
  for (uint32_t i = 0; i < count; ++i) {
    if (textures[i] == nullptr) {
      QOR_LOG_ERROR("Vulkan API", "%s: element %u of %s is null; nothing was bound.", warning, i, name);
      refuse_recording(cmd);
      return;
    }
  }
  prepare_descriptor_ring(pipeline->mDevice, pipeline->mState, cmd);
  VkDescriptorImageInfo infos[kBindlessArraySize];
  for (uint32_t i = 0; i < count; ++i) {
    // Each texture is moved before the name is looked up, so an unknown name still leaves every
    // given texture in GENERAL.
    transition_texture(cmd, textures[i], VK_IMAGE_LAYOUT_GENERAL);
    infos[i] = {VK_NULL_HANDLE, textures[i]->mView, VK_IMAGE_LAYOUT_GENERAL};
  }
  Target t;
  if (!find_target(cmd, pipeline, name, warning, nullptr, t)) return;
  write(pipeline->mDevice, t, image_type(t.key), count, nullptr, infos);
}

template <typename P>
void set_bindless_samplers(CommandBuffer* cmd, P* pipeline, const char* name, Sampler** samplers, uint32_t count,
                           const char* warning) {
  if (count == 0) return;
  if (!valid_call(cmd, pipeline, name, warning) || samplers == nullptr) return;
  count = clamp_bindless(count, name);
  Target t;
  if (!find_target(cmd, pipeline, name, warning, nullptr, t)) return;
  VkDescriptorImageInfo infos[kBindlessArraySize];
  // As with buffers, the target comes first and a null sampler anywhere refuses the call before
  // anything is written.
  for (uint32_t i = 0; i < count; ++i) {
    if (samplers[i] == nullptr) {
      QOR_LOG_ERROR("Vulkan API", "%s: element %u of %s is null; nothing was bound.", warning, i, name);
      refuse_recording(cmd);
      return;
    }
    infos[i] = {samplers[i]->mSampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  }
  write(pipeline->mDevice, t, VK_DESCRIPTOR_TYPE_SAMPLER, count, nullptr, infos);
}

template <typename P>
void set_rtas(CommandBuffer* cmd, P* pipeline, const char* name, TLAS* tlas, const char* warning) {
  // A null TLAS, or one without its Vulkan structure, returns silently without refusing the
  // recording.
  if (!valid_call(cmd, pipeline, name, warning) || tlas == nullptr || tlas->mHandle == VK_NULL_HANDLE) return;
  Target t;
  if (!find_target(cmd, pipeline, name, warning, nullptr, t)) return;
  // The structure's handle travels in this extension, chained through the write's next pointer;
  // its count of 1 matches the descriptorCount passed below.
  VkWriteDescriptorSetAccelerationStructureKHR structures = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
  structures.accelerationStructureCount = 1;
  structures.pAccelerationStructures = &tlas->mHandle;
  // Neither buffer nor image info applies to this descriptor type, so both are null.
  write(pipeline->mDevice, t, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1, nullptr, nullptr, &structures);
}

// Push-constant stages for graphics pipelines, passed with every push made through a graphics
// pipeline.
constexpr VkShaderStageFlags kGraphicsStages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
// Ray-tracing pushes reach ray-generation, closest-hit and miss shaders only.
constexpr VkShaderStageFlags kRayTracingStages =
    VK_SHADER_STAGE_RAYGEN_BIT_KHR | VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR | VK_SHADER_STAGE_MISS_BIT_KHR;

}  // namespace

// The operations of the three pipeline kinds, generated from one list: (pipeline type, operation prefix).
// The unknown-name warning of each is its own name followed by " unknown binding %s".
#define QOR_BINDING_OPS(P, prefix, stages)                                                                             \
  void prefix##_constants(CommandBuffer* cmd, P* pipeline, const void* data) {                                         \
    set_constants(cmd, pipeline, data, stages, #prefix "_constants");                                                  \
  }                                                                                                                    \
  void prefix##_cbuffer(CommandBuffer* cmd, P* pipeline, const char* binding, ConstantBuffer* cbuffer) {              \
    set_cbuffer(cmd, pipeline, binding, cbuffer, #prefix "_cbuffer unknown binding %s");                              \
  }                                                                                                                    \
  void prefix##_buffer(CommandBuffer* cmd, P* pipeline, const char* binding, GraphicsBuffer* buffer) {                 \
    set_buffer(cmd, pipeline, binding, buffer, #prefix "_buffer unknown binding %s");                                  \
  }                                                                                                                    \
  void prefix##_texture(CommandBuffer* cmd, P* pipeline, const char* binding, Texture* texture) {                      \
    set_texture(cmd, pipeline, binding, texture, #prefix "_texture unknown binding %s");                               \
  }                                                                                                                    \
  void prefix##_texture_mip(CommandBuffer* cmd, P* pipeline, const char* binding, Texture* texture, uint32_t mip) {    \
    set_texture_mip(cmd, pipeline, binding, texture, mip, #prefix "_texture_mip unknown binding %s",                   \
                    #prefix "_texture_mip invalid mip for binding %s.");                                               \
  }                                                                                                                    \
  void prefix##_render_texture(CommandBuffer* cmd, P* pipeline, const char* binding, RenderTexture* texture) {         \
    set_texture(cmd, pipeline, binding, texture, #prefix "_render_texture unknown binding %s");                        \
  }                                                                                                                    \
  void prefix##_sampler(CommandBuffer* cmd, P* pipeline, const char* binding, Sampler* sampler) {                      \
    set_sampler(cmd, pipeline, binding, sampler, #prefix "_sampler unknown binding %s");                               \
  }                                                                                                                    \
  void prefix##_bindless_buffers(CommandBuffer* cmd, P* pipeline, const char* binding, GraphicsBuffer** buffers,       \
                                 uint32_t count) {                                                                     \
    set_bindless_buffers(cmd, pipeline, binding, buffers, count, "vk_backend::" #prefix "_bindless_buffers");          \
  }                                                                                                                    \
  void prefix##_bindless_textures(CommandBuffer* cmd, P* pipeline, const char* binding, Texture** textures,             \
                                  uint32_t count) {                                                                    \
    set_bindless_textures(cmd, pipeline, binding, textures, count, #prefix "_bindless_textures unknown binding %s");   \
  }                                                                                                                    \
  void prefix##_bindless_samplers(CommandBuffer* cmd, P* pipeline, const char* binding, Sampler** samplers,            \
                                  uint32_t count) {                                                                    \
    set_bindless_samplers(cmd, pipeline, binding, samplers, count, #prefix "_bindless_samplers unknown binding %s");   \
  }                                                                                                                    \
  void prefix##_rtas(CommandBuffer* cmd, P* pipeline, const char* binding, TLAS* tlas) {                               \
    set_rtas(cmd, pipeline, binding, tlas, #prefix "_rtas unknown binding %s");                                        \
  }

// Each line defines eleven operations for one pipeline kind, such as
// cmdb_set_compute_shader_buffer, under the slot names declared in vk_backend.h; the third
// argument is the stage mask used by that kind's constants push.
QOR_BINDING_OPS(ComputeShader, cmdb_set_compute_shader, VK_SHADER_STAGE_COMPUTE_BIT)
QOR_BINDING_OPS(GraphicsPipeline, cmdb_set_graphics_pipeline, kGraphicsStages)
QOR_BINDING_OPS(RTPipeline, cmdb_set_rt_pipeline, kRayTracingStages)
#undef QOR_BINDING_OPS

}  // namespace qor::vk_backend
