// libFuzzer harness of the DDS reader. Every input must be read without a crash, a sanitizer report or an
// engine check other than the reader's two reports (unsupported DXGI format, array size with depth); an
// accepted file must hold exactly the pixel bytes its format, dimension, layers and mips need, copied from
// inside the input. Every input is read twice, into blocks filled with different patterns: the two results
// must be the same, byte for byte.
#include <cstddef>
#include <cstdint>

#include "assets/dds_reader.h"
#include "assets/testing/decode_determinism.h"
#include "assets/testing/fit_tolerant_logger.h"
#include "assets/testing/texture_fuzz_checks.h"
#include "core/testing/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::fuzzing::fuzz_engine();
  static qor::fuzzing::FitTolerantLogger logger{
      "DDS Loader: Unsupported format encountered, support me.",
      "DDS Loader: arraySize and depth cannot be superior to 1 at the same time."};
  qor::log_globals::override_logger(&logger);
  if (size > 0xFFFFFFFFu) return 0;
  static qor::fuzzing::PatternAllocator pixels(~0ull);
  {
    qor::TextureAsset texture(&pixels), again(&pixels);
    pixels.set_pattern(0x00);
    const bool accepted = qor::load_dds(data, static_cast<uint32_t>(size), texture);
    if (accepted && texture.pixels.size() + 128 > size) __builtin_trap();
    qor::fuzzing::check_decoded_texture(accepted, texture);
    pixels.set_pattern(0xA5);
    const bool acceptedAgain = qor::load_dds(data, static_cast<uint32_t>(size), again);
    qor::fuzzing::check_same_decode(accepted, texture, acceptedAgain, again);
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
