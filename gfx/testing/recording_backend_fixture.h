// The base of test fixtures that record GPU work without a device: the memory globals of MemoryGlobalsTest
// with the recording backend installed for each test and uninstalled before the leak check.
#pragma once

#include "core/testing/memory_globals_fixture.h"
#include "gfx/testing/recording_backend.h"

namespace qor::testing {

class RecordingBackendTest : public MemoryGlobalsTest {
 protected:
  void SetUp() override {
    MemoryGlobalsTest::SetUp();
    if (HasFatalFailure()) return;
    RecordingBackend::install();
  }
  void TearDown() override {
    RecordingBackend::uninstall();
    MemoryGlobalsTest::TearDown();
  }
};

}  // namespace qor::testing
