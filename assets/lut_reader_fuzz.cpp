// libFuzzer harness of the ".cube" and ".smcube" readers. Input starting with "SML1" goes to the binary reader,
// everything else to the text reader. An accepted file must describe only tables within the caps whose entries
// lie inside the file's data with exactly the byte count their sizes give; a refused one must leave nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "assets/lut_reader.h"
#include "core/testing/fuzz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  {
    qor::LutFile file(heap);
    const bool binary = size >= 4 && std::memcmp(data, "SML1", 4) == 0;
    const bool ok = binary ? qor::read_smcube_lut(data, size, file)
                           : qor::read_cube_lut(reinterpret_cast<const char*>(data), size, file);
    if (!ok && (file.tables.size() != 0 || file.data.size() != 0)) __builtin_trap();
    uint64_t bytes = 0;
    for (const qor::LutTable& t : file.tables) {
      const uint32_t cap = t.dimension == 1 ? qor::kMaxLut1DSize : qor::kMaxLut3DSize;
      if (t.dimension != 1 && t.dimension != 3) __builtin_trap();
      if (t.sizeX == 0 || t.sizeX > cap || t.sizeY == 0 || t.sizeY > cap || t.sizeZ == 0 || t.sizeZ > cap)
        __builtin_trap();
      const uint64_t element = t.dataType == qor::ELutDataType::Float32 ? 4 : 2;
      if (t.dataBytes != t.entry_count() * t.channels * element) __builtin_trap();
      if (file.table_data(t) == nullptr) __builtin_trap();
      bytes += t.dataBytes;
    }
    if (bytes != file.data.size()) __builtin_trap();
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
