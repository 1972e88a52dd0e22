// Internal header of the engine's JSON files, for their .cpp files only and the one way to include RapidJSON
// (configured so a failed internal check is reported, never fatal). Offers the JsonAllocator and JsonScratch
// that give RapidJSON engine memory and never answer null, member readers that test a value's kind first
// (a missing or mistyped member leaves the destination alone), DOM member writers, and JsonTextWriter, which
// streams a document into a Vector<char> and refuses non-finite numbers, naming the member.
#pragma once

#if defined(RAPIDJSON_RAPIDJSON_H_)
#error "RapidJSON was included before core/json_helpers.h; include it through this header only"
#endif

namespace qor::detail {
// Reports a failed RapidJSON check through the assertion path; the caller goes on.
void report_json_check(const char* condition);
}  // namespace qor::detail

#define RAPIDJSON_ASSERT(x) (static_cast<bool>(x) ? static_cast<void>(0) : ::qor::detail::report_json_check(#x))

// RapidJSON 1.1's internal stack computes "null + n" on its first push, which clang's pointer-overflow check
// reports as undefined behaviour; its code is compiled without that one check.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/allocator.h"
#include "core/json_convert.h"
#include "core/log.h"
#include "core/math_types.h"
#include "core/vector.h"

namespace qor {

class LinearAllocator;
class String;

// RapidJSON allocator over an engine Allocator. Blocks are never freed one by one: the owner of the
// delegate (a linear allocator rewound by a scope) reclaims everything at once.
class JsonAllocator {
 public:
  static const bool kNeedFree = false;

  JsonAllocator() = default;
  explicit JsonAllocator(Allocator* delegate) : mDelegate(delegate) {}

  // Size 0: null, the delegate untouched. Otherwise an 8-aligned block of the delegate.
  void* Malloc(size_t size) {
    if (!QOR_ASSERT(mDelegate != nullptr)) return nullptr;
    if (size == 0) return nullptr;
    return mDelegate->allocate(size, 8);
  }
  // A new block holding the first min(old, new) bytes of the old one; the old block is not given back.
  void* Realloc(void* original, size_t originalSize, size_t newSize) {
    if (newSize == 0) return nullptr;
    if (!QOR_ASSERT(mDelegate != nullptr)) return nullptr;
    void* block = mDelegate->allocate(newSize, 8);
    if (block != nullptr && original != nullptr && originalSize != 0)
      std::memcpy(block, original, originalSize < newSize ? originalSize : newSize);
    return block;
  }
  static void Free(void*) {}

  Allocator* mDelegate = nullptr;
};

using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<>, JsonAllocator>;
// Values and parse stack both live in the JsonAllocator's delegate.
using JsonDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, JsonAllocator, JsonAllocator>;

// The delegate of a parse. Requests go to the linear allocator; once it cannot serve one, the scratch is
// marked exhausted and that request and all later ones are served by the heap (freed with the scratch), so
// RapidJSON, which writes through every block it asks for, never gets null. The parse then stops cleanly.
class JsonScratch : public Allocator {
 public:
  explicit JsonScratch(LinearAllocator* primary);
  ~JsonScratch() override;
  JsonScratch(const JsonScratch&) = delete;
  JsonScratch& operator=(const JsonScratch&) = delete;

  void* allocate(uint64_t size, uint32_t alignment) override;
  void* reallocate(void* pointer, uint64_t size, uint32_t alignment) override { return nullptr; }
  void deallocate(void* pointer) override {}
  uint64_t allocation_size(void* pointer) override { return 0; }

  bool exhausted() const { return mExhausted; }

 private:
  LinearAllocator* mPrimary;
  bool mExhausted = false;
  SystemAllocator mHeap;
  Vector<void*> mHeapBlocks{&mHeap};
};

// Deepest nesting a reader accepts; deeper texts are refused instead of exhausting the call stack.
inline constexpr uint32_t kJsonMaxDepth = 256;

// Texts passed to "Error while parsing the json data: %s" for failures that are not syntax errors.
inline constexpr const char* kJsonNoScratchText = "The calling thread has no scratch memory.";
inline constexpr const char* kJsonOutOfScratchText = "The document does not fit in the thread's scratch memory.";
inline constexpr const char* kJsonTooDeepText = "The document nests values too deeply.";
inline constexpr const char* kJsonRootNotObjectText = "The document root is not an object.";

// Parses a whole text (a leading UTF-8 byte-order mark is skipped byte by byte) with the strict default
// flags into `document`, whose allocators must delegate to `scratch`; a string or key that is not
// well-formed UTF-8 (json_text_is_utf8) fails the parse as "Invalid encoding in string.". On failure logs
// "Error while parsing the json data: %s" at ERROR under `tag` and answers false. The root may be any value.
bool json_parse_document(const char* text, size_t length, JsonDocument& document, JsonScratch& scratch,
                         const char* tag);
// RapidJSON's English text of a parse error code.
const char* json_parse_error_text(rapidjson::ParseErrorCode code);

// The first member named `name` of an object (names compared by length and bytes); null when the value is
// not an object or has no such member.
const JsonValue* json_find_member(const JsonValue& object, const char* name);
// The member when it is an object; null otherwise.
const JsonValue* json_find_object(const JsonValue& object, const char* name);

// The description of a document value for the conversions of core/json_convert.h.
JsonScalar json_scalar_of(const JsonValue& value);

// Readers: the member converted by core/json_convert.h. True and the destination written when the member
// exists with the expected kind; otherwise false and the destination untouched. Numbers become floats
// through double; a number beyond the float range counts as a wrong kind.
bool json_get_bool(const JsonValue& object, const char* name, bool& out);
bool json_get_float(const JsonValue& object, const char* name, float& out);
bool json_get_u32(const JsonValue& object, const char* name, uint32_t& out);
bool json_get_u64(const JsonValue& object, const char* name, uint64_t& out);
// The characters and their length up to the first zero byte; valid while the document lives.
bool json_get_string(const JsonValue& object, const char* name, const char*& text, uint32_t& length);
// Arrays of exactly 2, 3, 4 or `count` numbers.
bool json_get_floats_exact(const JsonValue& object, const char* name, float* out, uint32_t count);
bool json_get_float2(const JsonValue& object, const char* name, float2& out);
bool json_get_float3(const JsonValue& object, const char* name, float3& out);
bool json_get_float4(const JsonValue& object, const char* name, float4& out);
// An array of exactly 4 numbers, normalised (a zero-length quaternion is kept as read).
bool json_get_quaternion(const JsonValue& object, const char* name, quaternion& out);
// An array of exactly 2 unsigned 32-bit integers.
bool json_get_uint2(const JsonValue& object, const char* name, uint2& out);
// The first `count` elements of an array of at least `count` numbers / unsigned 32-bit integers.
bool json_get_floats(const JsonValue& object, const char* name, float* out, uint32_t count);
bool json_get_u32s(const JsonValue& object, const char* name, uint32_t* out, uint32_t count);
// Any array: its first three elements when all three are usable floats, (1, 1, 1) otherwise.
bool json_get_color(const JsonValue& object, const char* name, float3& out);
// rgb from the colour array (as json_get_color, (1, 1, 1) when absent) and alpha from the opacity number (1
// when absent); false, destination untouched, only when neither member is usable.
bool json_get_color_opacity(const JsonValue& object, const char* colorName, const char* opacityName,
                            float4& out);

// DOM writers: append one member (name and string values copied) to an object value; refused with an
// assertion report when `object` is not an object. Arrays start with room for 16 elements.
void json_add_bool_member(JsonValue& object, const char* name, bool value, JsonAllocator& allocator);
void json_add_float_member(JsonValue& object, const char* name, float value, JsonAllocator& allocator);
void json_add_string_member(JsonValue& object, const char* name, const char* value, JsonAllocator& allocator);
void json_add_u32_member(JsonValue& object, const char* name, uint32_t value, JsonAllocator& allocator);
void json_add_u64_member(JsonValue& object, const char* name, uint64_t value, JsonAllocator& allocator);
void json_add_float2_member(JsonValue& object, const char* name, const float2& value, JsonAllocator& allocator);
void json_add_float3_member(JsonValue& object, const char* name, const float3& value, JsonAllocator& allocator);
void json_add_float4_member(JsonValue& object, const char* name, const float4& value, JsonAllocator& allocator);
void json_add_float4_member(JsonValue& object, const char* name, const quaternion& value,
                            JsonAllocator& allocator);
void json_add_uint2_member(JsonValue& object, const char* name, const uint2& value, JsonAllocator& allocator);
// Appends an unsigned integer to an array value (refused when it is not an array).
void json_push_u32(JsonValue& array, uint32_t value, JsonAllocator& allocator);

// Writes a text file so that a failure never leaves a partial file (write_file_atomically: an exclusive
// temporary beside the target, renamed over it; links written through, permission bits kept, targets that
// are not regular files refused). On failure logs "Could not write the file <path>: <reason>." at ERROR
// under `tag` and leaves `path` untouched; `systemError`, when given, receives the error number as from
// write_file_atomically.
bool json_write_text_file(const char* path, const char* text, uint32_t length, const char* tag,
                          int* systemError = nullptr);

// Output stream of JsonTextWriter: appends to a Vector<char> through a cursor; sync() brings the vector's
// size up to date. A failed growth is remembered and the characters that did not fit are dropped.
class JsonTextBuffer {
 public:
  typedef char Ch;
  explicit JsonTextBuffer(Vector<char>& text)
      : mText(text), mCursor(text.mData + text.mSize), mEnd(text.mData + text.mCapacity) {}

  __attribute__((always_inline)) void Put(char c) {
    if (mCursor == mEnd && !grow(1)) return;
    *mCursor++ = c;
  }
  void Flush() {}
  void reserve(size_t count) {
    if (static_cast<size_t>(mEnd - mCursor) < count) grow(count);
  }
  void sync() { mText.mSize = static_cast<uint32_t>(mCursor - mText.mData); }
  bool failed() const { return mFailed; }

 private:
  __attribute__((noinline)) bool grow(size_t count);
  Vector<char>& mText;
  char* mCursor;
  char* mEnd;
  bool mFailed = false;
};
// Found by RapidJSON's writers through argument-dependent lookup.
inline void PutReserve(JsonTextBuffer& stream, size_t count) { stream.reserve(count); }
inline void PutUnsafe(JsonTextBuffer& stream, char c) { stream.Put(c); }

// Streams one JSON document, compact (no whitespace) or pretty (4 blanks per level, empty containers as
// [] and {}). Reals are the float widened to double in RapidJSON's shortest round-trip form. A non-finite
// float is not written: the writer fails, remembers the member's path ("light_array[2].color") and ignores
// every later call. Containers must be balanced by the caller.
class JsonTextWriter {
 public:
  JsonTextWriter(Vector<char>& text, bool pretty) : mBuffer(text), mCompact(mBuffer), mPretty(mBuffer), mIsPretty(pretty) {
    mFrames[0] = {nullptr, 0, 0, false};
  }

  // Member names are literals (or other texts that outlive the writer and end with a zero byte).
  void key(std::string_view name) {
    if (mFailed) return;
    mKey = name.data();
    const auto length = static_cast<rapidjson::SizeType>(name.size());
    mIsPretty ? mPretty.Key(name.data(), length) : mCompact.Key(name.data(), length);
  }
  void start_object() { open(false); }
  void end_object() { close(false); }
  void start_array() { open(true); }
  void end_array() { close(true); }

  void value_bool(bool v) {
    if (!mFailed) mIsPretty ? mPretty.Bool(v) : mCompact.Bool(v);
  }
  void value_u32(uint32_t v) {
    if (!mFailed) mIsPretty ? mPretty.Uint(v) : mCompact.Uint(v);
  }
  void value_u64(uint64_t v) {
    if (!mFailed) mIsPretty ? mPretty.Uint64(v) : mCompact.Uint64(v);
  }
  void value_string(std::string_view text) {
    if (mFailed) return;
    const auto length = static_cast<rapidjson::SizeType>(text.size());
    mIsPretty ? mPretty.String(text.data(), length) : mCompact.String(text.data(), length);
  }

  void member_bool(std::string_view name, bool v) { key(name), value_bool(v); }
  void member_u32(std::string_view name, uint32_t v) { key(name), value_u32(v); }
  void member_u64(std::string_view name, uint64_t v) { key(name), value_u64(v); }
  void member_string(std::string_view name, std::string_view text) { key(name), value_string(text); }
  void member_float(std::string_view name, float v) { member_floats(name, &v, 1, false); }
  void member_float2(std::string_view name, const float2& v) { member_floats(name, &v.x, 2, true); }
  void member_float3(std::string_view name, const float3& v) { member_floats(name, &v.x, 3, true); }
  void member_float4(std::string_view name, const float4& v) { member_floats(name, &v.x, 4, true); }
  void member_float4(std::string_view name, const quaternion& v) { member_floats(name, &v.x, 4, true); }
  void member_uint2(std::string_view name, const uint2& v) {
    key(name), start_array(), value_u32(v.x), value_u32(v.y), end_array();
  }

  // Brings the text's size up to date; true when nothing failed (no non-finite number, no lost character).
  bool finish() {
    mBuffer.sync();
    return ok();
  }
  // False after a non-finite number or a failed growth of the text.
  bool ok() const { return !mFailed && !mBuffer.failed(); }
  bool non_finite() const { return mFailed; }
  // Path of the first member that held a non-finite number.
  const char* failed_member() const { return mFailedPath; }

 private:
  struct Frame {
    const char* key;  // member that holds this container; null for an array element
    uint32_t index;   // position in the parent array (array elements)
    uint32_t count;   // elements opened so far (arrays)
    bool isArray;
  };
  static constexpr uint32_t kMaxFrames = 16;

  void open(bool isArray) {
    if (mFailed) return;
    if (mDepth + 1 < kMaxFrames) {
      Frame& parent = mFrames[mDepth];
      // The root (no key, no parent array) gets an empty key and adds nothing to a path.
      const char* key = parent.isArray ? nullptr : (mKey != nullptr ? mKey : "");
      mFrames[mDepth + 1] = {key, parent.isArray ? parent.count++ : 0, 0, isArray};
    }
    ++mDepth;
    mKey = nullptr;
    if (isArray)
      mIsPretty ? mPretty.StartArray() : mCompact.StartArray();
    else
      mIsPretty ? mPretty.StartObject() : mCompact.StartObject();
  }
  void close(bool isArray) {
    if (mFailed) return;
    if (mDepth > 0) --mDepth;
    mKey = nullptr;
    if (isArray)
      mIsPretty ? mPretty.EndArray() : mCompact.EndArray();
    else
      mIsPretty ? mPretty.EndObject() : mCompact.EndObject();
  }
  // One number (asArray false) or an array of `count` numbers; nothing is written unless all are finite.
  void member_floats(std::string_view name, const float* v, uint32_t count, bool asArray) {
    if (mFailed) return;
    for (uint32_t i = 0; i < count; ++i)
      if (!is_finite(v[i])) return fail(name.data());
    key(name);
    if (asArray) mIsPretty ? mPretty.StartArray() : mCompact.StartArray();
    for (uint32_t i = 0; i < count; ++i)
      mIsPretty ? mPretty.Double(static_cast<double>(v[i])) : mCompact.Double(static_cast<double>(v[i]));
    if (asArray) mIsPretty ? mPretty.EndArray() : mCompact.EndArray();
  }
  static bool is_finite(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return (bits & 0x7F800000u) != 0x7F800000u;
  }
  void fail(const char* name);

  JsonTextBuffer mBuffer;
  rapidjson::Writer<JsonTextBuffer> mCompact;
  rapidjson::PrettyWriter<JsonTextBuffer> mPretty;
  bool mIsPretty;
  bool mFailed = false;
  const char* mKey = nullptr;
  uint32_t mDepth = 0;
  Frame mFrames[kMaxFrames];
  char mFailedPath[256] = {};
};

// Ends a writer's document (finish()) and moves its text, zero-terminated, into `out`. A non-finite member
// is logged at ERROR under `tag` as "Cannot write the <what>: the member "<path>" is not a finite number.",
// a lost character or a failed terminator as "Cannot write the <what>: out of memory."; `out` is then
// left as it was and the answer is false.
bool json_finish_text(JsonTextWriter& writer, Vector<char>& text, String& out, const char* tag, const char* what);

}  // namespace qor
