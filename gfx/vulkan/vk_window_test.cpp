// Window, swap chain and input tests. Without a display (DISPLAY unset) window creation must fail cleanly and
// the rest of the backend keep working. With one (CTest runs this program under Xvfb as well), a window is
// opened, frames are presented and the X display is captured (ImageMagick's `import`), and input injected
// with xdotool must arrive in the input queue with the expected codes, in order.
#include "gfx/vulkan/vk_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "core/testing/test_logger.h"
#include "gfx/testing/gpu_test_env.h"
#include "gfx/testing/screen_capture.h"
#include "gfx/vulkan/vk_imgui.h"
#include "gfx/input_queue.h"

// Last: X11's headers define macros (None, Status, ...) that would clash with the engine's names.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

namespace qor {
namespace {

using testing::capture_screen_until;
using testing::GpuTest;
using testing::has_display;
using testing::Screenshot;
using testing::shell;

std::vector<InputEvent> drain() {
  std::vector<InputEvent> events;
  InputEvent event;
  while (input_queue_pop(event)) events.push_back(event);
  return events;
}

class WindowTest : public GpuTest {
 protected:
  void TearDown() override {
    if (device != nullptr) {
      imgui_destroy(overlay);
      destroy_swap_chain(swapChain);
      destroy_window(window);
    }
    input_queue_clear();
    GpuTest::TearDown();
  }

  // Opens the window (and its swap chain); false when there is no display to open it on.
  bool open(uint32_t width, uint32_t height, const char* title) {
    window = create_window(device, width, height, title);
    if (window == nullptr) return false;
    swapChain = create_swap_chain(device, window, queue, ETextureFormat::BGRA8_UNorm);
    return swapChain != nullptr;
  }

  // One presented frame: cleared to `color`, then what `draw` records into the image.
  template <typename Draw>
  void present(const float4& color, Draw&& draw) {
    RenderTexture* image = acquire_swap_chain_render_target(swapChain);
    ASSERT_NE(image, nullptr);
    begin_command_buffer(cmd);
    cmdb_clear_render_texture(cmd, image, &color);
    draw(image);
    cmdb_prepare_present(cmd, image, swapChain);
    end_command_buffer(cmd);
    submit_command_buffer(queue, cmd);
    wait_command_queue(queue);
  }
  void present_cleared(const float4& color) {
    present(color, [](RenderTexture*) {});
  }

  // Lets the X server deliver what xdotool sent, polling the window meanwhile.
  void pump(int rounds = 10) {
    for (int i = 0; i < rounds; ++i) {
      poll_window_events(window);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // One presented frame: cleared to `color`, then the overlay's window (title "overlay") drawn at `at`.
  void present_with_overlay(const float4& color, ImVec2 at, ImVec2 size) {
    present(color, [&](RenderTexture* image) {
      cmdb_set_viewport(cmd, 0, 0, image->mWidth, image->mHeight);
      imgui_new_frame(overlay);
      ImGui::SetNextWindowPos(at);
      ImGui::SetNextWindowSize(size);
      ImGui::Begin("overlay");
      ImGui::Text("frame");
      ImGui::End();
      imgui_end_frame(overlay);
      cmdb_set_render_target(cmd, image);
      imgui_render(cmd, overlay, image);
    });
  }

  // Polls (collecting the events) until `done` holds for what was collected, or 5 seconds have passed.
  template <typename Done>
  std::vector<InputEvent> collect_until(Done&& done) {
    std::vector<InputEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done(events) && std::chrono::steady_clock::now() < deadline) {
      poll_window_events(window);
      for (const InputEvent& e : drain()) events.push_back(e);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pump(3);  // anything that should not be there has a chance to arrive
    for (const InputEvent& e : drain()) events.push_back(e);
    return events;
  }

  Window* window = nullptr;
  SwapChain* swapChain = nullptr;
  ImGuiInstance* overlay = nullptr;
};

// Holds one X connection for the whole program: an X server resets when its last client leaves and refuses
// connections meanwhile, which would fail the next test's device (each device starts and stops GLFW).
class KeepDisplayOpen : public ::testing::Environment {
 public:
  void SetUp() override {
    if (has_display()) mDisplay = XOpenDisplay(nullptr);
  }
  void TearDown() override {
    if (mDisplay != nullptr) XCloseDisplay(mDisplay);
    mDisplay = nullptr;
  }

 private:
  Display* mDisplay = nullptr;
};
const ::testing::Environment* const kKeepDisplayOpen = ::testing::AddGlobalTestEnvironment(new KeepDisplayOpen);

TEST_F(WindowTest, HeadlessCreationFailsCleanly) {
  if (has_display()) GTEST_SKIP() << "a display is present";
  EXPECT_FALSE(device->mWindowSupport);
  EXPECT_EQ(create_window(device, 64, 64, "headless"), nullptr);
  EXPECT_EQ(create_swap_chain(device, nullptr, queue, ETextureFormat::BGRA8_UNorm), nullptr);
  // The rest of the backend keeps working.
  GraphicsBuffer* buffer = create_buffer(device, 64, 4, EBufferType::Upload, 0, "after headless");
  ASSERT_NE(buffer, nullptr);
  run([&] {});
  destroy_buffer(buffer);
}

TEST_F(WindowTest, SwapChainMatchesTheSurfaceAndPresentsThreeFrames) {
  if (!has_display()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(open(160, 120, "qor swap chain test"));
  EXPECT_EQ(get_window_size(window), (int2{160, 120}));
  EXPECT_FALSE(is_window_minimized(window));
  const uint32_t images = swapChain->mImages.size();
  EXPECT_GE(images, 1u);
  EXPECT_EQ(swapChain->mRenderTargets.size(), images);
  EXPECT_EQ(swapChain->mRenderFinished.size(), images);
  EXPECT_EQ(swapChain->mPresentMode, VK_PRESENT_MODE_IMMEDIATE_KHR);
  for (uint32_t i = 0; i < images; ++i) {
    EXPECT_EQ(swapChain->mRenderTargets[i].mWidth, swapChain->mExtent.width) << i;
    EXPECT_EQ(swapChain->mRenderTargets[i].mHeight, swapChain->mExtent.height) << i;
    EXPECT_NE(swapChain->mRenderTargets[i].mView, VK_NULL_HANDLE) << i;
  }
  EXPECT_EQ(device->mLiveTextures.load(), 0u);  // swap-chain images are not counted as textures
  for (int frame = 0; frame < 3; ++frame) present_cleared(float4{0.0f, 1.0f, 0.0f, 1.0f});
  EXPECT_EQ(queue->mFrameIndex, 0u);  // three presentations bring the frame slot round
  pump(3);
  const int2 center = get_window_center(window);
  Screenshot shot;
  // Green, tolerance 0: a cleared 8-bit UNORM image.
  const bool green = capture_screen_until("window_three_frames", shot, [&](const Screenshot& s) {
    if (uint32_t(center.x) >= s.width || uint32_t(center.y) >= s.height) return false;
    const uint8_t* pixel = s.at(uint32_t(center.x), uint32_t(center.y));
    return pixel[0] == 0 && pixel[1] == 255 && pixel[2] == 0;
  });
  EXPECT_TRUE(green) << "the window centre does not show the clear colour (see window_three_frames.png)";
}

TEST_F(WindowTest, RecreatedSwapChainKeepsPresenting) {
  if (!has_display()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(open(96, 64, "qor recreate test"));
  present_cleared(float4{1.0f, 0.0f, 0.0f, 1.0f});
  destroy_swap_chain(swapChain);
  swapChain = create_swap_chain(device, window, queue, ETextureFormat::BGRA8_UNorm);
  ASSERT_NE(swapChain, nullptr);
  for (int frame = 0; frame < 4; ++frame) present_cleared(float4{0.0f, 0.0f, 1.0f, 1.0f});
  // A format the surface does not take gives no swap chain, with an error.
  SwapChain* refused = create_swap_chain(device, window, queue, ETextureFormat::R32_Float);
  EXPECT_EQ(refused, nullptr);
}

TEST_F(WindowTest, CursorPositionsAreScreenCoordinates) {
  if (!has_display()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(open(120, 80, "qor cursor test"));
  present_cleared(float4{0.0f, 0.0f, 0.0f, 1.0f});
  pump(3);
  const int2 center = get_window_center(window), extent = get_window_size(window);
  EXPECT_EQ(extent, (int2{120, 80}));
  const int2 targets[] = {center, {center.x - 50, center.y - 30}, {center.x + 17, center.y + 9}};
  for (const int2& target : targets) {
    set_cursor_position(window, target);
    pump(2);
    EXPECT_EQ(get_cursor_position(window), target) << target.x << ", " << target.y;
  }
  set_cursor_visible(window, false);
  EXPECT_EQ(glfwGetInputMode(window->mGlfwWindow, GLFW_CURSOR), GLFW_CURSOR_DISABLED);
  set_cursor_visible(window, true);
  EXPECT_EQ(glfwGetInputMode(window->mGlfwWindow, GLFW_CURSOR), GLFW_CURSOR_NORMAL);
}

TEST_F(WindowTest, PresentModeFallsBackToFifoAndASurfacelessWindowGetsNoSwapChain) {
  if (!has_display()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(open(64, 48, "qor present mode test"));
  struct Case { VkPresentModeKHR wanted, expected; bool warns; };
  const Case cases[] = {
      {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR, false},
      {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_KHR, false},
      {VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR, VK_PRESENT_MODE_FIFO_KHR, true},  // not offered here
  };
  for (const Case& c : cases) {
    testing::CapturingLogger logger;
    EXPECT_EQ(vk_backend::choose_present_mode(device, window->mSurface, c.wanted), c.expected) << int(c.wanted);
    ASSERT_EQ(logger.messages.size(), c.warns ? 1u : 0u) << int(c.wanted);
    if (c.warns) {
      EXPECT_EQ(logger.messages[0].level, ELogLevel::Warning);
    }
  }
  // A window whose surface could not be made: no swap chain, and nothing is asked of the driver.
  const VkSurfaceKHR surface = window->mSurface;
  window->mSurface = VK_NULL_HANDLE;
  EXPECT_EQ(create_swap_chain(device, window, queue, ETextureFormat::BGRA8_UNorm), nullptr);
  window->mSurface = surface;
}

TEST_F(WindowTest, HeadlessOverlayIsRefused) {
  EXPECT_EQ(imgui_create(device, nullptr, ETextureFormat::BGRA8_UNorm), nullptr);
}

TEST_F(WindowTest, OverlayDrawsOverTheClearedImageAndRebuildsItsFramebuffers) {
  if (!has_display()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(open(256, 192, "qor overlay test"));
  overlay = imgui_create(device, window, ETextureFormat::BGRA8_UNorm);
  ASSERT_NE(overlay, nullptr);
  const uint32_t images = swapChain->mImages.size();
  const uint32_t perRound = images < 3 ? images : 3;  // distinct images met in three frames
  const float4 red{1.0f, 0.0f, 0.0f, 1.0f};
  const ImVec2 at(24.0f, 16.0f), size(120.0f, 96.0f);
  for (int frame = 0; frame < 3; ++frame) present_with_overlay(red, at, size);
  EXPECT_EQ(vk_backend::imgui_framebuffers_made(overlay), perRound);
  EXPECT_EQ(vk_backend::imgui_framebuffer_count(overlay), perRound);
  for (int frame = 0; frame < 3; ++frame) present_with_overlay(red, at, size);
  EXPECT_EQ(vk_backend::imgui_framebuffers_made(overlay), images < 6 ? images : 6u) << "steady frames reuse them";
  pump(3);

  // The screen: the clear colour around the overlay's window, the window's dark body at its place.
  const int2 center = get_window_center(window), extent = get_window_size(window);
  const int32_t left = center.x - extent.x / 2, top = center.y - extent.y / 2;
  struct Probe { const char* name; int32_t x, y; bool overlay; };
  const Probe probes[] = {
      {"inside the overlay window", int32_t(at.x + size.x / 2), int32_t(at.y + size.y / 2), true},
      {"left of it", int32_t(at.x / 2), int32_t(at.y + size.y / 2), false},
      {"below it", int32_t(at.x + size.x / 2), int32_t(at.y + size.y + 20), false},
      {"bottom right corner", 250, 186, false},
  };
  // Inside: the style's window background, nearly opaque dark grey. Outside: the exact clear colour, since
  // the overlay loads the image and never clears it.
  auto matches = [&](const Screenshot& s, const Probe& p) {
    const uint8_t* pixel = s.at(uint32_t(left + p.x), uint32_t(top + p.y));
    return p.overlay ? pixel[0] < 100 : (pixel[0] == 255 && pixel[1] == 0 && pixel[2] == 0);
  };
  Screenshot shot;
  const bool shown = capture_screen_until("window_overlay", shot, [&](const Screenshot& s) {
    if (uint32_t(left + 256) > s.width || uint32_t(top + 192) > s.height) return false;
    for (const Probe& p : probes)
      if (!matches(s, p)) return false;
    return true;
  });
  EXPECT_TRUE(shown) << "see window_overlay.png";
  if (shown) {
    for (const Probe& p : probes) EXPECT_TRUE(matches(shot, p)) << p.name;
  }

  // A window change: framebuffers released, swap chain re-created, overlay moved to the window, then the
  // next frames make their framebuffers again.
  imgui_release_framebuffers(overlay);
  EXPECT_EQ(vk_backend::imgui_framebuffer_count(overlay), 0u);
  destroy_swap_chain(swapChain);
  swapChain = create_swap_chain(device, window, queue, ETextureFormat::BGRA8_UNorm);
  ASSERT_NE(swapChain, nullptr);
  imgui_set_window(overlay, window);
  const uint32_t before = vk_backend::imgui_framebuffers_made(overlay);
  for (int frame = 0; frame < 3; ++frame) present_with_overlay(red, at, size);
  EXPECT_EQ(vk_backend::imgui_framebuffer_count(overlay), perRound);
  EXPECT_EQ(vk_backend::imgui_framebuffers_made(overlay), before + perRound);
}

TEST_F(WindowTest, InjectedInputArrivesInOrder) {
  if (!has_display()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(open(200, 150, "qor input test"));
  present_cleared(float4{0.0f, 0.0f, 0.0f, 1.0f});
  pump();
  const int2 center = get_window_center(window);
  ASSERT_EQ(shell("xdotool mousemove " + std::to_string(center.x) + " " + std::to_string(center.y)), 0);
  std::vector<InputEvent> events = collect_until([&](const std::vector<InputEvent>& got) {
    return !got.empty() && got.back().mType == 2 && got.back().mPayload.cursor.x == float(center.x) &&
           got.back().mPayload.cursor.y == float(center.y);
  });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().mType, 2u);
  EXPECT_EQ(events.back().mPayload.cursor.x, float(center.x));
  EXPECT_EQ(events.back().mPayload.cursor.y, float(center.y));
  EXPECT_TRUE(input_queue_polled());

  // Buttons: X button 1 left, 2 middle, 3 right; 4 and 5 are the wheel (up: +1, down: -1). Key "a" is 65.
  ASSERT_EQ(shell("xdotool click 1 click 3 click 2 click 4 click 5 key a"), 0);
  events = collect_until([](const std::vector<InputEvent>& got) {
    return !got.empty() && got.back().mType == 6;  // the key release comes last
  });
  struct Expected { uint32_t type, word; uint8_t pressed; float scroll; };
  const Expected expected[] = {
      {4, 0, 1, 0}, {4, 0, 0, 0}, {4, 2, 1, 0}, {4, 2, 0, 0}, {4, 1, 1, 0}, {4, 1, 0, 0},
      {3, 0, 0, 1.0f}, {3, 0, 0, -1.0f}, {5, GLFW_KEY_A, 0, 0}, {6, GLFW_KEY_A, 0, 0},
  };
  std::vector<InputEvent> relevant;
  for (const InputEvent& e : events)
    if (e.mType != 2) relevant.push_back(e);  // a click may come with a cursor report
  ASSERT_EQ(relevant.size(), std::size(expected));
  for (size_t i = 0; i < relevant.size(); ++i) {
    const InputEvent& e = relevant[i];
    EXPECT_EQ(e.mType, expected[i].type) << i;
    if (e.mType == 4) {
      EXPECT_EQ(e.mPayload.mouse.button, expected[i].word) << i;
      EXPECT_EQ(e.mPayload.mouse.pressed, expected[i].pressed) << i;
    } else if (e.mType == 3) {
      EXPECT_EQ(e.mPayload.scroll, expected[i].scroll) << i;
    } else {
      EXPECT_EQ(e.mPayload.key, expected[i].word) << i;
    }
  }

  // Holding a key pushes one press and one release, no repeats.
  ASSERT_EQ(shell("xdotool keydown b sleep 0.7 keyup b"), 0);
  events = collect_until([](const std::vector<InputEvent>& got) { return !got.empty() && got.back().mType == 6; });
  std::vector<uint32_t> keyTypes;
  for (const InputEvent& e : events)
    if (e.mType == 5 || e.mType == 6) keyTypes.push_back(e.mType);
  EXPECT_EQ(keyTypes, (std::vector<uint32_t>{5, 6}));

  // The close request (the window manager's delete message, sent as a client would) is seen by polling:
  // every later poll pushes a close event and nothing else.
  Display* display = glfwGetX11Display();
  ::Window xWindow = glfwGetX11Window(window->mGlfwWindow);
  XEvent message = {};
  message.xclient.type = ClientMessage;
  message.xclient.window = xWindow;
  message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  message.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, xWindow, False, NoEventMask, &message);
  XFlush(display);
  pump();
  ASSERT_EQ(shell("xdotool click 1"), 0);
  pump(3);
  events = drain();
  ASSERT_GE(events.size(), 3u);
  for (const InputEvent& e : events) EXPECT_EQ(e.mType, 0u);
}

}  // namespace
}  // namespace qor
