// libFuzzer harness of decode_image. The first byte chooses the file type (PNG path, HDR path, DDS, EXR), the
// rest is the file. Every input must decode or be refused without a crash, a sanitizer report or an engine
// check other than the DDS reader's reports; a decoded image holds exactly the pixels its sizes need, a
// refused one none. Decoder blocks come from an allocator that refuses very large requests (as a system
// short of memory would), and EXR files whose data window is very large are skipped, so the run stays
// within the fuzzer's memory limit. Every input is decoded twice, with different patterns in the blocks the
// decoders get and on the stack below them: the two results must be the same, texel for texel.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <tinyexr.h>

#include "assets/image_decoding.h"
#include "assets/testing/decode_determinism.h"
#include "assets/testing/fit_tolerant_logger.h"
#include "assets/testing/texture_fuzz_checks.h"
#include "core/testing/fuzz_engine.h"

namespace {

constexpr uint64_t kLargestBlock = 32ull << 20;

bool exr_too_large(const uint8_t* data, size_t size) {
  EXRVersion version;
  if (ParseEXRVersionFromMemory(&version, data, size) != TINYEXR_SUCCESS) return false;
  EXRHeader header;
  InitEXRHeader(&header);
  const char* err = nullptr;
  const bool parsed = ParseEXRHeaderFromMemory(&header, &version, data, size, &err) == TINYEXR_SUCCESS;
  if (err != nullptr) FreeEXRErrorMessage(err);
  bool large = false;
  if (parsed) {
    const int64_t w = int64_t(header.data_window.max_x) - header.data_window.min_x + 1;
    const int64_t h = int64_t(header.data_window.max_y) - header.data_window.min_y + 1;
    large = w * h > (int64_t(1) << 20) || header.num_channels > 64;
  }
  FreeEXRHeader(&header);
  return large;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::fuzzing::fuzz_engine();
  static qor::fuzzing::FitTolerantLogger logger{
      "DDS Loader: Unsupported format encountered, support me.",
      "DDS Loader: arraySize and depth cannot be superior to 1 at the same time."};
  static qor::fuzzing::PatternAllocator capped(kLargestBlock);
  static qor::fuzzing::PatternAllocator pixels(~0ull);
  qor::log_globals::override_logger(&logger);
  if (size < 1 || size > 0xFFFFFFFFu) return 0;
  static const qor::EFileType kTypes[] = {qor::EFileType::Png, qor::EFileType::Hdr, qor::EFileType::Dds,
                                          qor::EFileType::Exr};
  const qor::EFileType type = kTypes[data[0] % 4];
  const uint8_t* bytes = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  if (type == qor::EFileType::Exr && exr_too_large(bytes, length)) return 0;
  {
    qor::TextureAsset first(&pixels), second(&pixels);
    const bool sRGB = (data[0] & 4) != 0;
    capped.set_pattern(0x00);
    pixels.set_pattern(0x00);
    qor::fuzzing::scribble_stack(0x00);
    const bool acceptedFirst = qor::decode_image(type, bytes, length, sRGB, first, &capped) == qor::EAssetResult::Success;
    qor::fuzzing::check_decoded_texture(acceptedFirst, first);
    capped.set_pattern(0xA5);
    pixels.set_pattern(0x5A);
    qor::fuzzing::scribble_stack(0xC3);
    const bool acceptedSecond = qor::decode_image(type, bytes, length, sRGB, second, &capped) == qor::EAssetResult::Success;
    qor::fuzzing::check_same_decode(acceptedFirst, first, acceptedSecond, second);
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
