// RenderingProfiler: times each frame on two clocks: four CPU phases of the renderer on the steady clock and
// seventeen GPU passes with timestamp queries, each pass bracketed by a named debug marker whose colour comes
// from a hash of its name. resolve reads the timings back after the frame's work has finished; draw_window
// shows them as two timelines in the immediate-mode overlay ("Rendering Profiler").
//
// Rules of use: main thread only. startup (device) creates the 17 queries; per frame reset, begin/end phases
// and passes, resolve; shutdown destroys the queries. Indices past the tables are reported ("i < mSize") and
// change nothing.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

// CPU phases: index, identifier, name, window label.
#define QOR_PROFILER_PHASES(X)                           \
  X(0, Update, "Update", "Update")                       \
  X(1, PreRender, "Pre Render", "Pre Render")            \
  X(2, Render, "Render", "Render")                       \
  X(3, PostRender, "Post Render", "PostRender")

// GPU passes: index, identifier, marker name, short name, window row.
#define QOR_PROFILER_PASSES(X)                           \
  X(0, PreRender, "Pre Render", "PreR", 0)               \
  X(1, PostRender, "Post Render", "PstT", 0)             \
  X(2, Render, "Render", "Rdr", 0)                       \
  X(3, UpdateGeometry, "UpdateGeometry", "UpGeo", 1)     \
  X(4, UpdateRTAS, "UpdateRTAS", "UpRTAS", 1)            \
  X(5, Batch, "Batch", "Bch", 1)                         \
  X(6, Sky, "Sky", "Sky", 1)                             \
  X(7, Visibility, "VGPass", "VG", 1)                    \
  X(8, ReferencePT, "Reference PT", "PTRef", 1)          \
  X(9, FptIndirect, "FPT Indirect", "FPTInd", 1)         \
  X(10, Denoise, "Denoise", "Denoise", 1)                \
  X(11, FptDirect, "FPT Direct", "FPTDir", 1)            \
  X(12, Forward, "Forward", "Fwd", 1)                    \
  X(13, GaussianSplatting, "Gaussian Splatting", "GS", 1) \
  X(14, PostProcess, "Post Process", "PP", 2)            \
  X(15, Debug, "Debug", "Dbg", 1)                        \
  X(16, VoxelLightField, "Voxel Light Field Trace", "VLFTrace", 1)

#define QOR_PROFILER_COUNT(...) +1
inline constexpr uint32_t kProfilerPhaseCount = 0 QOR_PROFILER_PHASES(QOR_PROFILER_COUNT);
inline constexpr uint32_t kProfilerPassCount = 0 QOR_PROFILER_PASSES(QOR_PROFILER_COUNT);
#undef QOR_PROFILER_COUNT
static_assert(kProfilerPhaseCount == 4 && kProfilerPassCount == 17, "4 CPU phases, 17 GPU passes");

using ProfilerPhase = uint32_t;
using ProfilerPass = uint32_t;

// The indices by identifier (kProfilerPhaseRender, kProfilerPassBatch, ...): the one list callers use.
#define QOR_PROFILER_PHASE_CONSTANT(index, id, ...) inline constexpr ProfilerPhase kProfilerPhase##id = index;
#define QOR_PROFILER_PASS_CONSTANT(index, id, ...) inline constexpr ProfilerPass kProfilerPass##id = index;
QOR_PROFILER_PHASES(QOR_PROFILER_PHASE_CONSTANT)
QOR_PROFILER_PASSES(QOR_PROFILER_PASS_CONSTANT)
#undef QOR_PROFILER_PHASE_CONSTANT
#undef QOR_PROFILER_PASS_CONSTANT

// The name of an index; "Unkown" outside the table.
const char* profiler_phase_name(ProfilerPhase phase);
const char* profiler_phase_label(ProfilerPhase phase);
const char* profiler_pass_name(ProfilerPass pass);
const char* profiler_pass_short_name(ProfilerPass pass);
uint32_t profiler_pass_row(ProfilerPass pass);
// Marker colour of a name: the low 32 bits of its 64-bit FNV-1a hash, bytes 0, 1, 2 as red, green, blue.
float4 profiler_marker_color(const char* name);

// A phase: steady-clock microseconds. A pass: raw GPU ticks, elapsed in microseconds.
struct ProfilerTiming {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t elapsed = 0;

  bool is_valid() const { return begin != 0 && end != 0 && begin != end && elapsed > 1; }
};

class RenderingProfiler {
 public:
  explicit RenderingProfiler(Allocator* allocator);
  ~RenderingProfiler();
  RenderingProfiler(const RenderingProfiler&) = delete;
  RenderingProfiler& operator=(const RenderingProfiler&) = delete;

  // False (after an ERROR, every table empty, so begin/end report and change nothing) when the tables
  // cannot be allocated.
  bool startup(GraphicsDevice* device);
  void shutdown();
  void reset();
  void begin_phase(ProfilerPhase phase);
  void end_phase(ProfilerPhase phase);
  void begin_pass(CommandBuffer* cmd, ProfilerPass pass);
  void end_pass(CommandBuffer* cmd, ProfilerPass pass);
  // Phase elapsed times, then every pass's query read back (a query not recorded since gives zeros).
  void resolve();
  // Draws the "Rendering Profiler" window into the current ImGui frame (a context must exist).
  void draw_window();

  Allocator* mAllocator;
  Vector<ProfilerTiming> mPhases;
  Vector<TimeQuery*> mQueries;
  Vector<ProfilerTiming> mPasses;
  Vector<float4> mMarkerColors;
};

}  // namespace qor
