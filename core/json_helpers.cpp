// The JSON layer under the scene and camera-profile files: scratch memory for RapidJSON documents, a
// depth-limited whole-text parse, member readers that test every value's kind before reading it, DOM member
// writers, the streaming text writer's growth, failure path and finishing step, and the atomic text-file
// write.
#include "core/json_helpers.h"

#include <cstdio>
#include <string>
#include <utility>

#include "core/allocators.h"
#include "core/file_utils.h"
#include "core/quaternion.h"
#include "core/str.h"

namespace qor {

namespace detail {
// The condition text is the stringised expression from RAPIDJSON_ASSERT, so the log names the
// failed check; control returns to RapidJSON, which carries on.
void report_json_check(const char* condition) {
  QOR_LOG_ERROR(kAssertTag, "RapidJSON check failed: %s", condition);
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Scratch

JsonScratch::JsonScratch(LinearAllocator* primary) : mPrimary(primary) {}

// Only heap blocks are given back here. Blocks taken from the linear allocator stay until that
// allocator's owner rewinds it.
JsonScratch::~JsonScratch() {
  for (void* block : mHeapBlocks) mHeap.deallocate(block);
}

// A size of 0 answers null and does not mark the scratch exhausted. The first failed request to
// the primary sets mExhausted for good, so later requests go to the heap even when they would fit.
// For example, with 100 linear bytes left, a 200-byte request and then a 10-byte one are both
// served from the heap. With no primary, the first non-empty request already marks the scratch
// exhausted.
void* JsonScratch::allocate(uint64_t size, uint32_t alignment) {
  if (size == 0) return nullptr;
  if (!mExhausted && mPrimary != nullptr) {
    if (void* block = mPrimary->allocate(size, alignment)) return block;
  }
  mExhausted = true;
  void* block = mHeap.allocate(size, alignment);
  // A heap block that cannot be recorded is freed and null is returned, so every heap block handed
  // out is freed by the destructor.
  if (block != nullptr && !mHeapBlocks.push_back(block)) {
    mHeap.deallocate(block);
    return nullptr;
  }
  return block;
}

// ---------------------------------------------------------------------------------------------------------
// Whole-text parse

namespace {

// Forwards SAX events into a document, refusing nesting beyond kJsonMaxDepth and strings that are not
// well-formed UTF-8 (raw bytes or escapes), and stopping as soon as the scratch memory ran out.
class DocumentBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DocumentBuilder> {
 public:
  DocumentBuilder(JsonDocument& document, JsonScratch& scratch) : mDocument(document), mScratch(scratch) {}

  bool Null() { return check(mDocument.Null()); }
  bool Bool(bool b) { return check(mDocument.Bool(b)); }
  bool Int(int i) { return check(mDocument.Int(i)); }
  bool Uint(unsigned u) { return check(mDocument.Uint(u)); }
  bool Int64(int64_t i) { return check(mDocument.Int64(i)); }
  bool Uint64(uint64_t u) { return check(mDocument.Uint64(u)); }
  bool Double(double d) { return check(mDocument.Double(d)); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return utf8(s, n) && check(mDocument.String(s, n, copy)); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return utf8(s, n) && check(mDocument.Key(s, n, copy)); }
  bool StartObject() { return enter() && check(mDocument.StartObject()); }
  // Depth drops before the event is forwarded. A container refused by enter() aborts the parse, so
  // an unbalanced count is never used again.
  bool EndObject(rapidjson::SizeType n) { return --mDepth, check(mDocument.EndObject(n)); }
  bool StartArray() { return enter() && check(mDocument.StartArray()); }
  bool EndArray(rapidjson::SizeType n) { return --mDepth, check(mDocument.EndArray(n)); }

  // A handler that answers false only gives RapidJSON's generic termination error.
  // json_parse_document reads these flags after the parse to name the real cause.
  bool tooDeep = false;
  bool badEncoding = false;

 private:
  bool utf8(const char* s, rapidjson::SizeType n) {
    if (json_text_is_utf8(s, n)) return true;
    badEncoding = true;
    return false;
  }
  bool enter() {
    // mDepth rises even on refusal. With kJsonMaxDepth 256, the 256th nested container is accepted
    // and the 257th is refused.
    if (++mDepth <= kJsonMaxDepth) return true;
    tooDeep = true;
    return false;
  }
  // Even a successful document event fails once the scratch is exhausted. The parse therefore
  // stops at the first event after the overflowing request, which the heap served so that
  // RapidJSON never wrote through null.
  bool check(bool result) { return result && !mScratch.exhausted(); }

  JsonDocument& mDocument;
  JsonScratch& mScratch;
  uint32_t mDepth = 0;
};

}  // namespace

const char* json_parse_error_text(rapidjson::ParseErrorCode code) { return rapidjson::GetParseError_En(code); }

bool json_parse_document(const char* text, size_t length, JsonDocument& document, JsonScratch& scratch,
                         const char* tag) {
  // A null text is read as empty whatever the length, so the memory stream never reads through
  // null. RapidJSON then reports an empty document.
  if (text == nullptr) length = 0;
  rapidjson::MemoryStream memory(text, length);
  // Skips 0xEF, then 0xBB, then 0xBF, each only when it is the next byte.
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
  rapidjson::Reader reader;
  bool tooDeep = false, badEncoding = false;
  rapidjson::ParseResult result;
  // Populate runs this lambda to feed SAX events into the document. The result and both flags are
  // captured by reference so they can be read after Populate returns.
  auto generator = [&](JsonDocument& target) {
    DocumentBuilder builder(target, scratch);
    result = reader.Parse<rapidjson::kParseDefaultFlags>(stream, builder);
    tooDeep = builder.tooDeep;
    badEncoding = builder.badEncoding;
    return !result.IsError();
  };
  document.Populate(generator);
  if (!result.IsError()) return true;
  // Exhaustion is tested first, because check() turns it into the same handler refusal as depth
  // and encoding. For example, an array nested 300 deep logs kJsonTooDeepText rather than
  // RapidJSON's handler-termination text.
  const char* why = scratch.exhausted() ? kJsonOutOfScratchText
                    : tooDeep           ? kJsonTooDeepText
                    : badEncoding       ? json_parse_error_text(rapidjson::kParseErrorStringInvalidEncoding)
                                        : json_parse_error_text(result.Code());
  QOR_LOG_ERROR(tag, "Error while parsing the json data: %s", why);
  return false;
}

// ---------------------------------------------------------------------------------------------------------
// Readers

const JsonValue* json_find_member(const JsonValue& object, const char* name) {
  // Names are compared by length and bytes, so a key holding a zero byte never matches a shorter
  // name. The scan is linear and the first of duplicate keys wins.
  if (!object.IsObject() || name == nullptr) return nullptr;
  const size_t length = std::strlen(name);
  for (auto it = object.MemberBegin(), end = object.MemberEnd(); it != end; ++it) {
    const JsonValue& key = it->name;
    if (key.IsString() && key.GetStringLength() == length && std::memcmp(key.GetString(), name, length) == 0)
      return &it->value;
  }
  return nullptr;
}

const JsonValue* json_find_object(const JsonValue& object, const char* name) {
  const JsonValue* member = json_find_member(object, name);
  return member != nullptr && member->IsObject() ? member : nullptr;
}

// Non-number kinds map directly. A number is tried as unsigned 64-bit, then signed 64-bit, then
// double. For example, "3" is described as unsigned 3 and "-1" as signed -1. "3.0" is a real even
// though its value is integral, which is why it is not read as an integer.
JsonScalar json_scalar_of(const JsonValue& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return JsonScalar::of_kind(EJsonKind::Null);
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return JsonScalar::of_bool(v.GetBool());
    case rapidjson::kStringType: return JsonScalar::of_string(v.GetString(), v.GetStringLength());
    case rapidjson::kArrayType: return JsonScalar::of_array(v.Size());
    case rapidjson::kObjectType: return JsonScalar::of_kind(EJsonKind::Object);
    case rapidjson::kNumberType: break;
  }
  if (v.IsUint64()) return JsonScalar::of_unsigned(v.GetUint64());
  if (v.IsInt64()) return JsonScalar::of_signed(v.GetInt64());
  return JsonScalar::of_real(v.GetDouble());
}

namespace {

// The described member, or a null description when it is absent.
JsonScalar member_scalar(const JsonValue& object, const char* name, const JsonValue*& member) {
  member = json_find_member(object, name);
  return member != nullptr ? json_scalar_of(*member) : JsonScalar();
}

// Element accessor of an array member for the array conversions.
struct Elements {
  const JsonValue* array;
  // Each call describes element i afresh from the array member; nothing is cached between calls.
  JsonScalar operator()(uint32_t i) const { return json_scalar_of((*array)[i]); }
};

}  // namespace

bool json_get_bool(const JsonValue& object, const char* name, bool& out) {
  const JsonValue* member;
  return json_to_bool(member_scalar(object, name, member), out);
}

bool json_get_float(const JsonValue& object, const char* name, float& out) {
  const JsonValue* member;
  return json_to_float(member_scalar(object, name, member), out);
}

bool json_get_u32(const JsonValue& object, const char* name, uint32_t& out) {
  const JsonValue* member;
  return json_to_u32(member_scalar(object, name, member), out);
}

bool json_get_u64(const JsonValue& object, const char* name, uint64_t& out) {
  const JsonValue* member;
  return json_to_u64(member_scalar(object, name, member), out);
}

bool json_get_string(const JsonValue& object, const char* name, const char*& text, uint32_t& length) {
  const JsonValue* member;
  return json_to_string(member_scalar(object, name, member), text, length);
}

bool json_get_float2(const JsonValue& object, const char* name, float2& out) {
  return json_get_floats_exact(object, name, &out.x, 2);
}

bool json_get_float3(const JsonValue& object, const char* name, float3& out) {
  return json_get_floats_exact(object, name, &out.x, 3);
}

bool json_get_float4(const JsonValue& object, const char* name, float4& out) {
  return json_get_floats_exact(object, name, &out.x, 4);
}

// kExact makes a float3 reader refuse [1,2,3,4]. json_get_floats passes kAtLeast instead and takes
// the first count elements of a longer array.
bool json_get_floats_exact(const JsonValue& object, const char* name, float* out, uint32_t count) {
  const JsonValue* member;
  const JsonScalar array = member_scalar(object, name, member);
  return json_to_floats(array, Elements{member}, out, count, EJsonCount::kExact);
}

bool json_get_quaternion(const JsonValue& object, const char* name, quaternion& out) {
  const JsonValue* member;
  const JsonScalar array = member_scalar(object, name, member);
  return json_to_quaternion(array, Elements{member}, out);
}

bool json_get_uint2(const JsonValue& object, const char* name, uint2& out) {
  const JsonValue* member;
  const JsonScalar array = member_scalar(object, name, member);
  return json_to_u32s(array, Elements{member}, &out.x, 2, EJsonCount::kExact);
}

bool json_get_floats(const JsonValue& object, const char* name, float* out, uint32_t count) {
  const JsonValue* member;
  const JsonScalar array = member_scalar(object, name, member);
  return json_to_floats(array, Elements{member}, out, count, EJsonCount::kAtLeast);
}

bool json_get_u32s(const JsonValue& object, const char* name, uint32_t* out, uint32_t count) {
  const JsonValue* member;
  const JsonScalar array = member_scalar(object, name, member);
  return json_to_u32s(array, Elements{member}, out, count, EJsonCount::kAtLeast);
}

bool json_get_color(const JsonValue& object, const char* name, float3& out) {
  const JsonValue* member;
  const JsonScalar array = member_scalar(object, name, member);
  return json_to_color(array, Elements{member}, out);
}

// Both members are described before the conversion, which decides from the pair whether anything
// is usable.
bool json_get_color_opacity(const JsonValue& object, const char* colorName, const char* opacityName,
                            float4& out) {
  const JsonValue* color;
  const JsonValue* opacity;
  const JsonScalar colorValue = member_scalar(object, colorName, color);
  return json_to_color_opacity(colorValue, Elements{color}, member_scalar(object, opacityName, opacity), out);
}

// ---------------------------------------------------------------------------------------------------------
// DOM writers

namespace {

// The name is copied into the allocator. AddMember moves value into the object, leaving the source
// null. When the object check or a null name refuses the call, value is left as it was.
bool add_member(JsonValue& object, const char* name, JsonValue& value, JsonAllocator& allocator) {
  if (!QOR_ASSERT(object.IsObject()) || name == nullptr) return false;
  JsonValue key(name, static_cast<rapidjson::SizeType>(std::strlen(name)), allocator);
  object.AddMember(key, value, allocator);
  return true;
}

void add_number_array(JsonValue& object, const char* name, const float* v, uint32_t count,
                      JsonAllocator& allocator) {
  JsonValue array(rapidjson::kArrayType);
  // Room for 16 elements is reserved whatever the count. Free does nothing under JsonAllocator, so
  // each regrowth would leave its old block in the delegate.
  array.Reserve(16, allocator);
  for (uint32_t i = 0; i < count; ++i) array.PushBack(JsonValue(static_cast<double>(v[i])), allocator);
  add_member(object, name, array, allocator);
}

}  // namespace

void json_add_bool_member(JsonValue& object, const char* name, bool value, JsonAllocator& allocator) {
  JsonValue v(value);
  add_member(object, name, v, allocator);
}

void json_add_float_member(JsonValue& object, const char* name, float value, JsonAllocator& allocator) {
  JsonValue v(static_cast<double>(value));
  add_member(object, name, v, allocator);
}

// A null value is written as an empty string rather than refused.
void json_add_string_member(JsonValue& object, const char* name, const char* value, JsonAllocator& allocator) {
  if (value == nullptr) value = "";
  JsonValue v(value, static_cast<rapidjson::SizeType>(std::strlen(value)), allocator);
  add_member(object, name, v, allocator);
}

void json_add_u32_member(JsonValue& object, const char* name, uint32_t value, JsonAllocator& allocator) {
  JsonValue v(value);
  add_member(object, name, v, allocator);
}

void json_add_u64_member(JsonValue& object, const char* name, uint64_t value, JsonAllocator& allocator) {
  JsonValue v(value);
  add_member(object, name, v, allocator);
}

void json_add_float2_member(JsonValue& object, const char* name, const float2& value, JsonAllocator& allocator) {
  add_number_array(object, name, &value.x, 2, allocator);
}

void json_add_float3_member(JsonValue& object, const char* name, const float3& value, JsonAllocator& allocator) {
  add_number_array(object, name, &value.x, 3, allocator);
}

void json_add_float4_member(JsonValue& object, const char* name, const float4& value, JsonAllocator& allocator) {
  add_number_array(object, name, &value.x, 4, allocator);
}

void json_add_float4_member(JsonValue& object, const char* name, const quaternion& value,
                            JsonAllocator& allocator) {
  add_number_array(object, name, &value.x, 4, allocator);
}

void json_add_uint2_member(JsonValue& object, const char* name, const uint2& value, JsonAllocator& allocator) {
  JsonValue array(rapidjson::kArrayType);
  array.Reserve(16, allocator);
  array.PushBack(JsonValue(value.x), allocator);
  array.PushBack(JsonValue(value.y), allocator);
  add_member(object, name, array, allocator);
}

void json_push_u32(JsonValue& array, uint32_t value, JsonAllocator& allocator) {
  if (!QOR_ASSERT(array.IsArray())) return;
  array.PushBack(JsonValue(value), allocator);
}

// ---------------------------------------------------------------------------------------------------------
// Text output

bool JsonTextBuffer::grow(size_t count) {
  // Once failed, the buffer stays failed. sync() runs first so that mSize includes the characters
  // already written through the cursor before need is computed; for example, size 100 and count 1
  // asks the vector to grow to 101.
  if (mFailed) return false;
  sync();
  const uint64_t need = uint64_t(mText.mSize) + count;
  // need is capped below 0xFFFFFFFF so that it fits the vector's 32-bit size.
  if (need > 0xFFFFFFFEull || !mText.grow(static_cast<uint32_t>(need))) {
    mFailed = true;
    // With the cursor equal to the end, every later Put calls grow, which answers false at once
    // and drops the character.
    mCursor = mEnd = mText.mData + mText.mSize;  // nothing more is stored
    return false;
  }
  mCursor = mText.mData + mText.mSize;
  mEnd = mText.mData + mText.mCapacity;
  return true;
}

// Frame 0 stands for the space outside the root and is skipped. For example, root object, then
// member "light_array", then its element 2, then member "color" gives "light_array[2].color". The
// root's frame has an empty key and adds nothing.
void JsonTextWriter::fail(const char* name) {
  mFailed = true;
  // Path of the containers down to this member: keys joined by ".", array elements as "[i]".
  size_t used = 0;
  auto append = [&](const char* format, auto value) {
    // snprintf returns the length it would have written, so used can pass the buffer size after
    // truncation. This test then stops any further appends.
    if (used >= sizeof(mFailedPath)) return;
    const int n = std::snprintf(mFailedPath + used, sizeof(mFailedPath) - used, format, value);
    if (n > 0) used += static_cast<size_t>(n);
  };
  // open() records frames only below kMaxFrames, so deeper levels add nothing to the path.
  const uint32_t depth = mDepth < kMaxFrames ? mDepth : kMaxFrames - 1;
  for (uint32_t i = 1; i <= depth; ++i) {
    if (mFrames[i].key != nullptr) {
      if (mFrames[i].key[0] != '\0') append(used == 0 ? "%s" : ".%s", mFrames[i].key);
    } else {
      append("[%u]", mFrames[i].index);
    }
  }
  append(used == 0 ? "%s" : ".%s", name);
}

// non_finite is tested before ok(), because ok() is false in both failure cases and only this
// order tells them apart. out is assigned only on success, so it is left as it was on either
// failure.
bool json_finish_text(JsonTextWriter& writer, Vector<char>& text, String& out, const char* tag, const char* what) {
  writer.finish();
  if (writer.non_finite()) {
    QOR_LOG_ERROR(tag, "Cannot write the %s: the member \"%s\" is not a finite number.", what, writer.failed_member());
    return false;
  }
  if (!writer.ok() || !text.push_back('\0')) {
    QOR_LOG_ERROR(tag, "Cannot write the %s: out of memory.", what);
    return false;
  }
  out.mBuffer = std::move(text);
  return true;
}

// The blob only carries the pointer for the write. error starts at 0, so systemError receives 0 if
// the call leaves it unset. A null path is logged as "(null)".
bool json_write_text_file(const char* path, const char* text, uint32_t length, const char* tag, int* systemError) {
  FileBlob blob;
  blob.size = length;
  blob.data = const_cast<char*>(text);
  int error = 0;
  if (write_file_atomically(path, blob, &error) == EFileResult::Success) return true;
  if (systemError != nullptr) *systemError = error;
  const std::string reason = describe_write_error(error);
  QOR_LOG_ERROR(tag, "Could not write the file %s: %s.", path == nullptr ? "(null)" : path, reason.c_str());
  return false;
}

}  // namespace qor
