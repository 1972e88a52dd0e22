// libFuzzer harness of the SPZ import and gzip inflation. An input whose first byte is even is taken as a
// decompressed stream and compressed here first (so the fuzzer reaches the header and splat decoding); an
// odd first byte hands the rest over as it is (reaching zlib's error paths). Nothing may crash, trip a
// sanitizer or fail an engine check, and a refused stream leaves no splat behind.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "assets/splat_field.h"
#include "core/testing/fuzz_engine.h"
#include "core/testing/must.h"
#include "core/vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  if (size == 0 || size > (1u << 20)) return 0;
  {
    qor::Vector<uint8_t> input(heap);
    const uint8_t* body = data + 1;
    const uint32_t bodySize = static_cast<uint32_t>(size - 1);
    if ((data[0] & 1) == 0) {
      z_stream z;
      std::memset(&z, 0, sizeof(z));
      if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
      QOR_MUST(input.resize(static_cast<uint32_t>(deflateBound(&z, bodySize)) + 64));
      z.next_in = const_cast<Bytef*>(body);
      z.avail_in = bodySize;
      z.next_out = input.data();
      z.avail_out = input.size();
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
      input.shrink(static_cast<uint32_t>(z.total_out));
      deflateEnd(&z);
    } else {
      QOR_MUST(input.resize(bodySize));
      if (bodySize > 0) std::memcpy(input.data(), body, bodySize);
    }
    qor::GaussianSplatAsset asset(heap);
    if (!qor::import_spz_splats(input.data(), input.size(), asset) && asset.mSplats.size() != 0) __builtin_trap();
    qor::Vector<uint8_t> out(heap);
    if (qor::inflate_gzip(input.data(), input.size(), out, 1u << 24) && (data[0] & 1) == 0 && out.size() != bodySize)
      __builtin_trap();
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
