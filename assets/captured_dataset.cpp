// The captured-dataset kind and the "transforms.json" reader and writer. The reader parses iteratively (no
// recursion, whatever the nesting) into a document in the thread's scratch memory and checks the kind of
// every value before reading it. The writer checks every number before writing any, streams the text and
// replaces the file through a temporary.
#include "assets/captured_dataset.h"

#include "core/json_helpers.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "assets/asset_db.h"
#include "core/allocators.h"
#include "core/file_utils.h"
#include "core/log.h"
#include "core/memory_globals.h"
#include "core/platform.h"

namespace qor {

namespace {

constexpr const char* kTag = "ASSETDB";
constexpr const char* kTransformsFile = "/transforms.json";

// Frees the text record between the two steps, recognised by its payload size of 40, and empties
// the payload in every case.
void free_text(Allocator* allocator, AssetInfo* info) {
  if (info->payload.data != nullptr && info->payload.size == kCapturedDatasetTextPayloadSize)
    delete_object(allocator, static_cast<CapturedDatasetText*>(info->payload.data));
  info->payload = kEmptyAssetPayload;
}

// f - f is 0 for every finite f but NaN for an infinity or a NaN, and NaN never compares equal to
// 0, so one subtraction rejects both.
bool is_finite(float f) { return f - f == 0.0f; }

// Fills one frame in place from a JSON object: each member is read only when present and of the
// right kind, otherwise the frame keeps its default (empty path, zero sharpness, all-zero matrix);
// index is the frame's position in the file's array and only appears in warnings.
void read_frame(const JsonValue& value, uint32_t index, CapturedFrame& frame) {
  const char* text;
  uint32_t length;
  if (json_get_string(value, "file_path", text, length)) frame.mFilePath.assign(text, length);
  json_get_float(value, "sharpness", frame.mSharpness);
  const JsonValue* matrix = json_find_member(value, "transform_matrix");
  if (matrix == nullptr || !matrix->IsArray()) return;
  // At most four rows and four columns are read: extra rows or elements are ignored without a
  // warning and missing ones stay zero, e.g. a matrix of five rows reads only the first four.
  const uint32_t rows = matrix->Size() < 4 ? matrix->Size() : 4;
  for (uint32_t r = 0; r < rows; ++r) {
    const JsonValue& row = (*matrix)[r];
    if (!row.IsArray()) {
      QOR_LOG_WARNING(kTag, "Row %u of the transform matrix of frame %u is not an array; skipped.", r, index);
      continue;
    }
    const uint32_t columns = row.Size() < 4 ? row.Size() : 4;
    for (uint32_t c = 0; c < columns; ++c) {
      // Numbers beyond the float range count as the wrong kind, as for every other member.
      const float value = row[c].IsNumber() ? static_cast<float>(row[c].GetDouble()) : 0.0f;
      // A skipped element does not shift the later ones, e.g. [[1e39, 2]] leaves index 0 at zero
      // and still stores 2 at index 4.
      if (!row[c].IsNumber() || !is_finite(value)) {
        QOR_LOG_WARNING(kTag, "Element (%u, %u) of the transform matrix of frame %u is not a float; skipped.", r, c,
                        index);
        continue;
      }
      // Row r, column c of the file goes to r + 4c, so the file's row [1,2,3,4] for r = 0 lands at
      // indices 0, 4, 8 and 12.
      frame.mTransform[r + 4 * c] = value;
    }
  }
}

// Names the first non-finite number of the dataset (in file order); false when every number is finite.
bool find_non_finite(const CapturedDataset& d, std::string& member) {
// Each expansion returns on the first non-finite member; `member = key, true` stores the key and
// then yields true, so only the first bad one is named, e.g. an infinite fl_y reports "fl_y".
#define QOR_DATASET_CHECK(field, key) \
  if (!is_finite(d.field)) return member = key, true;
  QOR_DATASET_NUMBERS_BEFORE_FISHEYE(QOR_DATASET_CHECK)
  QOR_DATASET_NUMBERS_AFTER_FISHEYE(QOR_DATASET_CHECK)
  QOR_DATASET_CHECK(mAabbScale, "aabb_scale")
#undef QOR_DATASET_CHECK
  for (uint32_t i = 0; i < d.mFrames.size(); ++i) {
    const CapturedFrame& f = d.mFrames[i];
    // Frames are checked in order and the message carries the frame's index, e.g. a NaN at index 5
    // of frame 1 gives "frames[1].transform_matrix"; is_fisheye and the strings need no check.
    if (!is_finite(f.mSharpness)) return member = "frames[" + std::to_string(i) + "].sharpness", true;
    for (float v : f.mTransform)
      if (!is_finite(v)) return member = "frames[" + std::to_string(i) + "].transform_matrix", true;
  }
  return false;
}

}  // namespace

// Members are read into out without clearing it, so keys absent from the text keep what out
// already held (the constructor's defaults for a fresh dataset) and frames are appended.
EAssetResult parse_transforms_json(const char* text, CapturedDataset& out, LinearAllocator& linear) {
  if (text == nullptr) {
    QOR_LOG_ERROR(kTag, "JSON parse error at offset %zu: %s", size_t(0), "no text");
    return EAssetResult::InvalidData;
  }
  // The scope gives back every scratch allocation of the parse when the function returns, failures
  // included, so nothing of the document may outlive this call; only what is copied into out
  // survives.
  LinearAllocatorScope scope(&linear, true);
  JsonScratch scratch(&linear);
  JsonAllocator allocator(&scratch);
  // 1024 is the initial capacity of the parser's stack, which, like the values, is taken from the
  // scratch.
  JsonDocument document(&allocator, 1024, &allocator);
  // strncmp stops at the terminator, so a text shorter than three bytes is compared without
  // reading past its end.
  if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;  // a UTF-8 byte-order mark
  // The iterative parser keeps its nesting on its own stack instead of the call stack, so 200000
  // nested brackets parse without exhausting the thread's stack.
  document.Parse<rapidjson::kParseIterativeFlag>(text);
  if (document.HasParseError()) {
    // The offset counts bytes after any skipped mark, e.g. {"frames": [1, 2 fails at 16, the end
    // of the text, and an empty text at 0.
    QOR_LOG_ERROR(kTag, "JSON parse error at offset %zu: %s", document.GetErrorOffset(),
                  json_parse_error_text(document.GetParseError()));
    return EAssetResult::InvalidData;
  }
  if (!document.IsObject()) {
    QOR_LOG_ERROR(kTag, "The transforms JSON root is not an object.");
    return EAssetResult::InvalidData;
  }
// A key that is absent or holds another kind leaves the field unchanged, which is how defaults
// survive mistyped members.
#define QOR_DATASET_READ(field, key) json_get_float(document, key, out.field);
  QOR_DATASET_NUMBERS_BEFORE_FISHEYE(QOR_DATASET_READ)
  json_get_bool(document, "is_fisheye", out.mIsFisheye);
  QOR_DATASET_NUMBERS_AFTER_FISHEYE(QOR_DATASET_READ)
  QOR_DATASET_READ(mAabbScale, "aabb_scale")
#undef QOR_DATASET_READ
  const char* model;
  uint32_t modelLength;
  if (json_get_string(document, "camera_model", model, modelLength)) out.mCameraModel.assign(model, modelLength);

  // A frames member that is not an array, such as {}, yields no frames and no warning.
  const JsonValue* frames = json_find_member(document, "frames");
  if (frames != nullptr && frames->IsArray()) {
    for (uint32_t i = 0; i < frames->Size(); ++i) {
      const JsonValue& value = (*frames)[i];
      if (!value.IsObject()) {
        // i is the index in the file, so for [1, {...}, "x", null] the warnings name frames 0, 2
        // and 3 while one frame is stored.
        QOR_LOG_WARNING(kTag, "Frame %u of the dataset is not an object; skipped.", i);
        continue;
      }
      // The frame is stored first and then filled in place; if storing fails, the frames already
      // stored stay in out and load_captured_dataset deletes the whole dataset.
      if (!out.mFrames.push_back(CapturedFrame(out.mAllocator))) {
        QOR_LOG_ERROR(kTag, "Out of memory for the frames of the dataset.");
        return EAssetResult::OutOfMemory;
      }
      read_frame(value, i, out.mFrames.back());
    }
  }
  // %.0f prints the float width and height rounded, e.g. (640x480), and (0x0) for the defaults.
  QOR_LOG_INFO(kTag, "Loaded dataset with %u frames (%.0fx%.0f)", out.mFrames.size(), static_cast<double>(out.mWidth),
               static_cast<double>(out.mHeight));
  return EAssetResult::Success;
}

// The text is built in a local buffer on out's allocator and moved into out only after every step
// succeeded, so out stays unchanged on each failure.
bool transforms_json_text(const CapturedDataset& d, String& out) {
  std::string bad;
  // Every number is checked before anything is written because JSON has no literal for NaN or
  // infinity, so a refused dataset never produces partial text.
  if (find_non_finite(d, bad)) {
    QOR_LOG_ERROR(kTag, "Cannot write the captured dataset: the member \"%s\" is not a finite number.", bad.c_str());
    return false;
  }
  Vector<char> text(out.allocator());
  text.reserve(1024);  // a hint: the writer grows the text and reports a growth it cannot make
  JsonTextBuffer buffer(text);
  rapidjson::PrettyWriter<JsonTextBuffer> w(buffer);
  w.SetIndent(' ', 4);
  w.StartObject();
// Floats are widened to double and written in full, e.g. 0.4f becomes 0.4000000059604645, which
// narrows back to the same float when read, so numbers survive a round trip exactly.
#define QOR_DATASET_WRITE(field, key) w.Key(key), w.Double(static_cast<double>(d.field));
  QOR_DATASET_NUMBERS_BEFORE_FISHEYE(QOR_DATASET_WRITE)
  w.Key("is_fisheye"), w.Bool(d.mIsFisheye);
  QOR_DATASET_NUMBERS_AFTER_FISHEYE(QOR_DATASET_WRITE)
  QOR_DATASET_WRITE(mAabbScale, "aabb_scale")
#undef QOR_DATASET_WRITE
  w.Key("frames");
  w.StartArray();
  for (const CapturedFrame& f : d.mFrames) {
    w.StartObject();
    w.Key("file_path"), w.String(f.mFilePath.c_str(), f.mFilePath.length());
    w.Key("sharpness"), w.Double(static_cast<double>(f.mSharpness));
    w.Key("transform_matrix");
    w.StartArray();
    for (uint32_t r = 0; r < 4; ++r) {
      w.StartArray();
      // Each written row r lists indices r, r+4, r+8 and r+12, the inverse of read_frame, so
      // reading the file back restores the same array.
      for (uint32_t c = 0; c < 4; ++c) w.Double(static_cast<double>(f.mTransform[r + 4 * c]));
      w.EndArray();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The failure flag is read only after sync; the terminator is pushed by hand so the moved buffer
  // ends in a zero byte.
  buffer.sync();
  if (buffer.failed() || !text.push_back('\0')) {
    QOR_LOG_ERROR(kTag, "Cannot write the captured dataset: out of memory.");
    return false;
  }
  out.mBuffer = std::move(text);
  return true;
}

// Unlike save_captured_dataset it creates no folder, so a missing folder fails in the file writer.
bool write_transforms_json(const CapturedDataset& dataset, const char* folder) {
  if (folder == nullptr || folder[0] == '\0') {
    QOR_LOG_ERROR(kTag, "No folder given for the captured dataset.");
    return false;
  }
  // The text lives on the system allocator only for this call.
  String text(memory_globals::get_system_allocator());
  if (!transforms_json_text(dataset, text)) return false;
  const std::string path = std::string(folder) + kTransformsFile;
  return json_write_text_file(path.c_str(), text.c_str(), text.length(), kTag);
}

bool save_captured_dataset(const CapturedDataset& dataset, const char* folder) {
  if (folder == nullptr || folder[0] == '\0') {
    QOR_LOG_ERROR(kTag, "No folder given for the captured dataset.");
    return false;
  }
  // exists reports errors through the code instead of throwing; folders, with any missing parents,
  // are created only when nothing is at the path, so an existing file there reaches the directory
  // check below.
  std::error_code error;
  const bool exists = std::filesystem::exists(folder, error);
  if (!error && !exists) std::filesystem::create_directories(folder, error);
  if (error) {
    QOR_LOG_ERROR(kTag, "Could not create the dataset folder %s: %s", folder, error.message().c_str());
    return false;
  }
  // e.g. a plain file at the path is neither created over nor accepted, and fails here.
  if (!is_directory(folder)) {
    QOR_LOG_ERROR(kTag, "The dataset folder %s is not a directory.", folder);
    return false;
  }
  // The folder is made before the type is checked, so a dataset of another type can still leave a
  // new empty folder.
  if (dataset.mType != 0) {
    QOR_LOG_ERROR(kTag, "Unsupported dataset type for saving: %u", dataset.mType);
    return false;
  }
  return write_transforms_json(dataset, folder);
}

// First step: the flag arguments are unused; it only loads the text and leaves parsing to
// load_captured_dataset, tagging the record by payload size 40.
EAssetResult read_captured_dataset(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr) return EAssetResult::InvalidData;
  // A missing path or a plain file fails with Invalid Data before anything is allocated.
  if (name == nullptr || !path_exists(name) || !is_directory(name)) {
    QOR_LOG_ERROR(kTag, "Captured dataset URI is not a valid directory: %s", name != nullptr ? name : "(null)");
    return EAssetResult::InvalidData;
  }
  auto* record = new_object<CapturedDatasetText>(db->mAllocator, db->mAllocator);
  if (record == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to allocate the transforms text for: %s", name);
    return EAssetResult::OutOfMemory;
  }
  const std::string path = std::string(name) + kTransformsFile;
  if (read_file_text(path.c_str(), record->mText) != EFileResult::Success) {
    QOR_LOG_ERROR(kTag, "Failed to read transforms JSON: %s", path.c_str());
    // The record is freed here so a failed read leaves the payload untouched.
    delete_object(db->mAllocator, record);
    return EAssetResult::UriNotFound;
  }
  info->payload = {kCapturedDatasetTextPayloadSize, record};
  return EAssetResult::Success;
}

// Second step: needs the text payload of the first step and the calling thread's linear allocator
// as scratch; after the payload check, every return frees the text, leaving the payload either
// empty or holding the dataset.
EAssetResult load_captured_dataset(const char* name, AssetInfo* info, uint32_t, uint32_t) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr) return EAssetResult::InvalidData;
  if (info->payload.data == nullptr || info->payload.size != kCapturedDatasetTextPayloadSize) {
    QOR_LOG_ERROR(kTag, "No transforms text for captured dataset: %s", name != nullptr ? name : "(null)");
    return EAssetResult::InvalidData;
  }
  const auto* text = static_cast<const CapturedDatasetText*>(info->payload.data);
  LinearAllocator* linear = memory_globals::get_thread_linear_allocator();
  if (linear == nullptr) {
    QOR_LOG_ERROR(kTag, "The calling thread has no scratch memory to load: %s", name != nullptr ? name : "(null)");
    free_text(db->mAllocator, info);
    return EAssetResult::InvalidData;
  }
  auto* dataset = new_object<CapturedDataset>(db->mAllocator, db->mAllocator);
  if (dataset == nullptr) {
    QOR_LOG_ERROR(kTag, "Failed to allocate captured dataset for: %s", name != nullptr ? name : "(null)");
    free_text(db->mAllocator, info);
    return EAssetResult::OutOfMemory;
  }
  // An empty text becomes "" so the parser reports an error at offset 0 instead of reading no
  // buffer at all; otherwise the text is taken as zero-terminated.
  const char* json = text->mText.empty() ? "" : reinterpret_cast<const char*>(text->mText.data());
  const EAssetResult result = parse_transforms_json(json, *dataset, *linear);
  // The text is freed before the result is looked at, so both outcomes release it; on failure the
  // partly filled dataset is deleted and the payload stays empty.
  free_text(db->mAllocator, info);
  if (result != EAssetResult::Success) {
    delete_object(db->mAllocator, dataset);
    return result;
  }
  info->payload = {kCapturedDatasetPayloadSize, dataset};
  return EAssetResult::Success;
}

// Handles either payload kind, told apart by size: a dataset (136) is deleted, anything else goes
// through free_text; it reports Success even without a database.
EAssetResult unload_captured_dataset(const char*, AssetInfo* info) {
  AssetDB* db = AssetDB::get();
  if (db == nullptr || info == nullptr) return EAssetResult::Success;
  if (info->payload.data != nullptr) {
    if (info->payload.size == kCapturedDatasetPayloadSize)
      delete_object(db->mAllocator, static_cast<CapturedDataset*>(info->payload.data));
    else
      free_text(db->mAllocator, info);
  }
  info->payload = kEmptyAssetPayload;
  return EAssetResult::Success;
}

// The steps run in the listed order: read the text, then parse it.
void register_captured_dataset_kind() {
  register_asset_kind(EAssetType::CapturedDataset,
                      {QOR_NAMED_ASSET_STEP(read_captured_dataset) QOR_NAMED_ASSET_STEP(load_captured_dataset)},
                      unload_captured_dataset);
}

}  // namespace qor
