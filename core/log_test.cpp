// Tests of the logger: level names, mask filtering through an overriding logger, replacement rules, the
// assertion forms and the default logger's line format.
#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testing/test_logger.h"

namespace qor {
namespace {

using testing::CapturingLogger;

TEST(Log, LevelNames) {
  const struct { uint8_t level; const char* name; } cases[] = {
      {1, "VERBOSE"}, {2, "INFO"}, {4, "WARNING"}, {8, "ERROR"},
      {0, "UNKNOWN"}, {3, "UNKNOWN"}, {16, "UNKNOWN"}, {12, "UNKNOWN"}};
  for (const auto& c : cases)
    EXPECT_STREQ(log_level_name(static_cast<ELogLevel>(c.level)), c.name) << int(c.level);
}

TEST(Log, OperatorsStayInEightBits) {
  EXPECT_EQ(static_cast<uint8_t>(ELogLevel::Warning | ELogLevel::Error), 12);
  EXPECT_EQ(static_cast<uint8_t>((ELogLevel::Warning | ELogLevel::Error) & ELogLevel::Error), 8);
}

TEST(Log, MaskFiltersThroughOverridingLogger) {
  CapturingLogger logger(12);
  EXPECT_EQ(log_globals::get_log_mask(), 12);
  QOR_LOG_INFO("Test", "hidden %d", 1);
  QOR_LOG(ELogLevel::Verbose, "Test", "hidden too");
  EXPECT_TRUE(logger.messages.empty());
  log_globals::set_log_mask(14);
  QOR_LOG_INFO("Test", "shown %d", 2);
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].level, ELogLevel::Info);
  EXPECT_EQ(logger.messages[0].tag, "Test");
  EXPECT_EQ(logger.messages[0].text, "shown 2");
}

TEST(Log, NullOverrideIsRefusedAndKeepsCurrentLogger) {
  CapturingLogger logger;
  // A null override is refused: the failure is reported as an assertion through the logger already
  // installed, which stays current.
  log_globals::override_logger(nullptr);
  ASSERT_EQ(logger.messages.size(), 1u);
  EXPECT_EQ(logger.messages[0].tag, "QOR][ASSERT_FAILURE");
  EXPECT_EQ(logger.messages[0].level, ELogLevel::Error);
  EXPECT_EQ(logger.messages[0].text, "log_globals::override_logger cannot take a null logger.");
  EXPECT_EQ(log_globals::get_logger(), &logger);
}

TEST(Log, ResetRestoresDefaultAndLeavesOverrideAlive) {
  Logger* before = log_globals::get_logger();
  {
    CapturingLogger logger;
    EXPECT_EQ(log_globals::get_logger(), &logger);
    // reset_logger brings back the default while this logger is still alive; leaving the scope
    // must not reinstall it, as checked after the block.
    log_globals::reset_logger();
    EXPECT_EQ(log_globals::get_logger(), before);
    logger.set_mask(0xFF);  // still a live object after the reset
    EXPECT_EQ(logger.get_mask(), 0xFF);
  }
  EXPECT_EQ(log_globals::get_logger(), before);
}

TEST(Log, AssertionsLogOnceAndContinue) {
  CapturingLogger logger;
  int evaluations = 0;
  // The condition runs exactly once: evaluations goes from 0 to 1, 1 != 2 gives false, and the
  // counter staying at 1 shows the message text is not built by running the condition again.
  const bool ok = QOR_ASSERT(++evaluations == 2);
  EXPECT_FALSE(ok);
  EXPECT_EQ(evaluations, 1);
  const bool ok2 = QOR_ASSERT_MSG(evaluations == 0, "Singleton not initialized. 100%s");
  EXPECT_FALSE(ok2);
  // A passing assertion returns true and logs nothing, so the capture still holds two messages.
  EXPECT_TRUE(QOR_ASSERT(evaluations == 1));
  ASSERT_EQ(logger.messages.size(), 2u);
  EXPECT_EQ(logger.messages[0].text, "Assertion failed: ++evaluations == 2");
  EXPECT_EQ(logger.messages[0].tag, "QOR][ASSERT_FAILURE");
  // The fixed message is printed as it stands, never used as a format.
  EXPECT_EQ(logger.messages[1].text, "Singleton not initialized. 100%s");
}

TEST(Log, DefaultLoggerWritesWholeLines) {
  // The default logger's mask hides Info, so "not printed" must be absent, while Warning and Error
  // still print.
  log_globals::reset_logger();
  ::testing::internal::CaptureStdout();
  QOR_LOG_INFO("Hidden", "not printed");
  QOR_LOG_WARNING("Tag", "value %d", 7);
  QOR_ASSERT(1 == 2);
  // Two threads each write 200 long Error lines at once, so a torn write would show up as a line
  // holding the wrong letters.
  std::thread a([] { for (int i = 0; i < 200; ++i) QOR_LOG_ERROR("A", "aaaaaaaaaaaaaaaa %d", i); });
  std::thread b([] { for (int i = 0; i < 200; ++i) QOR_LOG_ERROR("B", "bbbbbbbbbbbbbbbb %d", i); });
  a.join();
  b.join();
  // The flush runs before the capture is read, so buffered output is included.
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("not printed"), std::string::npos);
  EXPECT_NE(out.find("[WARNING][Tag] value 7\n"), std::string::npos);
  EXPECT_NE(out.find("[ERROR][QOR][ASSERT_FAILURE] Assertion failed: 1 == 2\n"), std::string::npos);
  // Every line from the two threads is whole.
  size_t lines = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Every line, the last one included, must end in a newline.
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    if (line.rfind("[ERROR][A] ", 0) == 0) {
      EXPECT_NE(line.find("aaaaaaaaaaaaaaaa "), std::string::npos) << line;
    }
    if (line.rfind("[ERROR][B] ", 0) == 0) {
      EXPECT_NE(line.find("bbbbbbbbbbbbbbbb "), std::string::npos) << line;
    }
    ++lines;
    start = end + 1;
  }
  // 402 is 1 warning, plus 1 assertion, plus 200 and 200 thread lines; the hidden Info line adds
  // none.
  EXPECT_EQ(lines, 402u);
}

// Counts the messages its mask lets through; safe to call from several threads.
class CountingLogger : public Logger {
 public:
  // Counts a message only when its level bit is in this logger's own mask; the tag and the format
  // arguments are ignored.
  void log(ELogLevel level, const char*, const char*, ...) override {
    if ((static_cast<uint8_t>(level) & get_mask()) != 0) count.fetch_add(1, std::memory_order_relaxed);
  }
  // Atomic because the writer thread increments it; relaxed order is enough because the test reads
  // it only after join.
  std::atomic<uint64_t> count{0};
};

// The logger pointer and the masks change while another thread logs: every message reaches exactly one of
// the installed loggers, whole (no torn pointer, no lost or doubled message).
TEST(Log, ReplacingTheLoggerWhileAnotherThreadLogs) {
  // Both loggers take every level, so whichever one is current counts each Error message.
  CountingLogger first, second;
  first.set_mask(0xFF);
  second.set_mask(0xFF);
  log_globals::override_logger(&first);
  constexpr uint64_t kMessages = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The cast matches the %llu format exactly.
    for (uint64_t i = 0; i < kMessages; ++i) QOR_LOG_ERROR("Race", "message %llu", static_cast<unsigned long long>(i));
    done = true;
  });
  // The main thread swaps between the two loggers until the writer finishes, setting the mask to
  // 0xFF again on each swap. The Error bit must stay visible on every read.
  for (uint32_t i = 0; !done; ++i) {
    log_globals::override_logger((i & 1) != 0 ? &first : &second);
    log_globals::set_log_mask(0xFF);
    EXPECT_EQ(log_globals::get_log_mask() & 8, 8);
  }
  writer.join();
  log_globals::reset_logger();
  // Each message is counted by exactly one logger, so the two counts sum to kMessages.
  EXPECT_EQ(first.count + second.count, kMessages);
}

}  // namespace
}  // namespace qor
