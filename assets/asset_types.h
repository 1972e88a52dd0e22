// Asset identifiers, kinds, file types, statuses and results, and the text helpers asset code uses on names
// (lower-case extension, file size, fixed-width hexadecimal numbers, base64). An AssetId is the StringId of
// "name|vINDEX|tKIND" (parts left out for index -1 and kind 0, "NO_NAME" for a null name), interned when
// made so parse_asset_id can give the parts back; a name containing "|" is refused (id 0, ERROR). Functions
// that touch the string cache belong to the main thread; the others are reentrant.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/file_utils.h"
#include "core/str.h"
#include "core/string_cache.h"
#include "core/vector.h"

namespace qor {

// Kinds: value, member, name.
#define QOR_ASSET_TYPES(X)             \
  X(0, Unknown, "unknown")             \
  X(1, Binary, "binary")               \
  X(2, Texture, "texture")             \
  X(3, Ibl, "ibl")                     \
  X(4, Mesh, "mesh")                   \
  X(5, Material, "material")           \
  X(6, Sampler, "sampler")             \
  X(7, Primitive, "primitive")         \
  X(8, CameraProfile, "camera_profile") \
  X(9, Animation, "animation")         \
  X(10, GaussianField, "gaussian_field") \
  X(11, VoxelLightField, "voxel_light_field") \
  X(12, SparseGrid, "sparse_grid")     \
  X(13, Lut, "lut")                    \
  X(14, Scene, "scene")                \
  X(15, CapturedDataset, "captured_dataset")

// File types: value, member, the extension file_type_to_string names. Extra extensions recognised for a
// type are in QOR_FILE_TYPE_ALIASES. Values 12 and 18 are never produced and are named ".unknown".
#define QOR_FILE_TYPES(X) \
  X(0, Json, ".json")     \
  X(1, Obj, ".obj")       \
  X(2, Stl, ".stl")       \
  X(3, Gltf, ".gltf")     \
  X(4, Glb, ".glb")       \
  X(5, Png, ".png")       \
  X(6, Jpg, ".jpg")       \
  X(7, Bmp, ".bmp")       \
  X(8, Tga, ".tga")       \
  X(9, Hdr, ".hdr")       \
  X(10, Dds, ".dds")      \
  X(11, Exr, ".exr")      \
  X(13, Urdf, ".urdf")    \
  X(14, Ply, ".ply")      \
  X(15, Spz, ".spz")      \
  X(16, Cube, ".cube")    \
  X(17, Smcube, ".smcube") \
  X(19, Unknown, ".unknown")
#define QOR_FILE_TYPE_ALIASES(X) X(Jpg, ".jpeg")

// Statuses: value, member, name.
#define QOR_ASSET_STATUSES(X) \
  X(0, Empty, "Empty")        \
  X(1, Created, "Created")    \
  X(2, Loading, "Loading")    \
  X(3, Ready, "Ready")        \
  X(4, Complete, "Complete")  \
  X(-1, Failed, "Failed")

// Results of load steps and kind callbacks: value, member, name. Zero is success.
#define QOR_ASSET_RESULTS(X)          \
  X(0, Success, "Success")            \
  X(1, OutOfMemory, "Out of Memory")  \
  X(2, UriNotFound, "URI Not Found")  \
  X(3, InvalidData, "Invalid Data")   \
  X(4, AssetNotFound, "Asset Not Found") \
  X(5, AssetWrongState, "Asset Wrong State")

#define QOR_ENUM_MEMBER(value, member, name) member = value,
enum class EAssetType : uint32_t { QOR_ASSET_TYPES(QOR_ENUM_MEMBER) };
enum class EFileType : uint32_t { QOR_FILE_TYPES(QOR_ENUM_MEMBER) };
enum class EAssetStatus : int32_t { QOR_ASSET_STATUSES(QOR_ENUM_MEMBER) };
enum class EAssetResult : uint32_t { QOR_ASSET_RESULTS(QOR_ENUM_MEMBER) };
#undef QOR_ENUM_MEMBER

using AssetId = uint64_t;

// The data of an asset: the kind's record once loaded, or what a requester hands over (which stays the
// requester's). Data a kind allocates comes from the asset database's allocator. `kind` is the tag the
// database gives a loaded payload: the kind whose record it is (Unknown for a requester's data, a payload
// that is not loaded, or one no registered kind made). Readers take a record through AssetDB::payload_as,
// which checks the tag.
struct AssetPayload {
  uint32_t size = 0;
  void* data = nullptr;
  EAssetType kind = EAssetType::Unknown;
};

// The state of one asset, handed by copy to every load step and kind callback.
struct AssetInfo {
  EAssetType type = EAssetType::Unknown;
  EFileType fileType = EFileType::Unknown;
  int32_t index = -1;
  uint32_t flags = 0;  // load flags; their meaning belongs to the kind
  EAssetStatus status = EAssetStatus::Empty;
  StringId stepId = 0;  // name of the step that runs or ran last; 0 before the first
  AssetPayload payload;
  EAssetResult result = EAssetResult::Success;  // of the callback or step that failed last
};

// What the database answers for an absent asset.
inline constexpr AssetInfo kEmptyAssetInfo = {EAssetType::Unknown, EFileType::Unknown, 0, 0,
                                              EAssetStatus::Failed, 0, {0, nullptr}, EAssetResult::AssetNotFound};
inline constexpr AssetPayload kEmptyAssetPayload = {0, nullptr};

// Declares a load step function (see AssetStepFn in asset_db.h) of a kind's X-macro list of steps.
#define QOR_DECLARE_ASSET_STEP(step) \
  EAssetResult step(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);

// The parts of an identifier text. `name` lives on the allocator given to parse_asset_id.
struct AssetIdParts {
  explicit AssetIdParts(Allocator* allocator) : name(allocator) {}
  String name;
  int32_t index = -1;
  EAssetType kind = EAssetType::Unknown;
  bool hasIndex = false;
  bool hasKind = false;
};

// The text parse_asset_id gives for id 0 and for ids the string cache does not know.
inline constexpr const char* kInvalidAssetRef = "INVALID_REF";
// The name used for a null name.
inline constexpr const char* kNoAssetName = "NO_NAME";

// Formats and interns the identifier text; registers nothing. 0 (after an ERROR under "ASSETDB") for a name
// containing "|", and 0 for an empty text; 0 after "Singleton not initialized." without the string cache.
AssetId make_asset_id(const char* name, EAssetType kind, int32_t index);
// The same identifier as make_asset_id, computed without the string cache (nothing is interned, nothing
// logged): for finding assets that already exist, whose texts were interned when they were requested.
AssetId asset_id_of(const char* name, EAssetType kind, int32_t index);
// The parts of an identifier. Id 0 and unknown ids give "INVALID_REF". `allocator` holds the name (null:
// the system allocator).
AssetIdParts parse_asset_id(AssetId id, Allocator* allocator = nullptr);
// The asset's text for messages: the name part of parse_asset_id, "INVALID_REF" for 0 and unknown ids.
// `allocator` holds the text (null: the system allocator).
String asset_id_to_string(AssetId id, Allocator* allocator = nullptr);
// The asset's whole identifier text as the string cache holds it, for messages that must not allocate:
// "INVALID_REF" for 0, an id the cache does not know, or no cache.
const char* asset_text(AssetId id);
// True for the statuses whose payload is loaded (Ready, Complete).
inline bool is_loaded(EAssetStatus status) { return status == EAssetStatus::Ready || status == EAssetStatus::Complete; }
// True when the name can be part of an identifier (null is allowed: it stands for "NO_NAME").
bool is_valid_asset_name(const char* name);

// Name tables. Out-of-table values: "invalid", ".unknown", "Invalid Status", "Invalid Result".
const char* asset_type_to_string(EAssetType type);
const char* file_type_to_string(EFileType type);
const char* asset_status_to_string(int32_t status);
const char* asset_result_to_string(uint32_t result);
inline const char* asset_status_to_string(EAssetStatus s) { return asset_status_to_string(static_cast<int32_t>(s)); }
inline const char* asset_result_to_string(EAssetResult r) { return asset_result_to_string(static_cast<uint32_t>(r)); }

// Exact, case-sensitive match of the whole text against the kind names; anything else ("invalid" too) is 0.
EAssetType string_to_asset_type(const char* text, uint32_t length);
// Exact, case-sensitive match of an extension with its dot; no match gives Unknown (19). Callers pass the
// output of get_lower_extension.
EFileType file_type_from_extension(const char* text, uint32_t length);
// The file type of a path's extension, in any case (no allocation).
EFileType file_type_of_path(const char* path);

EAssetResult io_result_to_asset_result(EFileResult result);

// The extension (dot included) of the path's file name, ASCII letters lowered; empty when there is none.
// "/" and "\" separate folders; the file name ends at its first ":". `allocator` null: the system allocator.
String get_lower_extension(const char* path, Allocator* allocator = nullptr);
// Size of a regular file in bytes; 0 when the path is missing, not a regular file or cannot be queried.
uint64_t get_file_size(const char* path);

// The first 16 (resp. 8) characters read as one base-16 number the way strtoull reads it; 0 when the text
// is shorter or the conversion stops before the end of those characters.
uint64_t parse_hex_u64(const char* text, uint32_t length);
uint32_t parse_hex_u32(const char* text, uint32_t length);

// Standard base64 ("+", "/") into `out`, which is emptied first. Decoding stops at the first character
// outside the alphabet ("=" included); leftover bits (fewer than 8) are dropped. False only when `out`
// cannot grow (it then holds the bytes decoded so far).
bool decode_base64(const char* text, uint32_t length, Vector<uint8_t>& out);

}  // namespace qor
