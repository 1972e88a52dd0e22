// Native window (GLFW, no client API) with its Vulkan surface and input callbacks, and the swap chain that
// presents into it. The callbacks turn the platform's key, mouse, cursor and scroll events into input-queue
// events; a poll of a window asked to close pushes a close event instead of processing input. The swap chain
// checks that the surface takes its format, colour space and present mode (an unsupported present mode falls
// back to FIFO, which every surface offers) and sizes everything per image to the driver's real image count.
#include "gfx/vulkan/vk_window.h"

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include "core/allocator.h"
#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/vulkan/vk_allocation.h"
#include "gfx/vulkan/vk_backend.h"
#include "gfx/vulkan/vk_check.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_formats.h"
#include "gfx/input_queue.h"

namespace qor::vk_backend {
namespace {

constexpr const char* kTag = "Vulkan API";
// The image count asked of the driver; create_swap_chain raises it to the surface's minimum and
// lowers it to the surface's maximum.
constexpr uint32_t kWantedImageCount = 3;
// How long an acquisition waits for an image: far longer than any frame, but a stalled presentation engine
// fails the frame with an ERROR instead of blocking the frame loop for good.
constexpr uint64_t kAcquireTimeoutNs = 5000000000ull;

// GLFW reports its errors through this callback; they are logged and not otherwise acted on.
void on_glfw_error(int, const char* description) { QOR_LOG_ERROR(kTag, "GLFW Error: %s", description); }

void on_close(GLFWwindow*) {}  // closing is seen by polling the window's close flag

// GLFW_REPEAT is neither a press nor a release, so a held key pushes only its first press and then
// its release.
void on_key(GLFWwindow*, int key, int, int action, int) {
  if (action == GLFW_PRESS) input_queue_push(make_key_event(uint32_t(key), true));
  if (action == GLFW_RELEASE) input_queue_push(make_key_event(uint32_t(key), false));
}

// Only the left, right and middle buttons become events; any other button is dropped.
void on_mouse_button(GLFWwindow*, int button, int action, int) {
  EMouseButton mapped;
  switch (button) {
    case GLFW_MOUSE_BUTTON_LEFT: mapped = EMouseButton::Left; break;
    case GLFW_MOUSE_BUTTON_RIGHT: mapped = EMouseButton::Right; break;
    case GLFW_MOUSE_BUTTON_MIDDLE: mapped = EMouseButton::Middle; break;
    default: return;
  }
  if (action != GLFW_PRESS && action != GLFW_RELEASE) return;
  input_queue_push(make_mouse_button_event(mapped, action == GLFW_PRESS));
}

// GLFW gives the cursor position relative to the window's content area; adding the window position
// turns it into a screen position. A window at (100, 50) with the cursor at (10, 20) pushes (110,
// 70). set_cursor_position and get_cursor_position use the same screen positions.
void on_cursor(GLFWwindow* window, double x, double y) {
  int left = 0, top = 0;
  glfwGetWindowPos(window, &left, &top);
  input_queue_push(make_cursor_event(float(double(left) + x), float(double(top) + y)));
}

// Only vertical scrolling is forwarded; the horizontal offset is dropped.
void on_scroll(GLFWwindow*, double, double vertical) { input_queue_push(make_scroll_event(float(vertical))); }

// Every public window call goes through this check and does nothing, or returns a default, for a
// null window or one without its GLFW window.
bool usable(const Window* window) {
  return QOR_ASSERT_MSG(window != nullptr && window->mGlfwWindow != nullptr, "Vulkan API: Not a window.");
}

// Whether the surface offers the format with the sRGB non-linear colour space.
bool surface_takes_format(GraphicsDevice* device, VkSurfaceKHR surface, VkFormat format) {
  // The format list lives in scratch memory for the length of this call only.
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  Allocator* scratch = get_scratch_allocator();
  uint32_t count = 0;
  // This is Vulkan's two-call query: the first call gives the count and the second fills the list.
  VkResult r = vkGetPhysicalDeviceSurfaceFormatsKHR(device->mPhysicalDevice, surface, &count, nullptr);
  if (!vk_check(r, "Vulkan API: Failed to query the surface formats.")) return false;
  Vector<VkSurfaceFormatKHR> formats(scratch);
  if (!formats.resize(count)) return false;
  r = vkGetPhysicalDeviceSurfaceFormatsKHR(device->mPhysicalDevice, surface, &count, formats.data());
  // VK_INCOMPLETE means the surface has more formats than the list holds; count then holds the
  // number written, and the search runs over those.
  if (r != VK_INCOMPLETE && !vk_check(r, "Vulkan API: Failed to query the surface formats.")) return false;
  // The colour space has to be sRGB non-linear, because create_swap_chain asks for that one.
  for (uint32_t i = 0; i < count; ++i)
    if (formats[i].format == format && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return true;
  return false;
}

}  // namespace

// Any failure on the way (the first query, the resize or the second query) ends in the same FIFO
// fallback as a mode the surface does not offer.
VkPresentModeKHR choose_present_mode(GraphicsDevice* device, VkSurfaceKHR surface, VkPresentModeKHR wanted) {
  LinearAllocatorScope scope(memory_globals::get_thread_linear_allocator());
  Allocator* scratch = get_scratch_allocator();
  uint32_t count = 0;
  VkResult r = vkGetPhysicalDeviceSurfacePresentModesKHR(device->mPhysicalDevice, surface, &count, nullptr);
  Vector<VkPresentModeKHR> modes(scratch);
  if (vk_check(r, "Vulkan API: Failed to query the present modes.") && modes.resize(count)) {
    r = vkGetPhysicalDeviceSurfacePresentModesKHR(device->mPhysicalDevice, surface, &count, modes.data());
    // VK_INCOMPLETE still leaves count entries written, so those are searched.
    if (r == VK_SUCCESS || r == VK_INCOMPLETE)
      for (uint32_t i = 0; i < count; ++i)
        if (modes[i] == wanted) return wanted;
  }
  QOR_LOG_WARNING(kTag, "The surface does not offer the present mode %d; presenting with FIFO.", int(wanted));
  return VK_PRESENT_MODE_FIFO_KHR;
}

namespace {

// Each loop runs over its own vector, so vectors left at different sizes by a creation that failed
// part way are released as far as they got. Vulkan treats destroying VK_NULL_HANDLE as a no-op, so
// handles nulled after failed creations pass through. The images belong to the swap chain and go
// with it. The record itself is freed last, so the pointer is dead afterwards.
void release_swap_chain(SwapChain* swapChain) {
  const VkDevice device = swapChain->mDevice->mLogicalDevice;
  const VkAllocationCallbacks* callbacks = get_allocation_callbacks();
  for (uint32_t i = 0; i < swapChain->mRenderTargets.size(); ++i)
    vkDestroyImageView(device, swapChain->mRenderTargets[i].mView, callbacks);
  for (uint32_t i = 0; i < swapChain->mRenderFinished.size(); ++i)
    vkDestroySemaphore(device, swapChain->mRenderFinished[i], callbacks);
  // The views are destroyed before the swap chain that owns their images.
  if (swapChain->mSwapchain != VK_NULL_HANDLE) vkDestroySwapchainKHR(device, swapChain->mSwapchain, callbacks);
  swapChain->mImages.free();
  swapChain->mRenderTargets.free();
  swapChain->mRenderFinished.free();
  delete_object(swapChain->mAllocator, swapChain);
}

}  // namespace

// Returns null without a log for a null device or one without window support. A window whose
// surface could not be made is still returned with mSurface null, and create_swap_chain then
// refuses it.
Window* create_window(GraphicsDevice* device, uint32_t width, uint32_t height, const char* title) {
  if (device == nullptr || !device->mWindowSupport) return nullptr;
  if (!QOR_ASSERT_MSG(width > 0 && height > 0, "Vulkan API: A window needs a width and a height.")) return nullptr;
  Allocator* allocator = get_graphics_allocator();
  Window* window = new_object<Window>(allocator);
  if (!check_record(window, "window")) return nullptr;
  window->mAllocator = allocator;
  window->mDevice = device;
  window->mWidth = width;
  window->mHeight = height;
  // The error callback is set before the window is created, so GLFW's own reasons for a failed
  // creation are logged.
  glfwSetErrorCallback(&on_glfw_error);
  glfwDefaultWindowHints();
  // No OpenGL context is made, since Vulkan draws through the surface. The window is not
  // resizable, so its size keeps matching the swap chain's extent taken at creation.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // A null title becomes an empty one.
  window->mGlfwWindow = glfwCreateWindow(int(width), int(height), title != nullptr ? title : "", nullptr, nullptr);
  if (window->mGlfwWindow == nullptr) {
    QOR_ASSERT_MSG(false, "Vulkan API: Failed to create window.");
    delete_object(allocator, window);
    return nullptr;
  }
  glfwSetWindowCloseCallback(window->mGlfwWindow, &on_close);
  glfwSetKeyCallback(window->mGlfwWindow, &on_key);
  glfwSetMouseButtonCallback(window->mGlfwWindow, &on_mouse_button);
  glfwSetCursorPosCallback(window->mGlfwWindow, &on_cursor);
  glfwSetScrollCallback(window->mGlfwWindow, &on_scroll);
  const VkResult r = glfwCreateWindowSurface(device->mInstance, window->mGlfwWindow, get_allocation_callbacks(), &window->mSurface);
  // A failed surface is left null, so destroy_window skips it and create_swap_chain refuses the
  // window.
  if (!vk_check(r, "Vulkan API: Failed to create window surface!")) window->mSurface = VK_NULL_HANDLE;
  return window;
}

// The surface goes before the native window it was made on; after that, the input queue's pending
// events are cleared.
void destroy_window(Window* window) {
  if (window == nullptr) return;
  if (window->mSurface != VK_NULL_HANDLE)
    vkDestroySurfaceKHR(window->mDevice->mInstance, window->mSurface, get_allocation_callbacks());
  if (window->mGlfwWindow != nullptr) glfwDestroyWindow(window->mGlfwWindow);
  input_queue_clear();
  delete_object(window->mAllocator, window);
}

// While the close flag is set, every poll pushes one more close event and processes no input, so
// the queue is not marked polled.
void poll_window_events(Window* window) {
  if (!usable(window)) return;
  if (glfwWindowShouldClose(window->mGlfwWindow)) {
    input_queue_push(make_close_event());
    return;
  }
  glfwPollEvents();
  // Marked only after glfwPollEvents has run the callbacks that push this poll's events.
  input_queue_mark_polled();
}

// GLFW_CURSOR_DISABLED hides the cursor and keeps it inside the window.
void set_cursor_visible(Window* window, bool visible) {
  if (!usable(window)) return;
  glfwSetInputMode(window->mGlfwWindow, GLFW_CURSOR, visible ? GLFW_CURSOR_NORMAL : GLFW_CURSOR_DISABLED);
}

// The inverse of on_cursor: the screen position minus the window's position. A window at (100, 50)
// with a target of (110, 70) places the cursor at (10, 20) inside the window.
void set_cursor_position(Window* window, int2 position) {
  if (!usable(window)) return;
  int left = 0, top = 0;
  glfwGetWindowPos(window->mGlfwWindow, &left, &top);
  glfwSetCursorPos(window->mGlfwWindow, double(position.x - left), double(position.y - top));
}

int2 get_cursor_position(Window* window) {
  if (!usable(window)) return {};
  int left = 0, top = 0;
  double x = 0.0, y = 0.0;
  glfwGetWindowPos(window->mGlfwWindow, &left, &top);
  glfwGetCursorPos(window->mGlfwWindow, &x, &y);
  // The sum is truncated toward zero, which drops fractions of a pixel.
  return {int32_t(double(left) + x), int32_t(double(top) + y)};
}

int2 get_window_center(Window* window) {
  if (!usable(window)) return {};
  int left = 0, top = 0, width = 0, height = 0;
  glfwGetWindowPos(window->mGlfwWindow, &left, &top);
  glfwGetWindowSize(window->mGlfwWindow, &width, &height);
  // The centre is in screen coordinates and halved with integer division: a window 1919 wide at
  // left 0 gives a centre x of 959.
  return {left + width / 2, top + height / 2};
}

int2 get_window_size(Window* window) {
  if (!usable(window)) return {};
  int width = 0, height = 0;
  // Reads the live size from GLFW, not the mWidth and mHeight kept from creation.
  glfwGetWindowSize(window->mGlfwWindow, &width, &height);
  return {width, height};
}

bool is_window_minimized(Window* window) {
  if (!usable(window)) return false;
  return glfwGetWindowAttrib(window->mGlfwWindow, GLFW_ICONIFIED) == GLFW_TRUE;
}

// Every refusal comes before the record is allocated, so a refused call leaves nothing to release.
// Present support is checked only for the device's graphics family, not for the family of
// presentQueue.
SwapChain* create_swap_chain(GraphicsDevice* device, Window* window, CommandQueue* presentQueue, ETextureFormat format) {
  if (device == nullptr || !device->mWindowSupport) return nullptr;
  if (!usable(window) || !QOR_ASSERT_MSG(presentQueue != nullptr, "Vulkan API: A swap chain needs a present queue."))
    return nullptr;
  if (window->mSurface == VK_NULL_HANDLE) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The window has no surface; no swap chain is made.");
    return nullptr;
  }
  VkBool32 presentable = VK_FALSE;
  VkResult r = vkGetPhysicalDeviceSurfaceSupportKHR(device->mPhysicalDevice, device->mGraphicsFamily, window->mSurface, &presentable);
  if (!vk_check(r, "Vulkan API: Failed to query present support.") || presentable != VK_TRUE) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The graphics queue family cannot present to the window's surface.");
    return nullptr;
  }
  VkSurfaceCapabilitiesKHR caps = {};
  r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device->mPhysicalDevice, window->mSurface, &caps);
  if (!vk_check(r, "Vulkan API: Failed to query the surface capabilities.")) return nullptr;
  // A minimised window reports a zero extent: no swap chain is made, and nothing is logged.
  if (caps.currentExtent.width == 0 || caps.currentExtent.height == 0) return nullptr;  // minimised
  const VkFormat vkFormat = to_vk_format(format);
  if (vkFormat == VK_FORMAT_UNDEFINED || !surface_takes_format(device, window->mSurface, vkFormat)) {
    QOR_LOG_ERROR(kTag, "Vulkan API: The window's surface does not take the swap-chain format %u.", uint32_t(format));
    return nullptr;
  }
  Allocator* allocator = get_graphics_allocator();
  // The allocator is passed twice: once to allocate the record and once to its constructor for the
  // per-image vectors.
  SwapChain* swapChain = new_object<SwapChain>(allocator, allocator);
  if (!check_record(swapChain, "swap chain")) return nullptr;
  swapChain->mDevice = device;
  swapChain->mQueue = presentQueue;
  swapChain->mFormat = vkFormat;
  swapChain->mExtent = caps.currentExtent;
  // IMMEDIATE presents without waiting for vertical blank; a surface that lacks it gets FIFO.
  swapChain->mPresentMode = choose_present_mode(device, window->mSurface, VK_PRESENT_MODE_IMMEDIATE_KHR);
  // Three images, raised to the surface's minimum and capped by its maximum when that is not 0 (0
  // means no limit). A minimum of 2 with a maximum of 8 gives 3, a minimum of 4 gives 4, and a
  // maximum of 2 gives 2.
  uint32_t minImages = kWantedImageCount < caps.minImageCount ? caps.minImageCount : kWantedImageCount;
  if (caps.maxImageCount != 0 && minImages > caps.maxImageCount) minImages = caps.maxImageCount;

  VkSwapchainCreateInfoKHR info = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = window->mSurface;
  info.minImageCount = minImages;
  info.imageFormat = vkFormat;
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = caps.currentExtent;
  info.imageArrayLayers = 1;
  // Besides being drawn into, the images can be the source or destination of copies.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = swapChain->mPresentMode;
  // Not clipped: every pixel is rendered, even where other windows cover it.
  info.clipped = VK_FALSE;
  const VkAllocationCallbacks* callbacks = get_allocation_callbacks();
  r = vkCreateSwapchainKHR(device->mLogicalDevice, &info, callbacks, &swapChain->mSwapchain);
  if (!vk_check(r, "Vulkan API: Failed to create swap chain")) {
    // Nulled so release_swap_chain does not destroy a swap chain that was never made; its vectors
    // are still empty at this point.
    swapChain->mSwapchain = VK_NULL_HANDLE;
    release_swap_chain(swapChain);
    return nullptr;
  }
  // The driver may give more images than minImages, so every per-image vector is sized to the
  // count it actually gave.
  uint32_t count = 0;
  r = vkGetSwapchainImagesKHR(device->mLogicalDevice, swapChain->mSwapchain, &count, nullptr);
  // This short-circuits: a failed query, zero images or any failed resize stops before the image
  // handles are fetched.
  const bool sized = vk_check(r, "Vulkan API: Failed to query the swap chain images.") && count > 0 &&
                     swapChain->mImages.resize(count) && swapChain->mRenderTargets.resize(count) &&
                     swapChain->mRenderFinished.resize(count);
  if (sized) r = vkGetSwapchainImagesKHR(device->mLogicalDevice, swapChain->mSwapchain, &count, swapChain->mImages.data());
  if (!sized || !vk_check(r, "Vulkan API: Failed to query the swap chain images.")) {
    release_swap_chain(swapChain);  // a swap chain without images cannot present anything
    return nullptr;
  }
  const VkSemaphoreCreateInfo semaphoreInfo = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  bool complete = true;
  // Each image gets a RenderTexture record filled in by hand, starting in the undefined layout
  // because it has no content yet.
  for (uint32_t i = 0; i < count; ++i) {
    RenderTexture& rt = swapChain->mRenderTargets[i];
    rt.mAllocator = allocator;
    rt.mDevice = device;
    rt.mImage = swapChain->mImages[i];
    rt.mLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    rt.mWidth = caps.currentExtent.width;
    rt.mHeight = caps.currentExtent.height;
    rt.mDepth = 1;
    rt.mMips = 1;
    rt.mFormat = vkFormat;
    rt.mDimension = ETextureDimension::Tex2D;
    rt.mIsRenderTexture = 1;
    rt.mSampleCount = ESampleCount::Count1;
    VkImageViewCreateInfo view = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = rt.mImage;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = vkFormat;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    r = vkCreateImageView(device->mLogicalDevice, &view, callbacks, &rt.mView);
    // A failed view or semaphore is left null and the loop goes on, so release_swap_chain later
    // meets only null or live handles.
    if (!vk_check(r, "Vulkan API: Failed to create image view for the swap chain image.")) rt.mView = VK_NULL_HANDLE;
    // The single mip view is the same handle as mView; release_swap_chain destroys only mView, so
    // the handle is not destroyed twice.
    rt.mMipViews[0] = rt.mView;
    r = vkCreateSemaphore(device->mLogicalDevice, &semaphoreInfo, callbacks, &swapChain->mRenderFinished[i]);
    if (!vk_check(r, "Vulkan API: Failed to create a render semaphore.")) swapChain->mRenderFinished[i] = VK_NULL_HANDLE;
    complete = complete && rt.mView != VK_NULL_HANDLE && swapChain->mRenderFinished[i] != VK_NULL_HANDLE;
  }
  if (!complete) {  // an image that cannot be drawn into or presented would fail every later frame
    release_swap_chain(swapChain);
    return nullptr;
  }
  return swapChain;
}

void destroy_swap_chain(SwapChain* swapChain) {
  if (swapChain == nullptr) return;
  CommandQueue* queue = swapChain->mQueue;
  // With no queue, nothing is waited on and the swap chain is released at once.
  if (queue != nullptr && queue->mQueue != VK_NULL_HANDLE) {
    // An image still held leaves its acquisition's semaphore signalled: an empty batch waits it off, or the
    // next swap chain's acquisition into the same frame slot would find it signalled.
    if (swapChain->mHeldImage != SwapChain::kNoHeldImage) {
      // The empty batch waits at every stage. It has no fence; the idle wait below covers it.
      const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
      VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.waitSemaphoreCount = 1;
      // The current frame slot's semaphore is the one that the held image's acquisition signalled.
      submit.pWaitSemaphores = &queue->mImageAvailable[queue->mFrameIndex];
      submit.pWaitDstStageMask = &waitStage;
      const VkResult waited = vkQueueSubmit(queue->mQueue, 1, &submit, VK_NULL_HANDLE);
      vk_check(waited, "Vulkan API: Failed to wait on the acquisition of the swap chain's held image.");
      swapChain->mHeldImage = SwapChain::kNoHeldImage;
    }
    // Presentation is not fenced: let the queue finish before the images and semaphores go.
    vkQueueWaitIdle(queue->mQueue);
  }
  // The per-image views, the semaphores and the swap chain go only after the queue has drained.
  release_swap_chain(swapChain);
}

// Hands out the held image again until a submission waits on its acquisition; otherwise it
// acquires the next image, signalling the image-available semaphore of the queue's current frame
// slot. The chosen index is stored in queue->mImageIndex, which present_swap_chain_image reads.
RenderTexture* acquire_swap_chain_render_target(SwapChain* swapChain) {
  if (!QOR_ASSERT_MSG(swapChain != nullptr, "Vulkan API: Not a swap chain.")) return nullptr;
  CommandQueue* queue = swapChain->mQueue;
  if (swapChain->mHeldImage != SwapChain::kNoHeldImage) {
    // No submission waited on the last acquisition (its frame's was not made): the image is still ours and its
    // semaphore still signalled, so this frame draws into it again instead of acquiring one more.
    queue->mImageIndex = swapChain->mHeldImage;
    // An index outside the render targets returns null rather than an element past the end.
    return queue->mImageIndex < swapChain->mRenderTargets.size() ? &swapChain->mRenderTargets[queue->mImageIndex]
                                                                 : nullptr;
  }
  const VkResult r = vkAcquireNextImageKHR(swapChain->mDevice->mLogicalDevice, swapChain->mSwapchain,
                                           kAcquireTimeoutNs, queue->mImageAvailable[queue->mFrameIndex],
                                           VK_NULL_HANDLE, &queue->mImageIndex);
  switch (r) {
    case VK_SUCCESS:
    // A suboptimal swap chain still gave an image, so it is used as on success.
    case VK_SUBOPTIMAL_KHR:
      swapChain->mHeldImage = queue->mImageIndex;
      if (queue->mImageIndex >= swapChain->mRenderTargets.size()) return nullptr;
      return &swapChain->mRenderTargets[queue->mImageIndex];
    case VK_TIMEOUT:
    case VK_NOT_READY:  // nothing acquired, the semaphore untouched
      QOR_LOG_ERROR(kTag, "Vulkan API: No swap chain image became available within %u ms; nothing is presented this frame.",
                    uint32_t(kAcquireTimeoutNs / 1000000u));
      return nullptr;
    case VK_ERROR_DEVICE_LOST:
      QOR_LOG_ERROR(kTag, "Vulkan Device lost.");
      QOR_ASSERT_MSG(false, "Vulkan API: Device lost while acquiring swap chain image.");
      return nullptr;
    // An out-of-date swap chain or a lost surface returns null without a log.
    case VK_ERROR_OUT_OF_DATE_KHR:
    case VK_ERROR_SURFACE_LOST_KHR:
      return nullptr;
    default:
      QOR_LOG_ERROR(kAssertTag, "Vulkan API: Failed to acquire swap chain RT, unsupported error %d.", int(r));
      return nullptr;
  }
}

// Presentation of a submitted frame: waits on the image's render-finished semaphore; advances the frame slot
// whatever the result.
void present_swap_chain_image(CommandQueue* queue, SwapChain* swapChain) {
  // The image index comes from the swap chain's own queue, where acquire_swap_chain_render_target
  // left it, even when `queue` is a different queue.
  CommandQueue* owner = swapChain->mQueue;
  const uint32_t image = owner->mImageIndex;
  VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  // Presentation waits on that image's render-finished semaphore, which the frame's submission
  // signals.
  present.pWaitSemaphores = &swapChain->mRenderFinished[image];
  present.swapchainCount = 1;
  present.pSwapchains = &swapChain->mSwapchain;
  present.pImageIndices = &image;
  const VkResult r = vkQueuePresentKHR(queue->mQueue, &present);
  // Suboptimal and out-of-date results are only warned about; nothing is recreated here.
  if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR)
    QOR_LOG_WARNING(kTag, "Swap chain is out of date or suboptimal, it needs to be recreated.");
  else
    vk_check(r, "Vulkan API: Failed to present the swap chain image.");
  // The frame slot advances on every call, wrapping to 0 after kFramesInFlight - 1.
  owner->mFrameIndex = (owner->mFrameIndex + 1) % kFramesInFlight;
}

}  // namespace qor::vk_backend
