// The Vulkan backend's window and swap-chain records. A Window owns its GLFW window and its surface (a window
// whose surface could not be made has none and gets no swap chain). A SwapChain owns its images' views, one
// RenderTexture record per image (not counted as live textures) and one render-finished semaphore per image,
// all sized to the image count the driver really gave. An acquired image stays the swap chain's until a
// submission waits on its acquisition: until then every acquire hands out that same image again, so a frame
// whose submission was not made leaves no image acquired for good. Main thread only.
#pragma once

#include <vulkan/vulkan.h>

#include "core/vector.h"
#include "gfx/graphics_types.h"
#include "gfx/vulkan/vk_resources.h"

struct GLFWwindow;

namespace qor {

struct Window {
  Allocator* mAllocator = nullptr;
  GraphicsDevice* mDevice = nullptr;
  GLFWwindow* mGlfwWindow = nullptr;
  VkSurfaceKHR mSurface = VK_NULL_HANDLE;
  uint32_t mWidth = 0, mHeight = 0;  // as asked at creation
};

struct SwapChain {
  explicit SwapChain(Allocator* allocator)
      : mAllocator(allocator), mImages(allocator), mRenderTargets(allocator), mRenderFinished(allocator) {}

  Allocator* mAllocator;
  GraphicsDevice* mDevice = nullptr;
  CommandQueue* mQueue = nullptr;  // acquires and presents
  VkSwapchainKHR mSwapchain = VK_NULL_HANDLE;
  VkFormat mFormat = VK_FORMAT_UNDEFINED;
  VkExtent2D mExtent = {};
  VkPresentModeKHR mPresentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
  Vector<VkImage> mImages;
  Vector<RenderTexture> mRenderTargets;  // one per image, sized like mImages
  Vector<VkSemaphore> mRenderFinished;   // one per image: signalled by the presenting submission
  // The image acquired that no submission has waited for yet (kNoHeldImage: none); its acquisition signalled
  // the queue's image-available semaphore of the current frame slot.
  uint32_t mHeldImage = kNoHeldImage;
  static constexpr uint32_t kNoHeldImage = 0xFFFFFFFFu;
};

namespace vk_backend {

// Presents the swap chain's last acquired image on `queue`, waiting for that image's render-finished
// semaphore, and advances the swap chain's queue to its next frame slot (also when presenting failed). Called
// after the submission that waited on the image's acquisition, which hands the image back to the swap chain.
void present_swap_chain_image(CommandQueue* queue, SwapChain* swapChain);

// `wanted` when the surface offers it; otherwise FIFO (which every surface offers), with a WARNING.
VkPresentModeKHR choose_present_mode(GraphicsDevice* device, VkSurfaceKHR surface, VkPresentModeKHR wanted);

}  // namespace vk_backend
}  // namespace qor
