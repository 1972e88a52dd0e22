// libFuzzer harness of the transforms.json reader. Every input must parse or fail without a crash, a
// sanitizer report or a failed engine check; the scratch must be given back; a dataset that was read must
// write out (when its numbers are finite) to a text that reads back with the same frame count.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "assets/captured_dataset.h"
#include "core/allocators.h"
#include "core/memory_globals.h"
#include "core/testing/fuzz_engine.h"
#include "core/testing/must.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::Allocator* heap = qor::fuzzing::fuzz_engine();
  if (size > (1u << 20)) return 0;
  {
    qor::Vector<char> text(heap);
    QOR_MUST(text.resize(static_cast<uint32_t>(size) + 1));
    if (size > 0) std::memcpy(text.data(), data, size);
    text[static_cast<uint32_t>(size)] = '\0';
    qor::LinearAllocator& linear = *qor::memory_globals::get_thread_linear_allocator();
    qor::CapturedDataset dataset(heap);
    if (qor::parse_transforms_json(text.data(), dataset, linear) == qor::EAssetResult::Success) {
      qor::String written(heap);
      if (qor::transforms_json_text(dataset, written)) {
        qor::CapturedDataset again(heap);
        if (qor::parse_transforms_json(written.c_str(), again, linear) != qor::EAssetResult::Success ||
            again.mFrames.size() != dataset.mFrames.size())
          __builtin_trap();
      }
    }
  }
  qor::fuzzing::end_fuzz_input();
  return 0;
}
