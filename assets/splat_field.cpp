// PLY splat import: the file is read in place by PlyReader, the vertex count is checked against the data
// before the splat array is sized, and every row is converted straight into its splat (z-up to y-up,
// exponential scales, logistic opacity, half-float colour coefficients).
#include "assets/splat_field.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <new>
#include <type_traits>

#include "assets/asset_db.h"
#include "assets/ply_reader.h"
#include "core/axis_convention.h"
#include "core/file_utils.h"
#include "core/half_float.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/quaternion.h"

namespace qor {

namespace {

constexpr const char* kPlyMissingData = "The ply importer didn't found all the expected data.";

// The fixed properties, in the order of the row values handed to the converter; the f_rest_ values follow.
#define QOR_SPLAT_PLY_PROPERTIES(X) \
  X(x) X(y) X(z) X(rot_0) X(rot_1) X(rot_2) X(rot_3) X(scale_0) X(scale_1) X(scale_2) X(f_dc_0) X(f_dc_1) \
  X(f_dc_2) X(opacity)
enum EPlyValue : uint32_t {
#define QOR_SPLAT_ENUM(name) kValue_##name,
  QOR_SPLAT_PLY_PROPERTIES(QOR_SPLAT_ENUM)
#undef QOR_SPLAT_ENUM
  kFixedValueCount
};
constexpr const char* kPlyPropertyNames[] = {
#define QOR_SPLAT_NAME(name) #name,
    QOR_SPLAT_PLY_PROPERTIES(QOR_SPLAT_NAME)
#undef QOR_SPLAT_NAME
};
static_assert(std::size(kPlyPropertyNames) == kFixedValueCount);
static_assert(kFixedValueCount + 45 <= PlyReader::kMaxReadProperties);

// Coefficients per channel for the number of consecutive f_rest_ properties.
uint32_t coefficients_per_channel(uint32_t restCount) {
  return restCount >= 45 ? 15 : restCount >= 24 ? 8 : restCount >= 9 ? 3 : 0;
}

void convert_ply_row(const float* v, uint32_t k, GaussianSplat& s) {
  s.position = float3_z_up_to_y_up_a({v[kValue_x], v[kValue_y], v[kValue_z]});
  quaternion q{v[kValue_rot_1], v[kValue_rot_2], v[kValue_rot_3], v[kValue_rot_0]};
  const float lengthSquared = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (lengthSquared > 0.0f) q = normalize(q);
  s.rotation = quaternion_z_up_to_y_up_a(q);
  s.scale = float3_z_up_to_y_up_a({std::fabs(std::exp(v[kValue_scale_0])), std::fabs(std::exp(v[kValue_scale_1])),
                                   std::fabs(std::exp(v[kValue_scale_2]))});
  // The coefficients in record order (entry-major, red green blue), zero past the file's bands.
  float sh[48] = {v[kValue_f_dc_0], v[kValue_f_dc_1], v[kValue_f_dc_2]};
  const float* rest = v + kFixedValueCount;  // k red, then k green, then k blue coefficients
  for (uint32_t c = 0; c < k; ++c) {
    sh[3 * (c + 1)] = rest[c];
    sh[3 * (c + 1) + 1] = rest[k + c];
    sh[3 * (c + 1) + 2] = rest[2 * k + c];
  }
  for (uint32_t i = 0; i < 48; ++i) (&s.sh[0][0])[i] = float_to_half(sh[i]);
  s.opacity = 1.0f / (1.0f + std::exp(-v[kValue_opacity]));
  s.instanceIndex = 0;
}

static_assert(std::is_trivially_destructible_v<GaussianSplat> && std::is_trivially_copyable_v<GaussianSplat>);

bool fail_ply(GaussianSplatAsset& out, const char* detail) {
  out.mSplats.clear();
  if (detail != nullptr) QOR_LOG_WARNING(kPlyImporterTag, "The ply data is malformed: %s", detail);
  QOR_LOG_WARNING(kPlyImporterTag, "%s", kPlyMissingData);
  return false;
}

}  // namespace

bool import_ply_splats(const void* bytes, uint32_t size, GaussianSplatAsset& out) {
  Allocator* heap = memory_globals::get_system_allocator();
  if (!QOR_ASSERT(heap != nullptr)) return false;
  out.mSplats.clear();
  if (bytes == nullptr) size = 0;
  PlyReader reader(heap);
  if (!reader.parse_header(static_cast<const uint8_t*>(bytes), size)) {
    QOR_LOG_WARNING(kPlyImporterTag, "The ply header could not be read: %s", reader.error());
    return fail_ply(out, nullptr);
  }
  const PlyElement* vertex = reader.find_element("vertex");
  if (vertex == nullptr) return fail_ply(out, nullptr);

  // Consecutive f_rest_ properties from 0; counting stops at the first missing number.
  uint32_t restCount = 0;
  char name[24];  // "f_rest_" and any 32-bit number
  for (; restCount < 45; ++restCount) {
    std::snprintf(name, sizeof(name), "f_rest_%u", restCount);
    if (reader.find_property(*vertex, name) < 0) break;
  }
  const uint32_t k = coefficients_per_channel(restCount);

  uint32_t request[PlyReader::kMaxReadProperties];
  uint32_t count = 0;
  for (const char* fixed : kPlyPropertyNames) {
    const int32_t index = reader.find_property(*vertex, fixed);
    if (index < 0) return fail_ply(out, nullptr);
    request[count++] = static_cast<uint32_t>(index);
  }
  for (uint32_t i = 0; i < 3 * k; ++i) {
    std::snprintf(name, sizeof(name), "f_rest_%u", i);
    request[count++] = static_cast<uint32_t>(reader.find_property(*vertex, name));  // present: counted above
  }
  for (uint32_t i = 0; i < count; ++i)
    if (reader.property(vertex->firstProperty + request[i]).isList) return fail_ply(out, "a splat property is a list");

  // The rows must be there before the array is sized for them.
  if (!reader.locate(*vertex)) return fail_ply(out, reader.error());
  if (vertex->count > 0xFFFFFFFFu) return fail_ply(out, "too many vertices");
  const uint32_t n = static_cast<uint32_t>(vertex->count);
  // Sized once; every splat is written whole by the conversion, so the array takes its size only after all
  // rows were read (a failed read leaves it empty).
  if (n > out.mSplats.capacity() && !out.mSplats.reallocate(n)) {
    QOR_LOG_WARNING(kPlyImporterTag, "Out of memory for %u splats.", n);
    return fail_ply(out, nullptr);
  }
  GaussianSplat* splats = out.mSplats.data();
  const bool read = reader.read_rows(*vertex, request, count, [&](uint64_t row, const float* values) {
    convert_ply_row(values, k, *new (splats + row) GaussianSplat);
  });
  if (!read) return fail_ply(out, reader.error());
  out.mSplats.mSize = n;
  return true;
}

EAssetResult read_gaussian_field(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr) return EAssetResult::InvalidData;
  return read_file_into_payload(name, info);
}

EAssetResult load_gaussian_field(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr) return EAssetResult::InvalidData;
  const char* shown = name != nullptr ? name : "(null)";
  if (info->payload.data == nullptr || info->payload.size == 0) {
    QOR_LOG_ERROR("ASSETDB", "No file content buffer for gaussian field: %s", shown);
    return EAssetResult::InvalidData;
  }
  Allocator* allocator = db->mAllocator;
  void* bytes = info->payload.data;
  const uint32_t size = info->payload.size;
  info->payload = kEmptyAssetPayload;  // the bytes are freed below on every path
  auto* field = new_object<GaussianSplatAsset>(allocator, allocator);
  if (field == nullptr) {
    QOR_LOG_ERROR("ASSETDB", "Failed to allocate Gaussian Splat object for: %s", shown);
    allocator->deallocate(bytes);
    return EAssetResult::OutOfMemory;
  }
  bool read = false;
  if (info->fileType == EFileType::Ply)
    read = import_ply_splats(bytes, size, *field);
  else if (info->fileType == EFileType::Spz)
    read = import_spz_splats(bytes, size, *field);
  else
    QOR_LOG_ERROR("ASSETDB", "Unsupported gaussian splat format for: %s", shown);
  allocator->deallocate(bytes);
  if (!read) {
    QOR_LOG_ERROR("ASSETDB", "Failed to parse gaussian splat from buffer: %s", shown);
    delete_object(allocator, field);
    return EAssetResult::InvalidData;
  }
  info->payload = {kGaussianSplatPayloadSize, field};
  return EAssetResult::Success;
}

EAssetResult unload_gaussian_field(const char*, AssetInfo* info) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr) return EAssetResult::Success;
  if (is_loaded(info->status)) {
    const bool isField = info->payload.data != nullptr && info->payload.size == kGaussianSplatPayloadSize;
    QOR_ASSERT_MSG(isField, "Incorrect buffer for gaussian splat file");
    // Data of any other size is not a field record: it is not freed as one.
    if (isField) delete_object(db->mAllocator, static_cast<GaussianSplatAsset*>(info->payload.data));
    info->payload = kEmptyAssetPayload;
  } else {
    QOR_ASSERT_MSG(info->payload.data == nullptr && info->payload.size == 0, "Scene asset buffer should be empty");
  }
  return EAssetResult::Success;
}

void register_gaussian_field_kind() {
  register_asset_kind(EAssetType::GaussianField,
                      {QOR_NAMED_ASSET_STEP(read_gaussian_field) QOR_NAMED_ASSET_STEP(load_gaussian_field)},
                      unload_gaussian_field);
}

}  // namespace qor
