// Test helper: a logger that records every message it is given (after its mask) and installs itself for
// the lifetime of the object, so tests can assert on exact message texts.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.h"

namespace qor::testing {

struct LoggedMessage {
  ELogLevel level;
  std::string tag;
  std::string text;
};

class CapturingLogger : public Logger {
 public:
  explicit CapturingLogger(uint8_t mask = 0xFF) {
    set_mask(mask);
    log_globals::override_logger(this);
  }
  ~CapturingLogger() override { log_globals::reset_logger(); }

  void log(ELogLevel level, const char* tag, const char* format, ...) override
      __attribute__((format(printf, 4, 5))) {
    if ((static_cast<uint8_t>(level) & get_mask()) == 0) return;
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    messages.push_back({level, tag ? tag : "", buffer});
  }

  // True when some message has exactly this text.
  bool saw(const std::string& text) const {
    for (const LoggedMessage& m : messages)
      if (m.text == text) return true;
    return false;
  }
  // Number of messages with exactly this text.
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const LoggedMessage& m : messages) n += m.text == text;
    return n;
  }
  void clear() { messages.clear(); }

  std::vector<LoggedMessage> messages;
};

}  // namespace qor::testing
