// Logging and assertions: one replaceable, process-wide logger and the two assertion forms.
// The engine never throws and never stops on a failed check: it reports through the current logger and goes
// on. The default logger is a static object, valid from module load to unload; an overriding logger stays
// owned by whoever installed it and must be reset (or outlive the module) by its owner.
#pragma once

#include <atomic>
#include <cstdint>

namespace qor {

// Log levels, used as a set of bits.
enum class ELogLevel : uint8_t { Verbose = 1, Info = 2, Warning = 4, Error = 8 };

constexpr ELogLevel operator|(ELogLevel a, ELogLevel b) {
  return static_cast<ELogLevel>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr ELogLevel operator&(ELogLevel a, ELogLevel b) {
  return static_cast<ELogLevel>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}

// "VERBOSE", "INFO", "WARNING", "ERROR" for exactly one bit; "UNKNOWN" otherwise. Never null.
const char* log_level_name(ELogLevel level);

class Logger {
 public:
  virtual ~Logger() = default;
  // Formats with printf rules and writes when the level shares a bit with the mask.
  virtual void log(ELogLevel level, const char* tag, const char* format, ...)
      __attribute__((format(printf, 4, 5))) = 0;

  uint8_t get_mask() const { return mLevelMask.load(std::memory_order_relaxed); }
  void set_mask(uint8_t mask) { mLevelMask.store(mask, std::memory_order_relaxed); }

 protected:
  // Atomic: any thread may test it while another changes it. Relaxed, as a mask change carries no data.
  std::atomic<uint8_t> mLevelMask{12};  // Warning | Error
};

// Console logger: "[LEVEL][tag] message\n" on stdout, one line at a time under its mutex.
class DefaultLogger;

// The current logger is an atomic pointer: a replacement is seen whole by every thread, and the logger it
// installs is fully built before any other thread can reach it through get_logger().
namespace log_globals {
Logger* get_logger();
// Installs a logger the caller keeps owning; a null logger is refused with an assertion report.
void override_logger(Logger* logger);
void reset_logger();
uint8_t get_log_mask();
void set_log_mask(uint8_t mask);
}  // namespace log_globals

inline constexpr const char* kAssertTag = "QOR][ASSERT_FAILURE";

}  // namespace qor

// Logs through the logger current at the moment of the call. The format must be a literal.
#define QOR_LOG(level, tag, ...) ::qor::log_globals::get_logger()->log((level), (tag), __VA_ARGS__)
#define QOR_LOG_ERROR(tag, ...) QOR_LOG(::qor::ELogLevel::Error, tag, __VA_ARGS__)
#define QOR_LOG_WARNING(tag, ...) QOR_LOG(::qor::ELogLevel::Warning, tag, __VA_ARGS__)
#define QOR_LOG_INFO(tag, ...) QOR_LOG(::qor::ELogLevel::Info, tag, __VA_ARGS__)

// Reports "Assertion failed: <condition text>" when the condition is false, then goes on. Evaluates the
// condition once and yields its truth value, so callers can refuse an unsafe step:
//   if (!QOR_ASSERT(i < mSize)) return scratch;
#define QOR_ASSERT(condition)                                                                    \
  ([&]() -> bool {                                                                               \
    if (condition) return true;                                                                  \
    ::qor::log_globals::get_logger()->log(::qor::ELogLevel::Error, ::qor::kAssertTag,            \
                                          "Assertion failed: %s", #condition);                   \
    return false;                                                                                \
  }())

// Reports the fixed message (never used as a format) when the condition is false; yields the truth value.
#define QOR_ASSERT_MSG(condition, message)                                                       \
  ([&]() -> bool {                                                                               \
    if (condition) return true;                                                                  \
    ::qor::log_globals::get_logger()->log(::qor::ELogLevel::Error, ::qor::kAssertTag, "%s",      \
                                          (message));                                            \
    return false;                                                                                \
  }())
