// Captured datasets: a folder of photographs with their camera poses and intrinsics, described by the file
// "transforms.json" in the folder (field of view, focal lengths, distortion coefficients and frames, each
// with an image path and a 4 x 4 camera-to-world matrix). The asset kind captured_dataset loads a folder
// into a CapturedDataset in two steps (read the text, parse it); a dataset can be written back as a folder.
// The reader is lenient: absent or mistyped members keep their defaults, frames that are not objects and
// matrix rows or elements of the wrong kind are skipped with a WARNING; only a text that is not JSON (or
// whose root is not an object) fails it. Writers answer false (with an ERROR) when the folder or file cannot
// be written or a number is not finite; nothing throws. Callers: the main thread, registered with the memory
// globals.
#pragma once

#include <cstdint>

#include "assets/asset_types.h"
#include "core/allocator.h"
#include "core/str.h"
#include "core/vector.h"

namespace qor {

class LinearAllocator;

// One photograph: its path, sharpness and camera-to-world matrix, stored column by column (element of row
// r, column c at index r + 4c). The matrix is all zero by default (not the identity).
struct CapturedFrame {
  explicit CapturedFrame(Allocator* allocator) : mAllocator(allocator), mFilePath(allocator) {}
  Allocator* mAllocator;
  String mFilePath;                 // "file_path"
  float mSharpness = 0.0f;          // "sharpness"
  float mTransform[16] = {};        // "transform_matrix"
};
static_assert(sizeof(CapturedFrame) == 112, "CapturedFrame layout");

// The number members of the root with their keys, in file order around "is_fisheye": first group, then
// "is_fisheye", then the second group.
#define QOR_DATASET_NUMBERS_BEFORE_FISHEYE(X) \
  X(mCameraAngleX, "camera_angle_x")          \
  X(mCameraAngleY, "camera_angle_y")          \
  X(mFlX, "fl_x")                             \
  X(mFlY, "fl_y")                             \
  X(mK1, "k1")                                \
  X(mK2, "k2")                                \
  X(mK3, "k3")                                \
  X(mK4, "k4")                                \
  X(mP1, "p1")                                \
  X(mP2, "p2")
#define QOR_DATASET_NUMBERS_AFTER_FISHEYE(X) \
  X(mCx, "cx")                               \
  X(mCy, "cy")                               \
  X(mWidth, "w")                             \
  X(mHeight, "h")

// Payload of a loaded dataset (payload size 136), on the asset database's allocator.
struct CapturedDataset {
  explicit CapturedDataset(Allocator* allocator) : mAllocator(allocator), mCameraModel(allocator), mFrames(allocator) {}
  Allocator* mAllocator;
  uint32_t mType = 0;  // 0: the transforms layout, the only one
#define QOR_DATASET_MEMBER(member, key) float member = 0.0f;
  QOR_DATASET_NUMBERS_BEFORE_FISHEYE(QOR_DATASET_MEMBER)
  bool mIsFisheye = false;  // "is_fisheye"
  QOR_DATASET_NUMBERS_AFTER_FISHEYE(QOR_DATASET_MEMBER)
#undef QOR_DATASET_MEMBER
  float mAabbScale = 1.0f;    // "aabb_scale"
  String mCameraModel;        // "camera_model" (read, never written)
  Vector<CapturedFrame> mFrames;  // "frames"
};
static_assert(sizeof(CapturedDataset) == 136, "CapturedDataset payload size");

// Payload between the two load steps (payload size 40): the text of "transforms.json", zero-terminated.
struct CapturedDatasetText {
  explicit CapturedDatasetText(Allocator* allocator) : mAllocator(allocator), mText(allocator) {}
  Allocator* mAllocator;
  uint32_t mType = 0;
  Vector<uint8_t> mText;
};
static_assert(sizeof(CapturedDatasetText) == 40, "CapturedDatasetText payload size");

inline constexpr uint32_t kCapturedDatasetPayloadSize = 136;
inline constexpr uint32_t kCapturedDatasetTextPayloadSize = 40;

// Registers the kind's steps "read_captured_dataset" and "load_captured_dataset" and its unload callback
// with the asset database singleton.
void register_captured_dataset_kind();

// Step: reads "<name>/transforms.json" into a CapturedDatasetText. Invalid Data when the name is not a
// folder, URI Not Found when the file cannot be read.
EAssetResult read_captured_dataset(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
// Step: parses the text into a CapturedDataset; on failure the payload is left empty.
EAssetResult load_captured_dataset(const char* name, AssetInfo* info, uint32_t kindFlags, uint32_t globalFlags);
// Frees the loaded dataset and empties the payload; always Success.
EAssetResult unload_captured_dataset(const char* name, AssetInfo* info);

// Fills `out` from a zero-terminated transforms text, parsed in the linear allocator's scratch (given back
// when the call ends). Success, or Invalid Data after "JSON parse error at offset %zu: %s" (ERROR,
// "ASSETDB"); Out of Memory when a frame cannot be stored.
EAssetResult parse_transforms_json(const char* text, CapturedDataset& out, LinearAllocator& linear);

// Creates the folder (with missing parents) and writes its "transforms.json"; false when the folder cannot
// be made, the dataset's type is not 0, or the file cannot be written.
bool save_captured_dataset(const CapturedDataset& dataset, const char* folder);
// Writes "<folder>/transforms.json" (pretty, 4 blanks) through a temporary file, so a failure leaves any
// earlier file intact; false when a number is not finite or the file cannot be written.
bool write_transforms_json(const CapturedDataset& dataset, const char* folder);
// The text write_transforms_json writes; false (`out` unchanged) when a number is not finite.
bool transforms_json_text(const CapturedDataset& dataset, String& out);

}  // namespace qor
