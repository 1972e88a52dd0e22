// String: the engine's owning text, a Vector of char bound to an Allocator. Either empty (no byte stored)
// or holding the text plus a terminating zero. c_str() never answers null: an empty String reads as one
// shared static zero byte. Copies are deep (same allocator); moves transfer the buffer. A text holds at most
// kMaxStringLength bytes (its size with the terminator must fit 32 bits): longer ones are refused whole.
#pragma once

#include <cstdint>

#include "core/vector.h"

namespace qor {

// The longest text a String (and so the string cache) can hold: its buffer size, text plus terminator, is
// a 32-bit count.
inline constexpr uint32_t kMaxStringLength = 0xFFFFFFFEu;

// The length of a C text (not null), or 0xFFFFFFFF, which no String can hold, when it is longer than
// kMaxStringLength.
uint32_t checked_length(const char* text);

class String {
 public:
  explicit String(Allocator* allocator) : mAllocator(allocator), mBuffer(allocator) {}
  String(Allocator* allocator, const char* text);
  String(Allocator* allocator, const char* text, uint32_t length);
  String(const String& other);
  String(String&& other) noexcept = default;
  String& operator=(const String& other) {
    if (this != &other) assign(other);
    return *this;
  }
  String& operator=(String&& other) noexcept;
  ~String() = default;

  const char* c_str() const;
  uint32_t length() const { return mBuffer.mSize == 0 ? 0 : mBuffer.mSize - 1; }
  bool empty() const { return mBuffer.mSize == 0 || mBuffer.mData[0] == 0; }
  char* data() { return mBuffer.mData; }

  // Null or empty text makes the string empty (storage kept). A text longer than kMaxStringLength, or one
  // the allocator cannot hold, is refused and the string keeps its text: false.
  bool assign(const char* text);
  bool assign(const char* text, uint32_t length);
  void assign(const String& other);
  // Makes room for a text of `length` bytes; answers the terminating byte (bytes before it are the caller's).
  char* resize(uint32_t length);
  // Appends a C text (null appends nothing); refused whole when the result would be too long.
  void append(const char* text);
  // Reserves n more characters after the current text; answers the new terminating byte.
  char* extend(uint32_t n);

  bool operator==(const char* text) const;
  bool operator==(const String& other) const { return *this == other.c_str(); }

  Allocator* allocator() const { return mAllocator; }

  Allocator* mAllocator;
  Vector<char> mBuffer;
};

// The one shared empty text of the module (never written).
const char* empty_c_str();

}  // namespace qor
