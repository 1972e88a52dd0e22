// The scene reader's held-back warnings: each is formatted when it arises (into a buffer of the read's
// texts) and logged only when the read succeeds, stably sorted by the top-level member it belongs to.
#include "core/scene_json_warnings.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace qor::scene_read {

void DeferredWarnings::add(const char* tag, const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) return;
  const uint32_t offset = mTexts.size();
  if (!mTexts.resize(offset + static_cast<uint32_t>(n) + 1)) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    std::memcpy(mTexts.data() + offset, small, static_cast<size_t>(n) + 1);
  } else {
    va_start(args, format);
    std::vsnprintf(mTexts.data() + offset, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
  }
  if (!mEntries.push_back({mRank, offset, tag})) {  // cannot be held back: logged at once instead of lost
    QOR_LOG_WARNING(tag, "%s", mTexts.data() + offset);
    mTexts.shrink(offset);
  }
}

void DeferredWarnings::flush() {
  std::stable_sort(mEntries.begin(), mEntries.end(),
                   [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  for (const Entry& e : mEntries) QOR_LOG_WARNING(e.tag, "%s", mTexts.data() + e.offset);
}

}  // namespace qor::scene_read
