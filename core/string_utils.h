// Zero-terminated text helpers: bounded copy and append into fixed buffers (UTF-8 and UTF-16), searches and
// ASCII case mapping. They keep no state and allocate nothing.
// Guarantees: the bounded writes never touch a byte at or past `size` (units past `count`), always leave a
// terminator inside the buffer, and never end a UTF-8 text with part of a multi-byte character. Case
// mapping changes only A-Z / a-z, whatever the C locale is. A null text reads as empty wherever a text is
// only read; a null destination buffer is reported and nothing is written.
#pragma once

#include <cstdint>

namespace qor {

// Index answered by the searches when nothing is found.
inline constexpr uint32_t kNotFound = 0xFFFFFFFFu;

// Appends source to the text in buffer, a block of `size` bytes. When the buffer holds no terminator
// before `size`, reports "Target string is too long." and leaves it unchanged. Otherwise the copy stops at
// the end of the buffer, and a character that would leave no room for the terminator is dropped whole.
void string_append(char* buffer, const char* source, uint32_t size);
// Copies source into a block of `size` bytes with the same cut as string_append; size 0 does nothing.
// The bytes after the copied text are zero. Source and destination must not overlap.
void string_copy(char* destination, const char* source, uint32_t size);

// UTF-16 append into a buffer of `count` units; "Target string is too long." when no terminator lies
// before `count`. When room runs out, the last unit becomes the terminator (no surrogate-pair cut).
void wstring_append(char16_t* buffer, const char16_t* source, uint32_t count);
// Copies units up to and including the terminator, at most `count`; the last unit becomes 0 when the
// terminator did not fit. count 0 does nothing.
void wstring_copy(char16_t* destination, const char16_t* source, uint32_t count);
// Units before the terminator; 0 for null.
uint32_t wstring_length(const char16_t* text);

// True when text begins with prefix; an empty prefix gives true.
bool starts_with(const char* text, const char* prefix);
// True when text ends with suffix; false when the suffix is longer; an empty suffix gives true.
bool ends_with(const char* text, const char* suffix);
bool wstring_ends_with(const char16_t* text, const char16_t* suffix);

// Index of the first occurrence of pattern; kNotFound when none; 0 for an empty pattern.
uint32_t find_substring(const char* text, const char* pattern);
// Index of the last occurrence of pattern; kNotFound when none; the text's length for an empty pattern.
uint32_t find_last_substring(const char* text, const char* pattern);
// True when c occurs in text; the character 0 (the terminator) always counts as found.
bool contains_char(const char* text, char c);
// True when every character of text occurs in set; true for an empty text, false for an empty set otherwise.
bool chars_all_in(const char* text, const char* set);

// True when no byte is an ASCII upper-case letter.
bool has_no_upper_case(const char* text);
// ASCII case mapping in place; every other byte (including UTF-8 bytes) is left as it is.
void to_lower_in_place(char* text);
void to_upper_in_place(char* text);

}  // namespace qor
