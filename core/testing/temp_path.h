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

}  // namespace qor::testing
