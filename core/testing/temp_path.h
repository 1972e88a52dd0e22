// A temporary path of a test's own: the stem joined with the process id under GoogleTest's temporary folder.
// CTest runs each test case as its own process, and several run at once, so fixed names would collide.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qor::testing {

inline std::filesystem::path unique_temp_path(const std::string& stem) {
  return std::filesystem::path(::testing::TempDir()) / (stem + "_" + std::to_string(::getpid()));
}

// The same for the running test: the stem joined with the test's name, so each test has a folder of its own.
inline std::filesystem::path unique_test_temp_path(const std::string& stem) {
  return unique_temp_path(stem + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

}  // namespace qor::testing
