// libFuzzer harness of the PLY reader and the PLY splat import. Every input must be read without a crash, a
// sanitizer report or a failed engine check; a refused file leaves no splat behind, and every scalar
// property of every element reads or fails cleanly.
#include <cstddef>
#include <cstdint>

#include "assets/ply_reader.h"
#include "assets/splat_field.h"
#include "core/testing/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  if (size > 0xFFFFFFFFu) return 0;
  {
    qor::GaussianSplatAsset asset(heap);
    if (!qor::import_ply_splats(data, static_cast<uint32_t>(size), asset) && asset.mSplats.size() != 0)
      __builtin_trap();

    qor::PlyReader reader(heap);
    if (reader.parse_header(data, size)) {
      for (uint32_t e = 0; e < reader.element_count(); ++e) {
        const qor::PlyElement& element = reader.element(e);
        uint32_t scalars[qor::PlyReader::kMaxReadProperties];
        uint32_t count = 0;
        for (uint32_t p = 0; p < element.propertyCount && count < qor::PlyReader::kMaxReadProperties; ++p)
          if (!reader.property(element.firstProperty + p).isList) scalars[count++] = p;
        uint64_t rows = 0;
        if (reader.read_rows(element, scalars, count, [&](uint64_t row, const float*) { rows = row + 1; }) &&
            rows != element.count)
          __builtin_trap();
      }
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
