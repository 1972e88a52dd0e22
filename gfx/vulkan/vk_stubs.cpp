// Operations whose features come later (GFX_OP_PENDING in the operation list): each logs an ERROR naming
// itself and answers null, false or zero, so the table is complete and callers see a clean refusal. A stub
// disappears when its line in the list becomes GFX_OP and the implementation lands.
#include "core/log.h"
#include "gfx/vulkan/vk_backend.h"

namespace qor::vk_backend {
namespace {

[[maybe_unused]] void not_implemented(const char* name) { QOR_LOG_ERROR("Vulkan API", "vk_backend::%s is not implemented.", name); }

}  // namespace

#define GFX_OP(ret, name, params)
#define GFX_OP_PENDING(ret, name, params) \
  ret name GFX_PARAMS(params) {           \
    using Result = ret;                   \
    not_implemented(#name);               \
    return Result();                      \
  }
#include "gfx/graphics_ops.inl"
#undef GFX_OP_PENDING
#undef GFX_OP

}  // namespace qor::vk_backend
