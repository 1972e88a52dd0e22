// libFuzzer harness of the ibl kind's load and conversion steps. The first byte chooses the file type (PNG
// path or HDR) and the layout flags, the rest is the file. Every input must decode or be refused without a
// crash, a sanitizer report or an engine check; a refused input leaves an empty payload. A decoded image then
// goes through the conversion on a texture processor without a device, which must refuse, release both
// runtime textures it requested and leave an empty payload, so the database ends every input empty. Blocks
// come from an allocator that refuses very large requests, so the run stays within the fuzzer's memory limit.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "assets/asset_db.h"
#include "assets/ibl_kind.h"
#include "assets/testing/fit_tolerant_logger.h"
#include "assets/texture_kind.h"
#include "assets/texture_processor.h"
#include "core/testing/capped_allocator.h"
#include "core/testing/fuzz_engine.h"

namespace {

constexpr uint64_t kLargestBlock = 32ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::fuzzing::fuzz_engine();
  static qor::fuzzing::FitTolerantLogger logger;
  static qor::testing::CappedAllocator capped(kLargestBlock);
  static const bool started = [] {
    qor::create_asset_db(&capped);
    qor::register_texture_kind();
    qor::register_ibl_kind();
    return qor::create_texture_processor(&capped);
  }();
  qor::log_globals::override_logger(&logger);
  if (!started || size < 1 || size > kLargestBlock) return 0;
  qor::AssetDB* db = qor::AssetDB::get();

  static const qor::EFileType kTypes[] = {qor::EFileType::Png, qor::EFileType::Hdr};
  qor::AssetInfo info;
  info.type = qor::EAssetType::Ibl;
  info.fileType = kTypes[data[0] & 1];
  info.flags = (data[0] >> 1) % 5;  // the five environment-map layouts
  info.status = qor::EAssetStatus::Loading;
  void* bytes = capped.allocate(size - 1 > 0 ? size - 1 : 1, 8);
  if (bytes == nullptr) return 0;
  if (size > 1) std::memcpy(bytes, data + 1, size - 1);
  info.payload = {uint32_t(size - 1), bytes};

  if (qor::load_ibl("fuzz.hdr", &info, 0, 0) != qor::EAssetResult::Success) {
    if (info.payload.data != nullptr || info.payload.size != 0) __builtin_trap();
  } else {
    const auto* image = static_cast<const qor::TextureAsset*>(info.payload.data);
    if (image == nullptr) __builtin_trap();
    const uint64_t need = qor::texture_pixel_bytes(image->format, image->dimension, image->width, image->height,
                                                   image->depth, image->mips);
    if (need != image->pixels.size()) __builtin_trap();
    if (qor::convert_ibl("fuzz.hdr", &info, 0, 0) == qor::EAssetResult::Success) __builtin_trap();
    if (info.payload.data != nullptr || db->entry_count() != 0) __builtin_trap();
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
