// The overlay's Vulkan glue around Dear ImGui and its GLFW and Vulkan backends: one ImGuiInstance owns the UI
// context's descriptor pool, the overlay render pass (loads and stores, never clears) and one framebuffer per
// swap-chain image, made on first use and kept until the window changes. The font atlas is recorded and
// submitted by us. Works with ImGui 1.86 (render pass and font command buffer as arguments), 1.90.x (fonts
// uploaded by the backend, render pass still an argument of the init call) and later versions (render pass in
// the init record). Main thread only: the UI context is the library's global one.
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_vulkan.h>

#include <iterator>

#include "core/allocator.h"
#include "gfx/gpu_submit.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_command_buffer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/vulkan/vk_imgui.h"
#include "gfx/vulkan/vk_pipelines.h"
#include "gfx/vulkan/vk_window.h"

namespace qor {

// Buckets of the framebuffer map: the 32-bit key mix of the pointer's low 32 bits.
struct RenderTextureKeyHash {
  uint32_t operator()(const RenderTexture* key) const { return Hash32Key{}(uint32_t(uintptr_t(key))); }
};

struct ImGuiInstance {
  explicit ImGuiInstance(Allocator* allocator) : mAllocator(allocator), mFramebuffers(allocator) {}

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  VkDescriptorPool mDescriptorPool = VK_NULL_HANDLE;
  RenderPass* mRenderPass = nullptr;
  HashMap<RenderTexture*, VkFramebuffer, RenderTextureKeyHash> mFramebuffers;
  ImGuiContext* mContext = nullptr;
  bool mGlfwLive = false;    // the GLFW backend is initialised
  bool mVulkanLive = false;  // the Vulkan backend is initialised (with its fonts)
  uint32_t mFramebuffersMade = 0;  // framebuffers created since the instance was made (steady frames add none)
};

namespace vk_backend {
namespace {

constexpr const char* kTag = "Vulkan API";
constexpr uint32_t kDescriptorsPerType = 1000;
constexpr uint32_t kImageCount = 3;

void check_imgui_result(VkResult result) {
  if (result != VK_SUCCESS) QOR_LOG_ERROR(kTag, "Error: VkResult = %d", int(result));
}

// Uploads the font atlas: through a command buffer of our own on graphics queue 0 with 1.86; from 1.90 on
// the Vulkan backend records and submits the upload itself (the call no longer takes a command buffer).
bool upload_fonts(GraphicsDevice* device) {
#if IMGUI_VERSION_NUM >= 19000
  (void)device;
  return ImGui_ImplVulkan_CreateFontsTexture();
#else
  CommandBuffer* cmd = vk_backend::create_command_buffer(device, EQueueType::Graphics);
  CommandQueue* queue = vk_backend::request_command_queue(device, EQueueType::Graphics, 0);
  if (cmd == nullptr || queue == nullptr) {
    vk_backend::destroy_command_buffer(cmd);
    return false;
  }
  vk_backend::begin_command_buffer(cmd);
  const bool recorded = ImGui_ImplVulkan_CreateFontsTexture(cmd->mCommandBuffer);
  vk_backend::end_command_buffer(cmd);
  // The font upload ran only when neither the submission nor the wait failed.
  const bool ran =
      recorded && submit_and_wait(vk_backend::submit_command_buffer, vk_backend::wait_command_queue, queue, cmd);
  ImGui_ImplVulkan_DestroyFontUploadObjects();
  vk_backend::destroy_command_buffer(cmd);
  return recorded && ran;
#endif
}

// Starts the Vulkan backend with the overlay's render pass. Where it goes depends on the release, and
// not on a release boundary we could name for every packaged version (1.90.1 still takes it as an argument
// of the init call, later releases read it from the init record), so the record is asked: when it has a
// RenderPass member, that is where the backend reads it.
template <typename InitInfo>
bool init_vulkan_backend(InitInfo& info, VkRenderPass renderPass) {
  if constexpr (requires(InitInfo& i) { i.RenderPass; }) {
    info.RenderPass = renderPass;
    return ImGui_ImplVulkan_Init(&info);
  } else {
    return ImGui_ImplVulkan_Init(&info, renderPass);
  }
}

bool start_vulkan_backend(ImGuiInstance* imgui) {
  GraphicsDevice* device = imgui->mDevice;
  CommandQueue* queue = vk_backend::request_command_queue(device, EQueueType::Graphics, 0);
  if (queue == nullptr) return false;
  ImGui_ImplVulkan_InitInfo info = {};
  info.Instance = device->mInstance;
  info.PhysicalDevice = device->mPhysicalDevice;
  info.Device = device->mLogicalDevice;
  info.QueueFamily = device->mGraphicsFamily;
  info.Queue = queue->mQueue;
  info.PipelineCache = VK_NULL_HANDLE;
  info.DescriptorPool = imgui->mDescriptorPool;
  info.Subpass = 0;
  info.MinImageCount = kImageCount;
  info.ImageCount = kImageCount;
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.Allocator = get_allocation_callbacks();
  info.CheckVkResultFn = &check_imgui_result;
  if (!init_vulkan_backend(info, imgui->mRenderPass->mRenderPass)) return false;
  imgui->mVulkanLive = true;
  return upload_fonts(device);
}

void stop_backends(ImGuiInstance* imgui) {
  if (imgui->mVulkanLive) ImGui_ImplVulkan_Shutdown();
  if (imgui->mGlfwLive) ImGui_ImplGlfw_Shutdown();
  imgui->mVulkanLive = imgui->mGlfwLive = false;
}

void destroy_framebuffers(ImGuiInstance* imgui) {
  for (auto& entry : imgui->mFramebuffers)
    vkDestroyFramebuffer(imgui->mDevice->mLogicalDevice, entry.value, get_allocation_callbacks());
  imgui->mFramebuffers.clear();
}

}  // namespace

void imgui_destroy(ImGuiInstance* imgui) {
  if (imgui == nullptr) return;
  GraphicsDevice* device = imgui->mDevice;
  vkDeviceWaitIdle(device->mLogicalDevice);
  if (imgui->mContext != nullptr) {
    ImGui::SetCurrentContext(imgui->mContext);
    stop_backends(imgui);
    ImGui::DestroyContext(imgui->mContext);
  }
  if (imgui->mDescriptorPool != VK_NULL_HANDLE)
    vkDestroyDescriptorPool(device->mLogicalDevice, imgui->mDescriptorPool, get_allocation_callbacks());
  destroy_render_pass(imgui->mRenderPass);
  destroy_framebuffers(imgui);
  imgui->mFramebuffers.destroy();
  delete_object(imgui->mAllocator, imgui);
}

ImGuiInstance* imgui_create(GraphicsDevice* device, Window* window, ETextureFormat format) {
  if (device == nullptr || window == nullptr || window->mGlfwWindow == nullptr) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The overlay needs a device and a window.");
    return nullptr;
  }
  Allocator* allocator = get_graphics_allocator();
  ImGuiInstance* imgui = new_object<ImGuiInstance>(allocator, allocator);
  if (!check_record(imgui, "overlay")) return nullptr;
  imgui->mDevice = device;
  // Every failure below gives the overlay up: nothing null is handed to the UI library.
  if (!IMGUI_CHECKVERSION()) {
    vk_backend::imgui_destroy(imgui);
    return nullptr;
  }
  imgui->mContext = ImGui::CreateContext();
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  ImGui::GetIO().IniFilename = nullptr;  // no settings file is read or written

  VkDescriptorPoolSize sizes[VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT + 1];
  for (uint32_t t = 0; t <= VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT; ++t) sizes[t] = {VkDescriptorType(t), kDescriptorsPerType};
  VkDescriptorPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  poolInfo.maxSets = kDescriptorsPerType;
  poolInfo.poolSizeCount = uint32_t(std::size(sizes));
  poolInfo.pPoolSizes = sizes;
  const VkResult r = vkCreateDescriptorPool(device->mLogicalDevice, &poolInfo, get_allocation_callbacks(), &imgui->mDescriptorPool);
  if (!vk_check(r, "Vulkan API: Failed to create descriptor pool.")) {
    imgui->mDescriptorPool = VK_NULL_HANDLE;
    vk_backend::imgui_destroy(imgui);
    return nullptr;
  }
  imgui->mGlfwLive = ImGui_ImplGlfw_InitForVulkan(window->mGlfwWindow, true);
  imgui->mRenderPass = create_render_pass(device, to_vk_format(format), VK_SAMPLE_COUNT_1_BIT);
  if (imgui->mRenderPass == nullptr) QOR_LOG_ERROR(kAssertTag, "Vulkan API: Failed to create render pass.");
  if (!imgui->mGlfwLive || imgui->mRenderPass == nullptr || !start_vulkan_backend(imgui)) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The overlay could not be started.");
    vk_backend::imgui_destroy(imgui);
    return nullptr;
  }
  ImGui::StyleColorsDark();
  return imgui;
}

void imgui_new_frame(ImGuiInstance* imgui) {
  if (!QOR_ASSERT_MSG(imgui != nullptr && imgui->mVulkanLive && imgui->mGlfwLive, "Vulkan API: The overlay is not live."))
    return;
  ImGui::SetCurrentContext(imgui->mContext);
  ImGui_ImplVulkan_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
}

void imgui_end_frame(ImGuiInstance* imgui) {
  if (!QOR_ASSERT_MSG(imgui != nullptr && imgui->mVulkanLive, "Vulkan API: The overlay is not live.")) return;
  ImGui::SetCurrentContext(imgui->mContext);
  ImGui::Render();
}

void imgui_render(CommandBuffer* cmd, ImGuiInstance* imgui, RenderTexture* target) {
  if (!QOR_ASSERT_MSG(cmd != nullptr && imgui != nullptr && imgui->mVulkanLive && target != nullptr,
                      "Vulkan API: The overlay needs a command buffer, a live overlay and a target."))
    return;
  ImGui::SetCurrentContext(imgui->mContext);
  ImDrawData* drawData = ImGui::GetDrawData();
  if (drawData == nullptr) return;  // no frame was ended
  vk_backend::cmdb_set_render_target(cmd, target);
  VkFramebuffer* cached = imgui->mFramebuffers.find_value(target);
  VkFramebuffer framebuffer = cached != nullptr ? *cached : VK_NULL_HANDLE;
  if (framebuffer == VK_NULL_HANDLE) {
    VkFramebufferCreateInfo info = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    info.renderPass = imgui->mRenderPass->mRenderPass;
    info.attachmentCount = 1;
    info.pAttachments = &target->mView;
    info.width = cmd->mRenderAreaWidth;
    info.height = cmd->mRenderAreaHeight;
    info.layers = 1;
    const VkResult r = vkCreateFramebuffer(imgui->mDevice->mLogicalDevice, &info, get_allocation_callbacks(), &framebuffer);
    if (!vk_check(r, "Vulkan API: Failed to create frame buffer")) return;  // no overlay this frame
    VkFramebuffer* slot = imgui->mFramebuffers.try_find_or_insert(target);
    if (slot == nullptr) {
      vkDestroyFramebuffer(imgui->mDevice->mLogicalDevice, framebuffer, get_allocation_callbacks());
      return;
    }
    *slot = framebuffer;
    ++imgui->mFramebuffersMade;
  }
  VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = imgui->mRenderPass->mRenderPass;
  begin.framebuffer = framebuffer;
  begin.renderArea = {{cmd->mRenderAreaX, cmd->mRenderAreaY}, {cmd->mRenderAreaWidth, cmd->mRenderAreaHeight}};
  vkCmdBeginRenderPass(cmd->mCommandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
  ImGui_ImplVulkan_RenderDrawData(drawData, cmd->mCommandBuffer);
  vkCmdEndRenderPass(cmd->mCommandBuffer);
}

void imgui_release_framebuffers(ImGuiInstance* imgui) {
  if (imgui == nullptr) return;
  vkDeviceWaitIdle(imgui->mDevice->mLogicalDevice);
  destroy_framebuffers(imgui);
  ImGui::SetCurrentContext(imgui->mContext);
  stop_backends(imgui);
}

void imgui_set_window(ImGuiInstance* imgui, Window* window) {
  if (imgui == nullptr || window == nullptr || window->mGlfwWindow == nullptr) {
    QOR_LOG_ERROR(kAssertTag, "Vulkan API: imgui_set_window failed.");
    return;
  }
  ImGui::SetCurrentContext(imgui->mContext);
  stop_backends(imgui);  // harmless when the framebuffers were released first
  imgui->mGlfwLive = ImGui_ImplGlfw_InitForVulkan(window->mGlfwWindow, true);
  if (!imgui->mGlfwLive) {
    QOR_LOG_ERROR(kAssertTag, "Vulkan API: imgui_set_window failed.");
    return;
  }
  if (!start_vulkan_backend(imgui)) QOR_LOG_ERROR(kAssertTag, "Vulkan API: imgui_set_window failed.");
}

uint32_t imgui_framebuffer_count(const ImGuiInstance* imgui) { return imgui == nullptr ? 0 : imgui->mFramebuffers.size(); }
uint32_t imgui_framebuffers_made(const ImGuiInstance* imgui) { return imgui == nullptr ? 0 : imgui->mFramebuffersMade; }

}  // namespace vk_backend
}  // namespace qor
