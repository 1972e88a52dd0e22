// libFuzzer harness of the binary string and byte readers (length-prefixed strings of the shader library
// file). The input is read as a run of records until a read fails: a string, then as many raw bytes as
// the string's first byte says. A read that succeeds must consume exactly what it claims and write back
// to the same bytes; a read that fails must leave the cursor where it was and the string empty.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/file_utils.h"
#include "core/str.h"
#include "core/testing/fuzz_engine.h"
#include "core/vector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  {
    const uint8_t* cursor = data;
    const uint8_t* const end = data + size;
    qor::String text(heap, "previous");
    qor::Vector<uint8_t> written(heap);
    uint8_t raw[256];
    for (;;) {
      const uint8_t* before = cursor;
      if (!qor::binary_read_string(cursor, end, text)) {
        if (cursor != before || text.length() != 0) __builtin_trap();
        break;
      }
      const uint64_t consumed = uint64_t(cursor - before);
      if (consumed != 4ull + text.length() || cursor > end) __builtin_trap();
      if (text.length() > 0 && std::memcmp(text.c_str(), before + 4, text.length()) != 0) __builtin_trap();
      // Written back, the string gives the very bytes it was read from.
      const uint32_t mark = written.size();
      if (!qor::binary_write_string(written, text)) __builtin_trap();
      if (written.size() - mark != consumed || std::memcmp(written.data() + mark, before, consumed) != 0)
        __builtin_trap();

      const uint32_t length = text.length() > 0 ? uint8_t(text.c_str()[0]) : 0;
      before = cursor;
      std::memset(raw, 0xA5, sizeof(raw));
      if (!qor::binary_read_bytes(cursor, end, length, raw)) {
        // Too few bytes: nothing read, nothing written.
        if (cursor != before || uint64_t(end - cursor) >= length || raw[0] != 0xA5) __builtin_trap();
        break;
      }
      if (uint64_t(cursor - before) != length || (length > 0 && std::memcmp(raw, before, length) != 0))
        __builtin_trap();
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
