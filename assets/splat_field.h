// Gaussian splat fields: the 144-byte splat record that the renderer's shaders read, the payload that holds a
// field's splats, and the two readers behind the field's load step: PLY point clouds in the layout of 3-D
// gaussian splatting training output (converted from z-up to y-up) and gzip-compressed SPZ streams (taken as
// they are). Readers log at WARNING under "PLY Importer" / "SPZ Importer" and answer false on any input they
// cannot read whole; they never read past the bytes they are given. Callers: a thread registered with the
// memory globals (the SPZ reader inflates into the system allocator).
#pragma once

#include <cstddef>
#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qor {

// One splat, laid out exactly as the GPU reads it (stride 144, little-endian).
struct GaussianSplat {
  float3 position{};                // centre
  quaternion rotation{0, 0, 0, 1};  // unit length after loading; w is the scalar part
  float3 scale{};                   // linear, non-negative extents along the local axes
  uint16_t sh[16][3] = {};          // half-float colour coefficients (r, g, b): 0 DC, 1-3, 4-8, 9-15 bands 1-3
  float opacity = 0.0f;             // after its activation, in [0, 1]
  uint32_t instanceIndex = 0;       // 0 in the asset; the renderer's copy stores the owning instance here
};
static_assert(sizeof(GaussianSplat) == 144, "GaussianSplat stride");
static_assert(offsetof(GaussianSplat, rotation) == 12 && offsetof(GaussianSplat, scale) == 28 &&
                  offsetof(GaussianSplat, sh) == 40 && offsetof(GaussianSplat, opacity) == 136 &&
                  offsetof(GaussianSplat, instanceIndex) == 140,
              "GaussianSplat layout");

// Payload of a loaded field (payload size 32). The record and its splats live on mAllocator.
struct GaussianSplatAsset {
  explicit GaussianSplatAsset(Allocator* allocator) : mAllocator(allocator), mSplats(allocator) {}
  Allocator* mAllocator;
  Vector<GaussianSplat> mSplats;
};
static_assert(sizeof(GaussianSplatAsset) == 32, "GaussianSplatAsset payload size");

inline constexpr uint32_t kGaussianSplatPayloadSize = 32;

// Registers the kind's steps "read_gaussian_field" and "load_gaussian_field" and its unload callback with the
// asset database singleton.
void register_gaussian_field_kind();
// Step: reads the file named by the asset into the payload (bytes on the asset database's allocator).
EAssetResult read_gaussian_field(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
// Step: turns the file bytes into a GaussianSplatAsset, by the file type (".ply" or ".spz"). The bytes are
// freed whatever the outcome; on failure the payload is left empty.
EAssetResult load_gaussian_field(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
// Frees a loaded field and empties the payload; always Success.
EAssetResult unload_gaussian_field(const char* name, AssetInfo* info);

inline constexpr const char* kPlyImporterTag = "PLY Importer";
inline constexpr const char* kSpzImporterTag = "SPZ Importer";

// Fills out.mSplats from a PLY file held in memory: element "vertex" with x, y, z, rot_0..3, scale_0..2,
// f_dc_0..2, opacity and the f_rest_ coefficients of 0 to 3 bands. Properties of any scalar type are
// converted to float. False, with mSplats empty, when the header or data is malformed or something is missing.
bool import_ply_splats(const void* bytes, uint32_t size, GaussianSplatAsset& out);

// Fills out.mSplats from a gzip-compressed SPZ stream (version 2 or 3). Only the bytes the header announces
// are inflated; a header that announces more than the compressed bytes could hold is refused at once.
// False, with mSplats empty, on any rejected stream.
bool import_spz_splats(const void* bytes, uint32_t size, GaussianSplatAsset& out);

// Most bytes inflate_gzip appends by default, and most bytes an SPZ stream may announce.
inline constexpr uint64_t kGzipMaxOutput = 0x80000000ull;  // 2 GiB

// Appends the decompressed bytes of the first gzip member to `out`, growing it in 1 MiB steps. False, with
// `out` as it was, on any zlib status but success, when zlib makes no progress, when the stream is
// truncated, and when it would produce more than `maxOutput` bytes.
bool inflate_gzip(const void* bytes, uint32_t size, Vector<uint8_t>& out, uint64_t maxOutput = kGzipMaxOutput);

}  // namespace qor
