// libFuzzer harness of the asset text readers: parse_asset_id over any interned text, the fixed-width
// hexadecimal readers, decode_base64 and the extension helpers. Besides running without a crash or a
// sanitizer report, it checks: an identifier made from the input (when it is a valid name) parses back to
// its parts; the hex readers agree with a digit-by-digit reading of plain digits; base64 yields 6 bits per
// character read, up to the first character outside the alphabet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "assets/asset_types.h"
#include "core/testing/fuzz_engine.h"

namespace {

using namespace qor;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digit-by-digit value of the first n characters when all are hex digits; false otherwise.
bool plain_hex(const char* text, size_t size, size_t n, uint64_t& value) {
  if (size < n) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return false;
    value = value << 4 | uint64_t(d);
  }
  return true;
}

bool in_base64_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Allocator* heap = fuzzing::fuzz_engine();
  if (size > 4096) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const uint32_t length = static_cast<uint32_t>(size);
  {
    uint64_t expected = 0;
    const uint64_t v64 = parse_hex_u64(text, length);
    if (plain_hex(text, size, 16, expected) && v64 != expected) __builtin_trap();
    if (size < 16 && v64 != 0) __builtin_trap();
    const uint32_t v32 = parse_hex_u32(text, length);
    if (plain_hex(text, size, 8, expected) && v32 != uint32_t(expected)) __builtin_trap();
    if (size < 8 && v32 != 0) __builtin_trap();

    Vector<uint8_t> bytes(heap);
    if (!decode_base64(text, length, bytes)) __builtin_trap();
    size_t read = 0;
    while (read < size && in_base64_alphabet(text[read])) ++read;
    if (bytes.size() != read * 6 / 8) __builtin_trap();

    // The input as a C text (up to its first zero byte).
    const std::string asText(text, size);
    const char* name = asText.c_str();
    const String ext = get_lower_extension(name, heap);
    if (ext.length() > 0 && ext.c_str()[0] != '.') __builtin_trap();
    (void)file_type_of_path(name);
    (void)file_type_from_extension(ext.c_str(), ext.length());

    // Any text parses; a valid name round-trips through its identifier.
    if (size > 0) (void)parse_asset_id(Singleton<StringCache>::get()->intern(text, length), heap);
    const EAssetType kind = EAssetType(size > 0 ? data[0] % 16 : 0);
    const int32_t index = size > 1 ? int32_t(int8_t(data[1])) : -1;
    const AssetId id = make_asset_id(name, kind, index);
    if (id != asset_id_of(name, kind, index)) __builtin_trap();
    if (id != 0) {
      const AssetIdParts parts = parse_asset_id(id, heap);
      if (std::strcmp(parts.name.c_str(), name) != 0 || parts.index != index || parts.kind != kind ||
          parts.hasIndex != (index != -1) || parts.hasKind != (kind != EAssetType::Unknown))
        __builtin_trap();
    } else if (is_valid_asset_name(name) && !(name[0] == 0 && kind == EAssetType::Unknown && index == -1)) {
      __builtin_trap();
    }
  }
  fuzzing::end_fuzz_input();
  return 0;
}
