// Reports of the singleton pattern, kept out of the Singleton<T> template so every singleton type shares
// one copy of the message code.
#include "core/singleton.h"

namespace qor::detail {

bool singleton_exists_check(const void* instance) {
  return QOR_ASSERT_MSG(instance != nullptr, "Singleton not initialized.");
}

bool singleton_absent_check(const void* instance) {
  return QOR_ASSERT_MSG(instance == nullptr, "Singleton already initialized.");
}

}  // namespace qor::detail
