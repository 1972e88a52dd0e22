// Test helpers of the scene-record and JSON-file suites: a fixture that starts the memory globals (tracking
// allocator), registers the thread and creates the string cache, then checks on tear-down that everything
// was given back; golden-file comparison against core/testdata; and small text helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/allocators.h"
#include "core/memory_globals.h"
#include "core/str.h"
#include "core/string_cache.h"
#include "core/testing/memory_globals_fixture.h"
#include "core/testing/test_logger.h"

namespace qor::testing {

class EngineTest : public MemoryGlobalsTest {
 protected:
  void SetUp() override {
    MemoryGlobalsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Singleton<StringCache>::create(memory_globals::get_system_allocator(), 0u));
  }
  void TearDown() override {
    Singleton<StringCache>::destroy();
    EXPECT_EQ(memory_globals::get_thread_linear_allocator()->get_marker(), 0u) << "scratch not given back";
    MemoryGlobalsTest::TearDown();
  }
  static Allocator* heap() { return memory_globals::get_system_allocator(); }
};

// True when some logged message starts with the prefix.
inline bool saw_prefix(const CapturingLogger& log, const std::string& prefix) {
  for (const LoggedMessage& m : log.messages)
    if (m.text.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

inline std::string to_std(const String& s) { return std::string(s.c_str(), s.length()); }

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder of this suite's reference files, next to the sources (named by the build; __FILE__ is relative
// when a compiler cache rewrites paths, and the tests run in another folder than the compiler did).
inline std::filesystem::path testdata_dir() {
#if defined(QOR_CORE_TESTDATA_DIR)
  return std::filesystem::path(QOR_CORE_TESTDATA_DIR);
#elif defined(QOR_SOURCE_DIR)
  return std::filesystem::path(QOR_SOURCE_DIR) / "core" / "testdata";
#else
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "testdata";
#endif
}

// Compares `actual` with core/testdata/<name>. With QOR_UPDATE_GOLDENS set the file is rewritten instead;
// on a mismatch the actual text is saved in the test temporary folder for inspection.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path golden = testdata_dir() / name;
  if (std::getenv("QOR_UPDATE_GOLDENS") != nullptr) {
    std::ofstream(golden, std::ios::binary) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
  const std::string expected = read_text_file(golden);
  if (expected != actual) {
    const std::string saved = ::testing::TempDir() + name;
    std::ofstream(saved, std::ios::binary) << actual;
    ADD_FAILURE() << name << " differs from its golden file; actual text saved in " << saved;
  }
}

}  // namespace qor::testing
