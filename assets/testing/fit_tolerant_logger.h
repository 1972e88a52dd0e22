// Fuzz-harness logger of the byte-stream readers (textures, sparse grids): lets through the byte stream's three fit reports and the
// texts a reader is allowed to report through the assertion path for bad input, and traps on every other
// failed engine check. Other messages (warnings of refused input) are dropped.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/log.h"

namespace qor::fuzzing {

class FitTolerantLogger : public Logger {
 public:
  explicit FitTolerantLogger(std::initializer_list<const char*> allowed = {}) {
    set_mask(0xFF);
    for (const char* text : allowed)
      if (mAllowedCount < kMaxAllowed) mAllowed[mAllowedCount++] = text;
  }
  void log(ELogLevel, const char* tag, const char* format, ...) override {
    if (tag == nullptr || std::strcmp(tag, kAssertTag) != 0) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    static const char* const kFitTexts[] = {
        "Assertion failed: offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset)",
        "Assertion failed: offset < mBuff.size && sizeof(T) <= (mBuff.size - offset)",
        "Assertion failed: offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset)",
    };
    for (const char* fit : kFitTexts)
      if (std::strcmp(text, fit) == 0) return;
    for (uint32_t i = 0; i < mAllowedCount; ++i)
      if (std::strcmp(text, mAllowed[i]) == 0) return;
    __builtin_trap();
  }

 private:
  static constexpr uint32_t kMaxAllowed = 8;
  const char* mAllowed[kMaxAllowed] = {};
  uint32_t mAllowedCount = 0;
};

}  // namespace qor::fuzzing
