// libFuzzer harness of the texbin reader. Every input must be read without a crash, a sanitizer report or an
// engine check other than the stream's fit reports; an accepted blob must hold exactly the pixel bytes its
// header needs and write back to the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "assets/testing/fit_tolerant_logger.h"
#include "assets/texture_asset.h"
#include "core/testing/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  static qor::fuzzing::FitTolerantLogger logger;
  qor::log_globals::override_logger(&logger);
  if (size > 0xFFFFFFFFu) return 0;
  {
    qor::TextureAsset texture(heap);
    qor::ByteStream stream(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
    uint32_t offset = 0;
    if (texture.deserialize(stream, offset)) {
      if (offset > size || offset != texture.serialized_size()) __builtin_trap();
      if (texture.format != qor::ETextureFormat::None &&
          texture.pixels.size() != qor::texture_pixel_bytes(texture.format, texture.dimension, texture.width,
                                                            texture.height, texture.depth, texture.mips)) {
        __builtin_trap();
      }
      qor::Vector<uint8_t> written(heap);
      if (!texture.serialize_append(written)) __builtin_trap();
      if (written.size() != offset || std::memcmp(written.data(), data, offset) != 0) __builtin_trap();
      if (qor::texel_size(texture) != 0 && texture.width > 0 && texture.height > 0) {
        qor::store(texture, qor::load_f4(texture, texture.width - 1, texture.height - 1, 0), 0, 0, 0);
        qor::sample_bilinear_clamp(texture, {0.5f, 0.5f});
        qor::sample_bilinear_wrap(texture, {0.0f, 1.0f});
      }
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
