// The default console logger and the process-wide logger pointer.
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace qor {

// The mask is tested before the lock, so a masked message costs one atomic load and no formatting.
// The lock keeps the prefix, text and newline of one message together.
class DefaultLogger final : public Logger {
 public:
  void log(ELogLevel level, const char* tag, const char* format, ...) override
      __attribute__((format(printf, 4, 5))) {
    if ((static_cast<uint8_t>(level) & get_mask()) == 0) return;  // masked: nothing is formatted
    std::lock_guard<std::mutex> lock(mMutex);
    // A null tag prints as empty brackets, and a null format as an empty message.
    std::fprintf(stdout, "[%s][%s] ", log_level_name(level), tag ? tag : "");
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format ? format : "", args);
    va_end(args);
    std::fputc('\n', stdout);
  }

 private:
  std::mutex mMutex;
};

const char* log_level_name(ELogLevel level) {
  // Only the four single-bit values name a level. A combination such as 12 (Warning | Error) gives
  // "UNKNOWN".
  switch (static_cast<uint8_t>(level)) {
    case 1: return "VERBOSE";
    case 2: return "INFO";
    case 4: return "WARNING";
    case 8: return "ERROR";
    default: return "UNKNOWN";
  }
}

namespace {
// Constant-initialised, so it is usable before any other static initialiser runs and can log.
constinit DefaultLogger gDefaultLogger;
std::mutex gMutex;
constinit std::atomic<Logger*> gLogger{&gDefaultLogger};
}  // namespace

namespace log_globals {

Logger* get_logger() { return gLogger.load(std::memory_order_acquire); }

// The mutex serialises writers only. get_logger reads the atomic without it.
void override_logger(Logger* logger) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (logger == nullptr) {
    // The refusal is reported through the logger already installed, which stays in place.
    get_logger()->log(ELogLevel::Error, kAssertTag, "%s", "log_globals::override_logger cannot take a null logger.");
    return;
  }
  gLogger.store(logger, std::memory_order_release);
}

void reset_logger() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLogger.store(&gDefaultLogger, std::memory_order_release);
}

uint8_t get_log_mask() { return get_logger()->get_mask(); }

// The mask is stored in whichever logger is current. Installing another logger later does not
// carry it over.
void set_log_mask(uint8_t mask) {
  std::lock_guard<std::mutex> lock(gMutex);
  get_logger()->set_mask(mask);
}

}  // namespace log_globals
}  // namespace qor
