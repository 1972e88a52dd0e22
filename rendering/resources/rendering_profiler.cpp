// RenderingProfiler: name tables expanded from the phase and pass lists, marker colours, steady-clock phase
// timing, timestamp queries per pass and the ImGui timeline window.
#include "rendering/resources/rendering_profiler.h"

#include <imgui.h>

#include <chrono>

#include "core/hash.h"
#include "core/log.h"
#include "gfx/graphics_api.h"

namespace qor {
namespace {

// Returned by every name lookup below for an index past its table; used as it stands, since the
// tests compare against this exact text.
constexpr const char* kUnknown = "Unkown";

struct PhaseRow {
  const char* name;
  const char* label;
};
struct PassRow {
  const char* name;
  const char* shortName;
  uint32_t row;
};
// Each X-macro entry becomes one row, so row i holds entry i and index order follows the lists in
// the header.
#define QOR_PHASE_ROW(index, id, name, label) {name, label},
constexpr PhaseRow kPhases[] = {QOR_PROFILER_PHASES(QOR_PHASE_ROW)};
#undef QOR_PHASE_ROW
#define QOR_PASS_ROW(index, id, name, shortName, row) {name, shortName, row},
constexpr PassRow kPasses[] = {QOR_PROFILER_PASSES(QOR_PASS_ROW)};
#undef QOR_PASS_ROW
// These fail the build if the expanded tables and the counted lists ever disagree in length.
static_assert(sizeof(kPhases) / sizeof(kPhases[0]) == kProfilerPhaseCount);
static_assert(sizeof(kPasses) / sizeof(kPasses[0]) == kProfilerPassCount);

// Nanoseconds are divided by 1000, truncating, so begin and end of a very short phase can be
// equal; is_valid then rejects that timing.
uint64_t steady_microseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint64_t>(ns.count()) / 1000;
}

}  // namespace

// These lookups never fail: an index past the table gives "Unkown", or row 0 from
// profiler_pass_row.
const char* profiler_phase_name(ProfilerPhase p) { return p < kProfilerPhaseCount ? kPhases[p].name : kUnknown; }
const char* profiler_phase_label(ProfilerPhase p) { return p < kProfilerPhaseCount ? kPhases[p].label : kUnknown; }
const char* profiler_pass_name(ProfilerPass p) { return p < kProfilerPassCount ? kPasses[p].name : kUnknown; }
const char* profiler_pass_short_name(ProfilerPass p) {
  return p < kProfilerPassCount ? kPasses[p].shortName : kUnknown;
}
uint32_t profiler_pass_row(ProfilerPass p) { return p < kProfilerPassCount ? kPasses[p].row : 0; }

float4 profiler_marker_color(const char* name) {
  uint32_t h = 0x84222325u;
  // Each byte is XORed into h and multiplied by the constant, wrapping at 32 bits; a null or empty
  // name leaves the starting value, so it still yields a fixed colour.
  for (const char* c = name; c != nullptr && *c != '\0'; ++c) h = (h ^ static_cast<uint8_t>(*c)) * 435u;
  // Bytes 0, 1 and 2 of h become red, green and blue in [0, 1]; alpha is always 1.
  return {float(h & 255u) / 255.0f, float((h >> 8) & 255u) / 255.0f, float((h >> 16) & 255u) / 255.0f, 1.0f};
}

RenderingProfiler::RenderingProfiler(Allocator* allocator)
    : mAllocator(allocator), mPhases(allocator), mQueries(allocator), mPasses(allocator), mMarkerColors(allocator) {}

RenderingProfiler::~RenderingProfiler() = default;

bool RenderingProfiler::startup(GraphicsDevice* device) {
  // shutdown empties every table, so the resizes below start from zero.
  if (!mQueries.empty()) shutdown();  // a second startup replaces the queries instead of leaking them
  // Every table is sized before any query is created, so a refusal leaves nothing to destroy.
  if (!mPhases.resize(kProfilerPhaseCount) || !mQueries.resize(kProfilerPassCount) ||
      !mPasses.resize(kProfilerPassCount) || !mMarkerColors.resize(kProfilerPassCount)) {
    QOR_LOG_ERROR("RenderingProfiler", "RenderingProfiler: out of memory for the timing tables; nothing is timed.");
    shutdown();
    return false;
  }
  // Queries are made only after all four resizes succeeded, so the failure branch above never has
  // a query to destroy.
  for (uint32_t i = 0; i < mQueries.size(); ++i) mQueries[i] = create_time_query(device);
  // Colours are computed once here, so begin_pass does no hashing per frame.
  for (uint32_t i = 0; i < mMarkerColors.size(); ++i) mMarkerColors[i] = profiler_marker_color(kPasses[i].name);
  reset();
  return true;
}

void RenderingProfiler::shutdown() {
  for (TimeQuery* q : mQueries)
    if (q != nullptr) destroy_time_query(q);
  // With the tables empty, every begin/end index check fails and nothing is written.
  mQueries.shrink(0);
  mPhases.shrink(0);
  mPasses.shrink(0);
  mMarkerColors.shrink(0);
}

void RenderingProfiler::reset() {
  // Zeroed timings fail is_valid, so timings left from an earlier frame are not drawn.
  for (ProfilerTiming& t : mPhases) t = {};
  for (ProfilerTiming& t : mPasses) t = {};
}

void RenderingProfiler::begin_phase(ProfilerPhase phase) {
  // Per the header and tests, an out-of-range phase is only reported; the write happens only when
  // the index is inside the table.
  if (phase < mPhases.size() || QOR_ASSERT_MSG(false, "Assertion failed: i < mSize")) {
    mPhases[phase].begin = steady_microseconds();
  }
}

void RenderingProfiler::end_phase(ProfilerPhase phase) {
  if (phase < mPhases.size() || QOR_ASSERT_MSG(false, "Assertion failed: i < mSize")) {
    mPhases[phase].end = steady_microseconds();
  }
}

void RenderingProfiler::begin_pass(CommandBuffer* cmd, ProfilerPass pass) {
  if (pass >= mQueries.size()) {
    QOR_ASSERT_MSG(false, "Assertion failed: i < mSize");
    return;
  }
  // The marker opens before the query and closes after it (see end_pass), so the query nests
  // inside the marker.
  cmdb_begin_marker(cmd, kPasses[pass].name, mMarkerColors[pass]);
  cmdb_begin_time_query(cmd, mQueries[pass]);
}

void RenderingProfiler::end_pass(CommandBuffer* cmd, ProfilerPass pass) {
  if (pass >= mQueries.size()) {
    QOR_ASSERT_MSG(false, "Assertion failed: i < mSize");
    return;
  }
  cmdb_end_time_query(cmd, mQueries[pass]);
  cmdb_end_marker(cmd);
}

void RenderingProfiler::resolve() {
  // This is unsigned subtraction in microseconds; a phase never begun or ended keeps 0 - 0 = 0.
  for (ProfilerTiming& t : mPhases) t.elapsed = t.end - t.begin;
  for (uint32_t i = 0; i < mQueries.size(); ++i) {
    ProfilerTiming& t = mPasses[i];
    get_time_query_result(mQueries[i], &t.begin, &t.end, &t.elapsed);
  }
}

namespace {

// One timeline: a bar per valid timing, scaled over [t0, t1] to `scale` of the width.
template <typename RowOf, typename LabelOf>
void draw_timeline(const Vector<ProfilerTiming>& timings, float scale, RowOf rowOf, LabelOf labelOf) {
  uint64_t t0 = UINT64_MAX, t1 = 0;
  for (const ProfilerTiming& t : timings) {
    if (!t.is_valid()) continue;
    if (t.begin < t0) t0 = t.begin;
    if (t.end > t1) t1 = t.end;
  }
  // For example, bars [1000, 5000] and [2000, 3000] give t0 = 1000 and t1 = 5000.
  if (t1 <= t0) return;  // nothing valid, or a single instant: no span to scale over
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 cursor = ImGui::GetCursorScreenPos();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const double span = double(t1 - t0);
  for (uint32_t i = 0; i < timings.size(); ++i) {
    const ProfilerTiming& t = timings[i];
    if (!t.is_valid()) continue;
    const float row = 30.0f * float(rowOf(i));
    // With a width of 500 and a scale of 0.9, the bar [1000, 5000] runs from x + 0 to x + 450.
    // Each row is 30 px tall.
    const ImVec2 a(cursor.x + float(width * scale * double(t.begin - t0) / span), cursor.y + row);
    const ImVec2 b(cursor.x + float(width * scale * double(t.end - t0) / span), cursor.y + row + 30.0f);
    // Colour comes from the table index with alpha forced opaque, so the same index always gets
    // the same colour in both timelines.
    draw->AddRectFilled(a, b, hash_u32(i + 666) | 0xFF000000u, 0.0f);
    char text[64];
    // The text is truncated at 63 characters by snprintf; elapsed microseconds times 0.001 gives
    // milliseconds.
    snprintf(text, sizeof(text), "%s: %.2f ms", labelOf(i), double(t.elapsed) * 0.001);
    draw->AddText(ImVec2(a.x + 3.0f, a.y + 2.0f), 0xFFFFFFFFu, text);
  }
}

}  // namespace

void RenderingProfiler::draw_window() {
  // Without a context, the ImGui calls below would have no frame to draw into.
  if (ImGui::GetCurrentContext() == nullptr) {
    QOR_LOG_ERROR("RenderingProfiler", "RenderingProfiler: draw_window needs an ImGui frame.");
    return;
  }
  // ImGuiCond_Once sets the size only on the window's first appearance, so later user resizing is
  // kept.
  ImGui::SetNextWindowSize(ImVec2(960.0f, 290.0f), ImGuiCond_Once);
  ImGui::Begin("Rendering Profiler");
  if (ImGui::CollapsingHeader("GPU", ImGuiTreeNodeFlags_DefaultOpen)) {
    ImGui::BeginChild("GPU", ImVec2(0.0f, 100.0f), true);
    // The GPU timeline uses scale 0.9, leaving a tenth of the width for the last bar's text, and
    // places bars by the row column of the pass table.
    draw_timeline(mPasses, 0.9f, [](uint32_t i) { return profiler_pass_row(i); },
                  [](uint32_t i) { return profiler_pass_short_name(i); });
    ImGui::EndChild();
  }
  if (ImGui::CollapsingHeader("CPU", ImGuiTreeNodeFlags_DefaultOpen)) {
    ImGui::BeginChild("CPU", ImVec2(0.0f, 100.0f), true);
    // CPU phases each get their own row, by phase index.
    draw_timeline(mPhases, 1.0f, [](uint32_t i) { return i; }, [](uint32_t i) { return profiler_phase_label(i); });
    ImGui::EndChild();
  }
  ImGui::End();
}

}  // namespace qor
