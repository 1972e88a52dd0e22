// String operations. Every size change goes through the buffer's growth rule; when the allocator cannot
// serve a growth, or the text would not fit the 32-bit size, the string keeps its previous text.
#include "core/str.h"

#include <cstring>

namespace qor {
namespace {
// The one zero byte that c_str answers for every empty String, so all empty strings give the same
// pointer.
const char kEmpty[1] = {0};
}  // namespace

const char* empty_c_str() { return kEmpty; }

// 0xFFFFFFFF is above kMaxStringLength, so the assign and append checks refuse an over-long text
// instead of letting length + 1 wrap to 0.
uint32_t checked_length(const char* text) {
  const size_t n = std::strlen(text);
  return n > kMaxStringLength ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

String::String(Allocator* allocator, const char* text) : String(allocator) {
  if (text != nullptr) assign(text, checked_length(text));
}

String::String(Allocator* allocator, const char* text, uint32_t length) : String(allocator) {
  if (length == 0 || text == nullptr || length > kMaxStringLength) return;
  // Capacity is at least 10 bytes: length 3 gives capacity 10 and size 4, while length 16 gives
  // capacity 17.
  if (!mBuffer.reallocate(length + 1 < 10 ? 10 : length + 1)) return;
  std::memcpy(mBuffer.mData, text, length);
  mBuffer.mSize = length + 1;
  mBuffer.at(length) = 0;
}

String::String(const String& other) : String(other.mAllocator) { assign(other); }

String& String::operator=(String&& other) noexcept {
  if (this != &other) {
    // The allocator moves with the buffer, so later growth and release go to the allocator that
    // owns that storage.
    mAllocator = other.mAllocator;
    mBuffer = std::move(other.mBuffer);
  }
  return *this;
}

const char* String::c_str() const { return mBuffer.mSize != 0 ? mBuffer.mData : kEmpty; }

bool String::assign(const char* text) {
  if (text == nullptr || text[0] == 0) {
    mBuffer.mSize = 0;
    return true;
  }
  return assign(text, checked_length(text));
}

bool String::assign(const char* text, uint32_t length) {
  if (text == nullptr || length == 0) {
    mBuffer.mSize = 0;
    return true;
  }
  if (length > kMaxStringLength) return false;  // length + 1 would wrap to 0
  // The buffer grows only when text plus terminator exceeds capacity; if growth fails nothing has
  // been written, so the old text stays.
  if (length + 1 > mBuffer.mCapacity && !mBuffer.grow(length + 1)) return false;
  std::memmove(mBuffer.mData, text, length);  // the source may be this string's own text
  mBuffer.mData[length] = 0;
  mBuffer.mSize = length + 1;
  return true;
}

void String::assign(const String& other) {
  if (this == &other) return;
  if (other.mBuffer.mSize == 0) {
    mBuffer.mSize = 0;
    return;
  }
  if (other.mBuffer.mSize > mBuffer.mCapacity && !mBuffer.grow(other.mBuffer.mSize)) return;
  // A single copy of other's size brings the terminator along.
  std::memcpy(mBuffer.mData, other.mBuffer.mData, other.mBuffer.mSize);
  mBuffer.mSize = other.mBuffer.mSize;
}

char* String::resize(uint32_t length) {
  if (length > kMaxStringLength) length = kMaxStringLength;
  const bool wasEmpty = mBuffer.mSize == 0;
  if (length + 1 > mBuffer.mCapacity && !mBuffer.grow(length + 1))
    return const_cast<char*>(c_str()) + this->length();  // unchanged: answer the current terminator
  mBuffer.mSize = length + 1;
  // Storage kept from an earlier text (after assign("")) may still hold old bytes, so the first
  // byte is zeroed before the caller fills the string.
  if (wasEmpty) mBuffer.mData[0] = 0;
  mBuffer.mData[length] = 0;
  return mBuffer.mData + length;
}

void String::append(const char* text) {
  if (text == nullptr) return;
  const uint32_t add = checked_length(text);
  if (add == 0 || add > kMaxStringLength) return;
  // The current text is measured up to its first zero, not by size; after resize(5) with nothing
  // written, old is 0.
  const uint32_t old = mBuffer.mSize == 0 ? 0 : static_cast<uint32_t>(std::strlen(mBuffer.mData));
  const uint64_t total = uint64_t(old) + add + 1;
  if (total > 0xFFFFFFFFu) return;
  // Keep a copy of the text when it lies in our own buffer, which may move.
  const bool inside = mBuffer.mData != nullptr && text >= mBuffer.mData && text < mBuffer.mData + mBuffer.mCapacity;
  if (inside) {
    String copy(mAllocator, text, add);
    append(copy.c_str());
    return;
  }
  const bool wasEmpty = mBuffer.mSize == 0;
  if (total > mBuffer.mCapacity && !mBuffer.grow(static_cast<uint32_t>(total))) return;
  if (wasEmpty) mBuffer.mData[0] = 0;
  // add + 1 bytes are copied so the text's own terminator ends the result.
  std::memcpy(mBuffer.mData + old, text, add + 1);
  mBuffer.mSize = static_cast<uint32_t>(total);
}

char* String::extend(uint32_t n) {
  const uint32_t old = length();
  const uint64_t total = uint64_t(old) + n + 1;
  if (total > 0xFFFFFFFFu) return const_cast<char*>(c_str()) + old;
  const bool wasEmpty = mBuffer.mSize == 0;
  if (total > mBuffer.mCapacity && !mBuffer.grow(static_cast<uint32_t>(total)))
    return const_cast<char*>(c_str()) + old;
  if (wasEmpty) mBuffer.mData[0] = 0;
  mBuffer.mSize = static_cast<uint32_t>(total);
  // For "hello" (size 6), extend(3) gives total 9 and puts the terminator at index 8; the caller
  // fills bytes 5 to 7.
  mBuffer.mData[total - 1] = 0;
  return mBuffer.mData + total - 1;
}

// A null text compares as the empty text.
bool String::operator==(const char* text) const { return std::strcmp(c_str(), text ? text : kEmpty) == 0; }

}  // namespace qor
