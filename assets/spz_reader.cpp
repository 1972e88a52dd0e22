// SPZ splat import and gzip inflation. The stream is inflated in two stages: the 16-byte header first, then
// exactly the bytes the header announces (never more), after the announced size has been computed in 64
// bits and checked against what the compressed bytes could possibly hold. Splats are decoded in parallel;
// each iteration reads only its own bytes and writes only its own splat.
#include "assets/splat_field.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

#include "core/half_float.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/quaternion.h"

namespace qor {

namespace {

constexpr const char* kGzipTag = "Gzip";
constexpr uint32_t kInflateStep = 0x100000;  // 1 MiB
constexpr uint32_t kSpzMagic = 0x5053474E;   // "NGSP"
constexpr uint32_t kSpzHeaderBytes = 16;
// Deflate cannot expand one input byte into more than 1032 output bytes; the constant covers the gzip
// header and trailer of a tiny input.
constexpr uint64_t kDeflateMaxRatio = 1032;
constexpr uint64_t kDeflateSlack = 1024;
#if defined(_OPENMP)
// Fields smaller than this are decoded on the calling thread: waking a team costs more than it saves.
constexpr int64_t kSpzParallelMinimum = 4096;
#endif

// One gzip member being inflated, resumable: each call appends until a target size or the member's end.
class GzipStream {
 public:
  enum class EStatus { Ok, Failed };

  GzipStream(const void* bytes, uint32_t size) {
    std::memset(&mStream, 0, sizeof(mStream));
    mStream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
    mStream.avail_in = bytes == nullptr ? 0 : size;
    const int status = inflateInit2(&mStream, 31);  // gzip wrapper only
    mOpen = status == Z_OK;
    if (!mOpen) QOR_LOG_WARNING(kGzipTag, "zlib could not start: %d", status);
  }
  ~GzipStream() {
    if (mOpen) inflateEnd(&mStream);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  bool ended() const { return mEnded; }

  // Appends to `out` until it holds `target` bytes or the member ends. Failed on any zlib status other than
  // success (errors are negative, a dictionary request is 2), on a step without progress, and when `out`
  // cannot grow.
  EStatus inflate_until(Vector<uint8_t>& out, uint64_t target) {
    if (!mOpen) return EStatus::Failed;
    while (!mEnded && out.size() < target) {
      const uint64_t room64 = target - out.size() < kInflateStep ? target - out.size() : kInflateStep;
      const uint32_t before = out.size();
      if (uint64_t(before) + room64 > 0xFFFFFFFFull) return EStatus::Failed;
      const uint32_t room = static_cast<uint32_t>(room64);
      // zlib writes into the room past the size; the size then takes in what it produced.
      if (out.capacity() < before + room && !out.grow(before + room)) {
        QOR_LOG_WARNING(kGzipTag, "Out of memory after %u decompressed bytes.", before);
        return EStatus::Failed;
      }
      mStream.next_out = out.data() + before;
      mStream.avail_out = room;
      const uInt inputBefore = mStream.avail_in;
      const int status = inflate(&mStream, Z_NO_FLUSH);
      const uint32_t produced = room - mStream.avail_out;
      out.mSize = before + produced;
      if (status == Z_STREAM_END) {
        mEnded = true;
        break;
      }
      if (status != Z_OK) {
        // Z_BUF_ERROR here means the input ended before the member did.
        QOR_LOG_WARNING(kGzipTag, "zlib stopped with status %d: %s", status,
                        status == Z_BUF_ERROR ? "truncated stream" : (mStream.msg ? mStream.msg : "no message"));
        return EStatus::Failed;
      }
      if (produced == 0 && mStream.avail_in == inputBefore) {
        QOR_LOG_WARNING(kGzipTag, "zlib made no progress.");
        return EStatus::Failed;
      }
    }
    return EStatus::Ok;
  }

 private:
  z_stream mStream;
  bool mOpen = false;
  bool mEnded = false;
};

struct SpzLayout {
  const uint8_t* positions;
  const uint8_t* alphas;
  const uint8_t* colors;
  const uint8_t* scales;
  const uint8_t* rotations;
  const uint8_t* sh;
  uint32_t version;
  uint32_t shBytes;  // per splat: 0, 9, 24 or 45
  float positionScale;
};

uint32_t spz_sh_bytes(uint32_t degree) {
  constexpr uint32_t kBytes[4] = {0, 9, 24, 45};
  return kBytes[degree];
}

float spz_fixed(const uint8_t* p, float scale) {
  int32_t v = static_cast<int32_t>(p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16));
  if (v & 0x800000) v -= 0x1000000;  // sign bit 23
  return static_cast<float>(v) * scale;
}

quaternion spz_rotation_v2(const uint8_t* r) {
  const float x = r[0] / 127.5f - 1.0f, y = r[1] / 127.5f - 1.0f, z = r[2] / 127.5f - 1.0f;
  const float rest = 1.0f - x * x - y * y - z * z;
  return {x, y, z, std::sqrt(rest > 0.0f ? rest : 0.0f)};
}

// Largest component's index in the top two bits, then three 10-bit fields (9-bit magnitude, sign bit
// above it) for the other components, the highest index in the lowest bits.
quaternion spz_rotation_v3(const uint8_t* r) {
  uint32_t packed = r[0] | (uint32_t(r[1]) << 8) | (uint32_t(r[2]) << 16) | (uint32_t(r[3]) << 24);
  const uint32_t largest = packed >> 30;
  float c[4] = {0, 0, 0, 0};
  float sumSquares = 0.0f;
  for (int i = 3; i >= 0; --i) {
    if (static_cast<uint32_t>(i) == largest) continue;
    const uint32_t magnitude = packed & 511u;
    const bool negative = (packed >> 9) & 1u;
    packed >>= 10;
    const float v = static_cast<float>(magnitude) * 0.70710677f / 511.0f;
    c[i] = negative ? -v : v;
    sumSquares += c[i] * c[i];
  }
  // Three components of up to 1/sqrt(2) each can exceed a unit sum; the square root never sees a negative.
  const float rest = 1.0f - sumSquares;
  c[largest] = std::sqrt(rest > 0.0f ? rest : 0.0f);
  return {c[0], c[1], c[2], c[3]};
}

void decode_spz_splat(const SpzLayout& l, uint32_t i, GaussianSplat& s) {
  const uint8_t* p = l.positions + uint64_t(i) * 9;
  s.position = {spz_fixed(p, l.positionScale), spz_fixed(p + 3, l.positionScale), spz_fixed(p + 6, l.positionScale)};
  quaternion q = l.version == 2 ? spz_rotation_v2(l.rotations + uint64_t(i) * 3)
                                : spz_rotation_v3(l.rotations + uint64_t(i) * 4);
  if (q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w > 0.0f) q = normalize(q);
  s.rotation = q;
  const uint8_t* sc = l.scales + uint64_t(i) * 3;
  s.scale = {std::fabs(std::exp(sc[0] / 16.0f - 10.0f)), std::fabs(std::exp(sc[1] / 16.0f - 10.0f)),
             std::fabs(std::exp(sc[2] / 16.0f - 10.0f))};
  s.opacity = l.alphas[i] / 255.0f;
  const uint8_t* color = l.colors + uint64_t(i) * 3;
  for (int ch = 0; ch < 3; ++ch) s.sh[0][ch] = float_to_half((color[ch] / 255.0f - 0.5f) / 0.15f);
  const uint32_t coefficients = l.shBytes / 3;
  const uint8_t* sh = l.sh + uint64_t(i) * l.shBytes;
  for (uint32_t c = 0; c < coefficients; ++c)
    for (int ch = 0; ch < 3; ++ch) s.sh[c + 1][ch] = float_to_half((sh[3 * c + ch] - 128.0f) / 128.0f);
  for (uint32_t c = coefficients + 1; c < 16; ++c) s.sh[c][0] = s.sh[c][1] = s.sh[c][2] = 0;
  s.instanceIndex = 0;
}

uint32_t read_u32(const uint8_t* p) { return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

bool spz_fail(GaussianSplatAsset& out) {
  out.mSplats.clear();
  return false;
}

}  // namespace

bool inflate_gzip(const void* bytes, uint32_t size, Vector<uint8_t>& out, uint64_t maxOutput) {
  const uint32_t start = out.size();
  GzipStream stream(bytes, size);
  // One byte past the limit tells a stream that is exactly at the limit from one that goes on.
  const uint64_t target = uint64_t(start) + maxOutput + 1;
  const GzipStream::EStatus status = stream.inflate_until(out, target < 0xFFFFFFFFull ? target : 0xFFFFFFFFull);
  if (status != GzipStream::EStatus::Ok) {
    out.shrink(start);
    return false;
  }
  if (out.size() - start > maxOutput || !stream.ended()) {
    QOR_LOG_WARNING(kGzipTag, "The decompressed data exceeds the limit of %llu bytes.",
                    static_cast<unsigned long long>(maxOutput));
    out.shrink(start);
    return false;
  }
  return true;
}

bool import_spz_splats(const void* bytes, uint32_t size, GaussianSplatAsset& out) {
  out.mSplats.clear();
  Allocator* heap = memory_globals::get_system_allocator();
  if (!QOR_ASSERT(heap != nullptr)) return false;
  Vector<uint8_t> data(heap);  // freed on every path by its destructor
  GzipStream stream(bytes, size);
  if (stream.inflate_until(data, kSpzHeaderBytes) != GzipStream::EStatus::Ok) {
    QOR_LOG_WARNING(kSpzImporterTag, "Failed to decompress gzip data.");
    return spz_fail(out);
  }
  if (data.size() < kSpzHeaderBytes) {
    QOR_LOG_WARNING(kSpzImporterTag, "Decompressed data too small for header.");
    return spz_fail(out);
  }
  const uint8_t* h = data.data();
  const uint32_t magic = read_u32(h), version = read_u32(h + 4), numPoints = read_u32(h + 8);
  const uint32_t shDegree = h[12], fractionalBits = h[13];
  if (magic != kSpzMagic) {
    QOR_LOG_WARNING(kSpzImporterTag, "Invalid SPZ magic number.");
    return spz_fail(out);
  }
  if (version != 2 && version != 3) {
    QOR_LOG_WARNING(kSpzImporterTag, "Unsupported SPZ version: %u", version);
    return spz_fail(out);
  }
  if (shDegree > 3) {
    QOR_LOG_WARNING(kSpzImporterTag, "The importer only supports up to 3 bands of spherical harmonics: %u.", shDegree);
    return spz_fail(out);
  }
  if (fractionalBits > 23) {
    QOR_LOG_WARNING(kSpzImporterTag, "Invalid fractional bits: %u", fractionalBits);
    return spz_fail(out);
  }
  const uint32_t rotationBytes = version == 2 ? 3 : 4;
  const uint32_t shBytes = spz_sh_bytes(shDegree);
  const uint64_t perSplat = 9 + 1 + 3 + 3 + rotationBytes + shBytes;
  const uint64_t expected = kSpzHeaderBytes + uint64_t(numPoints) * perSplat;  // at most 16 + 2^32 x 65
  const uint64_t possible = uint64_t(bytes == nullptr ? 0 : size) * kDeflateMaxRatio + kDeflateSlack;
  if (expected > possible || expected > kGzipMaxOutput) {
    QOR_LOG_WARNING(kSpzImporterTag, "The header announces %u splats (%llu bytes), more than %u compressed bytes can hold.",
                    numPoints, static_cast<unsigned long long>(expected), size);
    return spz_fail(out);
  }
  data.reserve(static_cast<uint32_t>(expected));  // one block for the whole stream when memory allows
  if (stream.inflate_until(data, expected) != GzipStream::EStatus::Ok) {
    QOR_LOG_WARNING(kSpzImporterTag, "Failed to decompress gzip data.");
    return spz_fail(out);
  }
  if (data.size() < expected) {
    QOR_LOG_WARNING(kSpzImporterTag, "Decompressed data too small: expected %zu bytes, got %zu.",
                    static_cast<size_t>(expected), static_cast<size_t>(data.size()));
    return spz_fail(out);
  }
  if (!out.mSplats.resize(numPoints)) {
    QOR_LOG_WARNING(kSpzImporterTag, "Out of memory for %u splats.", numPoints);
    return spz_fail(out);
  }
  const uint8_t* base = data.data() + kSpzHeaderBytes;
  const uint64_t n = numPoints;
  const SpzLayout layout{base,
                         base + n * 9,
                         base + n * 10,
                         base + n * 13,
                         base + n * 16,
                         base + n * (16 + rotationBytes),
                         version,
                         shBytes,
                         1.0f / static_cast<float>(1u << fractionalBits)};
  GaussianSplat* splats = out.mSplats.data();
  const int64_t count = numPoints;
#if defined(_OPENMP)
#pragma omp parallel for schedule(static) if (count >= kSpzParallelMinimum)
#endif
  for (int64_t i = 0; i < count; ++i) decode_spz_splat(layout, static_cast<uint32_t>(i), splats[i]);
  return true;
}

}  // namespace qor
