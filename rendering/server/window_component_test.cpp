// Window component tests. Without a display the window cannot open: start-up logs it and frames still render
// and read back. With one (CTest runs the WindowComponent cases again under Xvfb), the rendered scene must
// appear in the window (a screenshot of the X screen against the host readback), frames keep presenting when
// the window's size differs from the colour target's, frames after ones whose Post Render was not submitted
// present again, and input injected with xdotool reaches the component's listeners in order at the next update.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/test_logger.h"
#include "gfx/input_queue.h"
#include "gfx/testing/screen_capture.h"
#include "gfx/vulkan/vk_test_hooks.h"
#include "gfx/vulkan/vk_window.h"
#include "rendering/passes/pass_release.h"
#include "rendering/server/testing/server_test_env.h"
#include "shaders/shader_ids.h"

// Last: X11's headers define macros that would clash with the engine's names.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace qor {
namespace {

using testing::capture_screen;
using testing::CapturingLogger;
using testing::has_display;
using testing::Screenshot;
using testing::ServerTest;
using testing::shell;
using testing::TestBox;
using testing::TestCamera;

constexpr uint32_t kWindowFlags = uint32_t(ERenderingServerFlags::Window | ERenderingServerFlags::CudaInterop |
                                           ERenderingServerFlags::HostReadback);
const TestCamera kCamera = {{0.0f, 0.0f, 6.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {64, 64}};
const std::vector<TestBox> kBoxes = {{1, "red", {-0.8f, 0.0f, 0.0f}, {0.9f, 0.1f, 0.1f}},
                                     {2, "blue", {0.8f, 0.0f, 0.0f}, {0.1f, 0.2f, 0.9f}}};

bool record_event(Renderer* renderer, const void* args, void* user) {
  EXPECT_EQ(renderer, nullptr) << "listeners get no renderer";
  static_cast<std::vector<InputEvent>*>(user)->push_back(*static_cast<const InputEvent*>(args));
  return true;
}

class WindowComponentTest : public ServerTest {
 protected:
  void TearDown() override {
    ServerTest::TearDown();
    input_queue_clear();
  }
  void start_with_scene() {
    start(64, 64, kWindowFlags);
    if (IsSkipped() || HasFatalFailure()) return;
    window = server->window_component();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(server->load_scene_file(scene_file("window.json", kBoxes, &kCamera).c_str()));
    StageCallback listener;
    listener.function = &record_event;
    listener.userData = &events;
    ASSERT_TRUE(window->mInputListeners.push_back(listener));
  }
  // Updates (which polls the window) until `done` holds for the events seen, or 5 seconds have passed.
  template <typename Done>
  void update_until(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      server->update();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 3; ++i) {  // anything that should not be there has a chance to arrive
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      server->update();
    }
  }

  // Renders and captures the X screen, up to 20 frames, until the window's middle 64 x 64 pixels show `bgra` (the
  // host readback of the colour target, blue-green-red-alpha) at a few sample points. False when they never do
  // or a frame fails; the last capture is left as <capture>.png.
  bool window_shows(const std::vector<uint8_t>& bgra, const char* capture) {
    const int2 center = get_window_center(window->mWindow);
    const int2 origin = {center.x - 32, center.y - 32};
    // Sample points across the image: on the red box, on the blue box, and the background.
    const uint2 samples[] = {{32 - 10, 32}, {32 + 10, 32}, {4, 4}, {32, 60}, {50, 20}};
    Screenshot shot;
    for (int attempt = 0; attempt < 20; ++attempt) {
      server->update();
      const bool rendered = server->render(0);
      if (!rendered) {
        ADD_FAILURE() << "frame " << attempt << " of the comparison failed";
        return false;
      }
      if (!capture_screen(capture, shot)) continue;
      bool same = true;
      for (const uint2& s : samples) {
        const int64_t sx = int64_t(origin.x) + s.x, sy = int64_t(origin.y) + s.y;
        if (sx < 0 || sy < 0 || sx >= int64_t(shot.width) || sy >= int64_t(shot.height)) {
          same = false;
          break;
        }
        const uint8_t* screen = shot.at(uint32_t(sx), uint32_t(sy));
        const uint8_t* target = &bgra[(s.y * 64 + s.x) * 4];
        for (int c = 0; c < 3; ++c) same = same && std::abs(int(screen[c]) - int(target[2 - c])) <= 1;
      }
      if (same) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  WindowComponent* window = nullptr;
  std::vector<InputEvent> events;
};

TEST_F(WindowComponentTest, WithoutADisplayTheWindowFailsCleanlyAndFramesStillRender) {
  if (has_display()) GTEST_SKIP() << "a display is present";
  CapturingLogger logger;
  start_with_scene();
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_TRUE(logger.saw("startup: Failed to create a window."));
  EXPECT_EQ(window->mWindow, nullptr);
  EXPECT_EQ(window->mOpen, 1u) << "start-up reports the component open whatever the window did";
  EXPECT_EQ(window->mFormat, uint32_t(ETextureFormat::BGRA8_SRGB));
  EXPECT_TRUE(server->update());
  ASSERT_TRUE(server->render(0));
  EXPECT_EQ(ServerTest::read_buffer(server->readback_component()->mReadbackBuffer, 64 * 64 * 4), read_color_target());
}

TEST_F(WindowComponentTest, EventsPushedBeforeAnUpdateReachTheListenersInOrderAndACloseClearsOpen) {
  start_with_scene();
  if (IsSkipped() || HasFatalFailure()) return;
  while (server->update() && input_queue_pending() != 0) {
  }
  events.clear();
  ASSERT_TRUE(input_queue_push(make_mouse_button_event(EMouseButton::Left, true)));
  ASSERT_TRUE(input_queue_push(make_mouse_button_event(EMouseButton::Right, false)));
  ASSERT_TRUE(input_queue_push(make_close_event()));
  EXPECT_EQ(window->mOpen, 1u);
  EXPECT_TRUE(server->update());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].mType, 4u);
  EXPECT_EQ(events[0].mPayload.mouse.button, 0u);
  EXPECT_EQ(events[0].mPayload.mouse.pressed, 1u);
  EXPECT_EQ(events[1].mType, 4u);
  EXPECT_EQ(events[1].mPayload.mouse.button, 2u);
  EXPECT_EQ(events[1].mPayload.mouse.pressed, 0u);
  EXPECT_EQ(events[2].mType, 0u);
  EXPECT_EQ(window->mOpen, 0u) << "a close request clears the open flag";
}

TEST_F(WindowComponentTest, TheRenderedSceneAppearsInTheWindow) {
  if (!has_display()) GTEST_SKIP() << "no display";
  start_with_scene();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NE(window->mWindow, nullptr);
  ASSERT_NE(window->mSwapChain, nullptr);
  for (int frame = 0; frame < 3; ++frame) {
    server->update();
    ASSERT_TRUE(server->render(0));
  }
  // The readback holds the colour target's bytes in its blue-green-red-alpha order.
  const std::vector<uint8_t> bgra = ServerTest::read_buffer(server->readback_component()->mReadbackBuffer, 64 * 64 * 4);
  ASSERT_EQ(bgra.size(), 64u * 64 * 4);
  const bool same = window_shows(bgra, "server_window");
  EXPECT_TRUE(same) << "the window does not show the rendered image (see server_window.png)";
  const uint8_t* red = &bgra[(32 * 64 + 22) * 4];
  const uint8_t* blue = &bgra[(32 * 64 + 42) * 4];
  EXPECT_GT(red[2], red[0] + 40) << "the left sample is on the red box";
  EXPECT_GT(blue[0], blue[2] + 40) << "the right sample is on the blue box";
}

TEST_F(WindowComponentTest, FramesKeepPresentingWhenTheWindowAndTheColourTargetDifferInSize) {
  if (!has_display()) GTEST_SKIP() << "no display";
  start_with_scene();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NE(window->mWindow, nullptr);
  for (const int2 size : {int2{100, 90}, int2{40, 30}}) {
    SCOPED_TRACE(std::to_string(size.x) + "x" + std::to_string(size.y));
    glfwSetWindowSize(window->mWindow->mGlfwWindow, size.x, size.y);
    update_until([&] { return get_window_size(window->mWindow) == size; });
    // The swap chain is made again for the surface's new extent; the colour target stays 64 x 64.
    window->drop_swap_chain();
    for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE(server->render(0));
    ASSERT_NE(window->mSwapChain, nullptr);
    EXPECT_EQ(window->mSwapChain->mExtent.width, uint32_t(size.x));
    EXPECT_EQ(window->mSwapChain->mExtent.height, uint32_t(size.y));
  }
}

// A frame whose Post Render is not submitted (its recording refused: the host readback's pack shader has no
// pipeline; or its submission refused by the driver) answers failed and presents nothing, yet the swap-chain
// image it acquired must not stay acquired. The frames after it render and present the scene (which the new
// window never showed before), on the same swap chain, with no ERROR and no validation message; no acquisition
// waits for good (a hang fails by the CTest case's timeout). Rows: one refused frame, more refused frames in a
// row than the swap chain has images, a refused frame whose swap chain is then dropped (as a resize does) while
// it still holds the image, and Post Render submissions the driver refuses.
TEST_F(WindowComponentTest, FramesAfterRefusedPostRendersPresentTheScene) {
  if (!has_display()) GTEST_SKIP() << "no display";
  struct Case {
    const char* what;
    uint32_t refusedFrames;
    bool dropSwapChain;      // after the refused frames: the next frame makes a new swap chain
    bool driverRefuses;      // the driver refuses the Post Render submission instead of a command its recording
  };
  const Case cases[] = {{"one refused frame", 1, false, false},
                        {"six refused frames in a row", 6, false, false},
                        {"a refused frame, then a new swap chain", 1, true, false},
                        {"three submissions refused by the driver in a row", 3, false, true},
                        {"a submission refused by the driver, then a new swap chain", 1, true, true}};
  const std::string notSubmitted =
      "Vulkan API: A command of the command buffer was not recorded; the command buffer is not submitted.";
  const std::string postRenderNotRun = "Renderer: The GPU did not run the Post Render phase.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_with_scene();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(window->mSwapChain, nullptr);
    const SwapChain* swapChain = window->mSwapChain;
    ASSERT_LT(window->mSwapChain->mImages.size(), 6u) << "the second row must outnumber the images";
    ReadbackComponent* readback = server->readback_component();
    ASSERT_NE(readback, nullptr);
    ComputeShader* packShader = readback->mPackShader;
    ComputeShader* refusedShader = nullptr;
    if (!c.driverRefuses) {
      vk_backend::testing::refuse_pipeline_builds("pack_rgb8");
      refusedShader = create_library_compute_shader(server->mRenderer.mDevice, shaders::pack_rgb8);
      vk_backend::testing::refuse_pipeline_builds(nullptr);
      ASSERT_NE(refusedShader, nullptr);
      readback->mPackShader = refusedShader;
      readback->mMode = 2;
      readback->mRegionWidth = 64;
      readback->mRegionHeight = 64;
    }
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      for (uint32_t frame = 0; frame < c.refusedFrames; ++frame) {
        server->update();
        if (c.driverRefuses) vk_backend::testing::fail_submission_after(2);  // Pre Render, Render, then Post Render
        const bool rendered = server->render(0);
        EXPECT_FALSE(rendered) << "refused frame " << frame;
      }
      EXPECT_EQ(logger.count(postRenderNotRun), c.refusedFrames);
      EXPECT_EQ(logger.count(notSubmitted), c.driverRefuses ? 0u : c.refusedFrames);
    }
    readback->mPackShader = packShader;
    readback->mMode = 0;
    release_compute_shader(&refusedShader);
    if (c.dropSwapChain) window->drop_swap_chain();
    {
      CapturingLogger logger(uint8_t(ELogLevel::Error));
      server->update();
      const bool rendered = server->render(0);
      ASSERT_TRUE(rendered) << "the first frame after the refused ones";
      const std::vector<uint8_t> bgra = ServerTest::read_buffer(readback->mReadbackBuffer, 64 * 64 * 4);
      ASSERT_EQ(bgra.size(), 64u * 64 * 4);
      const bool shown = window_shows(bgra, "server_window_after_refusal");
      EXPECT_TRUE(shown) << "the window does not show the frames after the refused ones (see "
                            "server_window_after_refusal.png)";
      if (!c.dropSwapChain)
        EXPECT_EQ(window->mSwapChain, swapChain) << "the frames after the refused ones made a new swap chain";
      for (const testing::LoggedMessage& m : logger.messages) ADD_FAILURE() << "ERROR: " << m.text;
    }
    server->shutdown();
    events.clear();
  }
}

TEST_F(WindowComponentTest, InjectedInputReachesTheListenersInOrder) {
  if (!has_display()) GTEST_SKIP() << "no display";
  start_with_scene();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_NE(window->mWindow, nullptr);
  ASSERT_TRUE(server->render(0));
  const int2 center = get_window_center(window->mWindow);
  ASSERT_EQ(shell("xdotool mousemove " + std::to_string(center.x) + " " + std::to_string(center.y)), 0);
  update_until([&] { return !events.empty() && events.back().mType == 2; });
  events.clear();
  ASSERT_EQ(shell("xdotool click 1 click 3 key a"), 0);
  update_until([&] { return !events.empty() && events.back().mType == 6; });
  struct Expected {
    uint32_t type, word;
    uint8_t pressed;
  };
  const Expected expected[] = {{4, 0, 1}, {4, 0, 0}, {4, 2, 1}, {4, 2, 0}, {5, GLFW_KEY_A, 0}, {6, GLFW_KEY_A, 0}};
  std::vector<InputEvent> relevant;
  for (const InputEvent& e : events)
    if (e.mType != 2) relevant.push_back(e);  // a click may come with a cursor report
  ASSERT_EQ(relevant.size(), std::size(expected));
  for (size_t i = 0; i < relevant.size(); ++i) {
    EXPECT_EQ(relevant[i].mType, expected[i].type) << i;
    if (expected[i].type == 4) {
      EXPECT_EQ(relevant[i].mPayload.mouse.button, expected[i].word) << i;
      EXPECT_EQ(relevant[i].mPayload.mouse.pressed, expected[i].pressed) << i;
    } else {
      EXPECT_EQ(relevant[i].mPayload.key, expected[i].word) << i;
    }
  }
  EXPECT_EQ(input_queue_pending(), 0u);
  EXPECT_EQ(window->mOpen, 1u);
}

}  // namespace
}  // namespace qor
