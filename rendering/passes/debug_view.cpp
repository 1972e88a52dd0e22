// Names of the debug views, from the one list of debug_view.h.
#include "rendering/passes/debug_view.h"

namespace qor {

const char* debug_view_name(EDebugView view) {
  switch (view) {
#define QOR_DEBUG_VIEW_NAME(member, value) \
  case EDebugView::member: return #member;
    QOR_DEBUG_VIEWS(QOR_DEBUG_VIEW_NAME)
#undef QOR_DEBUG_VIEW_NAME
    default: return "Count";
  }
}

}  // namespace qor
