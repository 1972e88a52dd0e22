// Tests of RenderingProfiler: the name tables, marker colours from the name hash, out-of-range indices
// reported and ignored, timing validity, a frame on the software driver whose unrecorded passes stay zero,
// a refused table allocation failing startup with every table empty, and the window: its first size and a bar
// for each valid timing only.
#include "rendering/resources/rendering_profiler.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>

#include "core/hash.h"
#include "core/testing/test_logger.h"
#include "gfx/testing/failing_allocator.h"
#include "gfx/testing/gpu_test_env.h"

namespace qor {
namespace {

using testing::CapturingLogger;

// The colour the rule gives, written out: 32-bit FNV-1a (offset 0x84222325, prime 435 = 0x1B3).
float4 expected_color(const char* name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char* c = name; *c; ++c) h = (h ^ uint8_t(*c)) * 0x100000001b3ull;
  const uint32_t low = uint32_t(h);
  return {float(low & 255) / 255.0f, float((low >> 8) & 255) / 255.0f, float((low >> 16) & 255) / 255.0f, 1.0f};
}

TEST(RenderingProfilerNames, TablesAndUnknownIndices) {
  struct Case { uint32_t pass; const char* name; const char* shortName; uint32_t row; };
  const Case cases[] = {{0, "Pre Render", "PreR", 0},     {1, "Post Render", "PstT", 0},
                        {8, "Reference PT", "PTRef", 1},  {14, "Post Process", "PP", 2},
                        {16, "Voxel Light Field Trace", "VLFTrace", 1}, {17, "Unkown", "Unkown", 0}};
  for (const Case& c : cases) {
    EXPECT_STREQ(profiler_pass_name(c.pass), c.name);
    EXPECT_STREQ(profiler_pass_short_name(c.pass), c.shortName);
    EXPECT_EQ(profiler_pass_row(c.pass), c.row);
  }
  EXPECT_STREQ(profiler_phase_label(3), "PostRender");
  EXPECT_STREQ(profiler_phase_name(3), "Post Render");
  EXPECT_STREQ(profiler_phase_name(4), "Unkown");
}

TEST(RenderingProfilerNames, MarkerColourIsTheLowWordOfTheNameHash) {
  // "a": (0x84222325 ^ 0x61) x 435 mod 2^32 = 0x8601EC8C: red 0x8C, green 0xEC, blue 0x01.
  const float4 a = profiler_marker_color("a");
  EXPECT_FLOAT_EQ(a.x, 0x8C / 255.0f);
  EXPECT_FLOAT_EQ(a.y, 0xEC / 255.0f);
  EXPECT_FLOAT_EQ(a.z, 0x01 / 255.0f);
  EXPECT_FLOAT_EQ(a.w, 1.0f);
  for (uint32_t i = 0; i < kProfilerPassCount; ++i) {
    const float4 got = profiler_marker_color(profiler_pass_name(i));
    const float4 want = expected_color(profiler_pass_name(i));
    EXPECT_EQ(got.x, want.x) << i;
    EXPECT_EQ(got.y, want.y) << i;
    EXPECT_EQ(got.z, want.z) << i;
  }
}

TEST(RenderingProfilerNames, ATimingIsValidOnlyWithADistinctSpanAboveOneMicrosecond) {
  struct Case { ProfilerTiming t; bool valid; };
  const Case cases[] = {{{0, 10, 10}, false}, {{10, 0, 10}, false}, {{5, 5, 10}, false},
                        {{10, 20, 1}, false}, {{10, 20, 2}, true}};
  for (const Case& c : cases) EXPECT_EQ(c.t.is_valid(), c.valid) << c.t.begin << " " << c.t.end << " " << c.t.elapsed;
}

class RenderingProfilerTest : public testing::GpuTest {};

TEST_F(RenderingProfilerTest, AFrameTimesWhatRanAndLeavesTheRestAtZero) {
  RenderingProfiler profiler(memory_globals::get_system_allocator());
  ASSERT_TRUE(profiler.startup(device));
  ASSERT_EQ(profiler.mQueries.size(), 17u);
  EXPECT_EQ(profiler.mMarkerColors[5].x, expected_color("Batch").x);
  profiler.reset();
  profiler.begin_phase(2);
  GraphicsBuffer* a = create_buffer(device, 1 << 20, 4, EBufferType::DeviceLocal, 0, "a");
  GraphicsBuffer* b = create_buffer(device, 1 << 20, 4, EBufferType::DeviceLocal, 0, "b");
  run([&] {
    profiler.begin_pass(cmd, 12);
    for (int i = 0; i < 8; ++i) cmdb_copy_buffer(cmd, a, 0, b, 0, 1 << 20);
    profiler.end_pass(cmd, 12);
  });
  profiler.end_phase(2);
  profiler.resolve();
  EXPECT_NE(profiler.mPasses[12].begin, 0u);
  EXPECT_GE(profiler.mPasses[12].end, profiler.mPasses[12].begin);
  for (uint32_t i : {7u, 8u, 9u, 10u, 11u, 15u}) {
    EXPECT_EQ(profiler.mPasses[i].begin, 0u) << i;
    EXPECT_FALSE(profiler.mPasses[i].is_valid()) << i;
  }
  EXPECT_EQ(profiler.mPhases[2].elapsed, profiler.mPhases[2].end - profiler.mPhases[2].begin);
  EXPECT_EQ(profiler.mPhases[0].elapsed, 0u);
  {
    CapturingLogger logger;
    profiler.begin_pass(cmd, 17);
    profiler.begin_phase(4);
    ASSERT_EQ(logger.messages.size(), 2u);
    EXPECT_EQ(logger.messages[0].text, "Assertion failed: i < mSize");
  }
  destroy_buffer(a);
  destroy_buffer(b);
  profiler.shutdown();
  EXPECT_TRUE(profiler.mQueries.empty());
}

// Startup sizes four tables, one allocation each: refusing the first, second, third or fourth fails it with
// one ERROR and every table empty (no query made); begin and end then report and change nothing. With every
// allocation granted the same profiler starts.
TEST_F(RenderingProfilerTest, ARefusedTableFailsStartupAndLeavesEveryTableEmpty) {
  testing::FailingAllocator failing(memory_globals::get_system_allocator());
  for (uint64_t granted = 0; granted < 4; ++granted) {
    RenderingProfiler profiler(&failing);
    CapturingLogger logger;
    failing.fail_after(granted);
    EXPECT_FALSE(profiler.startup(device)) << granted;
    failing.grant_all();
    EXPECT_EQ(failing.refused(), 1u) << granted;
    EXPECT_TRUE(logger.saw("RenderingProfiler: out of memory for the timing tables; nothing is timed.")) << granted;
    EXPECT_TRUE(profiler.mPhases.empty() && profiler.mQueries.empty() && profiler.mPasses.empty() &&
                profiler.mMarkerColors.empty())
        << granted;
    logger.clear();
    profiler.begin_phase(0);
    profiler.begin_pass(cmd, 0);
    profiler.resolve();
    EXPECT_EQ(logger.count("Assertion failed: i < mSize"), 2u) << granted;  // reported, nothing written
    EXPECT_TRUE(profiler.startup(device)) << granted;
    EXPECT_EQ(profiler.mQueries.size(), kProfilerPassCount) << granted;
    profiler.shutdown();
  }
}

TEST(RenderingProfilerWindow, OpensAt960By290AndDrawsOnlyValidTimings) {
  ASSERT_TRUE(memory_globals::init(ESystemAllocatorType::Track));
  memory_globals::register_thread();
  {
    RenderingProfiler profiler(memory_globals::get_system_allocator());
    ASSERT_TRUE(profiler.mPhases.resize(4));
    ASSERT_TRUE(profiler.mPasses.resize(17));
    profiler.mPasses[12] = {1000, 5000, 4};
    profiler.mPasses[8] = {1000, 1000, 0};  // not valid: no bar
    profiler.mPhases[2] = {100, 900, 800};
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.IniFilename = nullptr;  // no imgui.ini left in the working folder
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::NewFrame();
    profiler.draw_window();
    ImGui::Begin("Rendering Profiler");
    const ImVec2 size = ImGui::GetWindowSize();
    ImGui::End();
    ImGui::Render();
    const ImDrawData* data = ImGui::GetDrawData();
    ASSERT_TRUE(data != nullptr && data->TotalVtxCount > 0);
    EXPECT_EQ(size.x, 960.0f);
    EXPECT_EQ(size.y, 290.0f);
    // A bar is a filled rectangle of its own colour (the index's hash, opaque): four vertices of that colour
    // in the timeline's child window. The GPU timeline holds index 12 and not the invalid 8, the CPU one index 2
    // and none of the phases left at zero.
    const auto vertices_of = [&](const char* child, uint32_t index) {
      const ImU32 colour = hash_u32(index + 666) | 0xFF000000u;
      int count = 0;
      for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        if (list->_OwnerName == nullptr || std::strstr(list->_OwnerName, child) == nullptr) continue;
        for (const ImDrawVert& v : list->VtxBuffer) count += v.col == colour;
      }
      return count;
    };
    struct Bar {
      const char* child;
      uint32_t index;
      int vertices;
    };
    const Bar bars[] = {{"/GPU", 12, 4}, {"/GPU", 8, 0}, {"/GPU", 2, 0}, {"/CPU", 2, 4},
                        {"/CPU", 0, 0},  {"/CPU", 1, 0}, {"/CPU", 3, 0}, {"/CPU", 12, 0}};
    for (const Bar& b : bars) EXPECT_EQ(vertices_of(b.child, b.index), b.vertices) << b.child << " " << b.index;
    ImGui::DestroyContext();
  }
  memory_globals::unregister_thread();
  memory_globals::shutdown();
}

}  // namespace
}  // namespace qor
