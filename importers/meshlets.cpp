// Meshlet packing: per submesh, an adjacency of triangle and vertex records, then a breadth-first flood from
// each unexpanded seed vertex that fills 64-triangle batches and flushes them into the new index list.
// Invariant of the flood: a vertex is marked expanded only after every triangle using it has been placed,
// so each triangle record is placed exactly once.
#include "importers/meshlets.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/allocators.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "importers/mesh_scratch.h"

namespace qor {

namespace {

constexpr uint32_t kNotPlaced = 0xFFFFFFFFu;
constexpr uint32_t kUnmapped = 0xFFFFFFFFu;  // a vertex index without a vertex record yet
// Submeshes from this many triangles keep their builder on the system allocator.
constexpr uint32_t kLinearTriangleLimit = 0x10000;
// Builders with this many vertex records keep their expanded set on the system allocator.
constexpr uint32_t kLinearVertexLimit = 0x40000;

// Upper bound of a builder's bytes per triangle (records, lists and the largest direct table).
constexpr uint64_t kBuilderBytesPerTriangle = 256;

// True when the thread's linear allocator has this many bytes left (with slack for alignment); a thread
// without one, or a full one, sends the work to the system allocator instead.
bool has_room(const LinearAllocator* linear, uint64_t bytes) {
  return linear != nullptr && uint64_t(linear->get_marker()) + bytes + 4096 < linear->get_size();
}

// A direct vertex table may take this many entries per vertex record (about the memory of the hash map).
constexpr uint64_t kDirectLookupPerRecord = 12;

// Position of x among the first n entries, or n. Four entries per step where SSE2 is there.
inline uint32_t find_local(const uint32_t* vertices, uint32_t n, uint32_t x) {
  uint32_t i = 0;
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi32(static_cast<int>(x));
  for (; i + 4 <= n; i += 4) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vertices + i));
    const int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(block, key)));
    if (mask != 0) return i + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i)
    if (vertices[i] == x) return i;
  return n;
}

}  // namespace

void MeshletBatch::reset() {
  triangleCount = 0;
  vertexCount = 0;
  std::memset(corners, 0xFF, sizeof(corners));
  std::memset(vertices, 0xFF, sizeof(vertices));
}

bool MeshletBatch::can_add_triangle(uint32_t a, uint32_t b, uint32_t c) const {
  if (a == b || a == c || b == c) return false;
  const uint32_t fresh = (find_local(vertices, vertexCount, a) == vertexCount) +
                         (find_local(vertices, vertexCount, b) == vertexCount) +
                         (find_local(vertices, vertexCount, c) == vertexCount);
  return vertexCount + fresh <= kMeshletVertices && triangleCount + 1 <= kMeshletTriangles;
}

void MeshletBatch::add_triangle(uint32_t a, uint32_t b, uint32_t c) {
  if (a == b || a == c || b == c) return;
  // Guards the fixed arrays should a caller skip can_add_triangle.
  if (!QOR_ASSERT(triangleCount < kMeshletTriangles)) return;
  const uint32_t corner[3] = {a, b, c};
  for (uint32_t j = 0; j < 3; ++j) {
    uint32_t local = find_local(vertices, vertexCount, corner[j]);
    if (local == vertexCount) {
      if (!QOR_ASSERT(vertexCount < kMeshletVertices)) return;
      vertices[vertexCount++] = corner[j];
    }
    corners[triangleCount][j] = static_cast<uint8_t>(local);
  }
  ++triangleCount;
}

uint32_t MeshletBatch::flush(Vector<uint32_t>& out) const {
  const uint32_t base = out.size();
  if (!out.resize(base + kMeshletIndexEntries)) {
    QOR_LOG_ERROR("MeshAsset", "Meshlet packing: out of memory for the index list.");
    return 0;
  }
  uint32_t* entries = out.data() + base;
  for (uint32_t k = 0; k < triangleCount; ++k)
    for (uint32_t j = 0; j < 3; ++j) entries[3 * k + j] = vertices[corners[k][j]];
  return kMeshletTriangles;
}

MeshletBuilder::MeshletBuilder(Allocator* allocator)
    : mAllocator(allocator), mTriangles(allocator), mVertices(allocator), mVertexTriangles(allocator),
      mLookupTable(allocator), mVertexLookup(allocator) {}

bool MeshletBuilder::reserve(const Vector<uint32_t>& indices, const SubmeshRange& range) {
  const uint32_t triangleCount = range.end - range.start;
  const uint64_t vertexRecords = 3ull * triangleCount;
  if (vertexRecords > 0xFFFFFFFFull) return false;
  if (!mTriangles.reallocate(triangleCount) || !mVertices.reallocate(static_cast<uint32_t>(vertexRecords)) ||
      !mVertexTriangles.resize(static_cast<uint32_t>(vertexRecords)))
    return false;
  if (triangleCount == 0) return true;
  // A direct table when the submesh's indices span no more than the hash map would take in memory.
  const uint32_t* first = indices.data() + 3ull * range.start;
  uint32_t lo = 0xFFFFFFFFu, hi = 0;
  for (uint64_t i = 0; i < vertexRecords; ++i) {
    lo = first[i] < lo ? first[i] : lo;
    hi = first[i] > hi ? first[i] : hi;
  }
  const uint64_t span = uint64_t(hi) - lo + 1;
  if (span <= kDirectLookupPerRecord * vertexRecords + 64) {
    mLookupBase = lo;
    if (!mLookupTable.resize(static_cast<uint32_t>(span))) return false;
    std::memset(mLookupTable.data(), 0xFF, span * sizeof(uint32_t));  // every entry kUnmapped
    return true;
  }
  return mVertexLookup.reserve(static_cast<uint32_t>(vertexRecords));
}

bool MeshletBuilder::build_adjacency(const Vector<uint32_t>& indices, const SubmeshRange& range) {
  const uint32_t* source = indices.data();
  const bool direct = !mLookupTable.empty();
  uint32_t* table = mLookupTable.data();
  // Pass 1: triangle records, vertex records in order of first use, and how many triangles use each.
  for (uint32_t i = range.start; i < range.end; ++i) {
    MeshletTriangleRecord record{i, {0, 0, 0}, kNotPlaced};
    for (uint32_t j = 0; j < 3; ++j) {
      const uint32_t v = source[3ull * i + j];
      uint32_t* number;
      if (direct) {
        number = &table[v - mLookupBase];
      } else {
        const uint32_t known = mVertexLookup.size();
        number = mVertexLookup.try_find_or_insert(v);
        if (number == nullptr) return false;
        if (mVertexLookup.size() != known) *number = kUnmapped;
      }
      if (*number == kUnmapped) {  // first use of v: a new vertex record
        *number = mVertices.size();
        if (!mVertices.push_back({0, 0, v})) return false;
      }
      mVertices.data()[*number].count += 1;
      record.corners[j] = *number;
    }
    if (!mTriangles.push_back(record)) return false;
  }
  // Pass 2: each vertex record's triangle list, laid out one after another, filled in triangle order.
  uint32_t offset = 0;
  MeshletVertexRecord* vertices = mVertices.data();
  for (uint32_t v = 0; v < mVertices.size(); ++v) {
    vertices[v].first = offset;
    offset += vertices[v].count;
    vertices[v].count = 0;
  }
  uint32_t* lists = mVertexTriangles.data();
  const MeshletTriangleRecord* triangles = mTriangles.data();
  for (uint32_t r = 0; r < mTriangles.size(); ++r)
    for (uint32_t j = 0; j < 3; ++j) {
      MeshletVertexRecord& vertex = vertices[triangles[r].corners[j]];
      lists[vertex.first + vertex.count++] = r;
    }
  return true;
}

namespace {
uint32_t work_list_full(uint32_t slots) {
  QOR_LOG_ERROR("MeshAsset", "Meshlet packing: the work list could not grow; the submesh is packed only in part.");
  return slots;
}
}  // namespace

uint32_t MeshletBuilder::build(Vector<uint32_t>& out, Allocator* scratch) {
  MeshletBatch batch;
  batch.reset();
  const uint32_t vertexCount = mVertices.size();
  Vector<uint8_t> expanded(scratch, vertexCount);  // the expanded set: one flag per vertex record
  Vector<uint32_t> work(scratch);                  // first-in first-out: entries [head, size)
  const uint64_t workRoom = 3ull * mTriangles.size() + 2;  // appends between two flushes stay below this
  if (expanded.size() != vertexCount ||
      !work.reallocate(workRoom > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(workRoom))) {
    QOR_LOG_ERROR("MeshAsset", "Meshlet packing: no scratch memory for %u vertex records.", vertexCount);
    return 0;
  }
  uint8_t* isExpanded = expanded.data();
  MeshletTriangleRecord* triangles = mTriangles.data();
  const MeshletVertexRecord* vertices = mVertices.data();
  uint32_t slots = 0;
  for (uint32_t seedTriangle = 0; seedTriangle < mTriangles.size(); ++seedTriangle) {
    const uint32_t seed = triangles[seedTriangle].corners[0];
    if (isExpanded[seed]) continue;
    work.clear();
    // The work list was reserved for every append between two flushes, so these appends cannot fail; a
    // failure would drop triangles, so it is still checked and stops the packing with an ERROR.
    if (!work.push_back(seed)) return work_list_full(slots);
    uint32_t head = 0;
    while (head < work.size()) {
      const uint32_t t = work.data()[head];
      const MeshletVertexRecord& around = vertices[t];
      const uint32_t* aroundTriangles = mVertexTriangles.data() + around.first;
      for (uint32_t k = 0; k < around.count; ++k) {
        MeshletTriangleRecord& r = triangles[aroundTriangles[k]];
        if (r.placed != kNotPlaced) continue;
        for (uint32_t j = 0; j < 3; ++j)
          if (!isExpanded[r.corners[j]] && !work.push_back(r.corners[j])) return work_list_full(slots);
        const uint32_t a = vertices[r.corners[0]].vertex, b = vertices[r.corners[1]].vertex,
                       c = vertices[r.corners[2]].vertex;
        if (!batch.can_add_triangle(a, b, c)) {
          slots += batch.flush(out);
          work.clear();
          if (!work.push_back(t)) return work_list_full(slots);
          head = 0;
          batch.reset();
        }
        batch.add_triangle(a, b, c);
        r.placed = 1;
      }
      ++head;  // t leaves the front of the work list
      isExpanded[t] = 1;
    }
  }
  if (!batch.is_empty()) slots += batch.flush(out);
  return slots;
}

uint32_t build_submesh_meshlets(const Vector<uint32_t>& indices, const SubmeshRange& range, Vector<uint32_t>& out) {
  Allocator* heap = memory_globals::get_system_allocator();
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  if (heap == nullptr) {
    QOR_LOG_ERROR("MeshAsset", "Meshlet packing needs the memory globals.");
    return 0;
  }
  // A range reaching past the index list is clamped to it.
  const uint32_t available = indices.size() / 3;
  SubmeshRange clamped = range;
  BoundsReport report;
  if (clamped.end > available) {
    report.check(clamped.end - 1, available);
    clamped.end = available;
  } else if (clamped.start > clamped.end) {
    report.check(clamped.start, clamped.end);
  }
  if (clamped.start > clamped.end) clamped.start = clamped.end;
  clamped.count = clamped.end - clamped.start;

  LinearAllocatorScope scope(linear);
  const uint32_t count = clamped.count;
  Allocator* builderAllocator =
      count < kLinearTriangleLimit && has_room(linear, kBuilderBytesPerTriangle * count) ? static_cast<Allocator*>(linear) : heap;
  uint32_t slots = 0;
  {
    MeshletBuilder builder(builderAllocator);
    if (!builder.reserve(indices, clamped) || !builder.build_adjacency(indices, clamped)) {
      QOR_LOG_ERROR("MeshAsset", "Meshlet packing: no memory for a submesh of %u triangles.", count);
      return 0;
    }
    const uint64_t floodBytes = builder.mVertices.size() + 12ull * count + 64;  // expanded flags and work list
    Allocator* scratch = builder.mVertices.size() < kLinearVertexLimit && has_room(linear, floodBytes)
                             ? static_cast<Allocator*>(linear)
                             : heap;
    slots = builder.build(out, scratch);
  }
  return slots;
}

void MeshAsset::repack_as_meshlets() {
  Allocator* heap = memory_globals::get_system_allocator();
  if (heap == nullptr) {
    QOR_LOG_ERROR("MeshAsset", "Meshlet packing needs the memory globals.");
    return;
  }
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  LinearAllocatorScope scope(linear);
  const uint32_t submeshCount = mSubmeshes.size();
  Vector<uint32_t> packed(heap);
  packed.reserve(mIndices.size() / 3 * 3 + kMeshletIndexEntries * submeshCount);  // a guess; it grows if needed
  Vector<SubmeshRange> ranges = scratch_vector<SubmeshRange>(linear, submeshCount);
  if (ranges.size() != submeshCount) {
    QOR_LOG_ERROR("MeshAsset", "Meshlet packing: no scratch memory for %u submeshes.", submeshCount);
    return;
  }
  uint32_t total = 0;
  for (uint32_t i = 0; i < submeshCount; ++i) {
    const uint32_t c = build_submesh_meshlets(mIndices, mSubmeshes.data()[i], packed);
    ranges.data()[i] = {total, total + c, c};
    total += c;
  }
  if (!mIndices.resize(packed.size())) {
    QOR_LOG_ERROR("MeshAsset", "Meshlet packing: out of memory for %u index entries; mesh left unchanged.",
                  packed.size());
    return;
  }
  if (packed.size() > 0) std::memcpy(mIndices.data(), packed.data(), uint64_t(packed.size()) * sizeof(uint32_t));
  for (uint32_t i = 0; i < submeshCount; ++i) mSubmeshes.data()[i] = ranges.data()[i];
}

}  // namespace qor
