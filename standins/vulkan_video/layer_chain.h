// pNext chains as the video-encode layer hands them down: the video structures the layer consumes (profile
// lists, profiles, encode usage) are taken out of a copy of the caller's chain before the call goes to the
// driver or to a layer below, which know no video. The caller's structures are never changed: the structures
// before a removed one are copied (their sizes come from a table of the kinds that appear in image, buffer and
// image-format chains); a chain that needs an unknown kind copied is refused.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace qor::video_layer {

// Whether the layer consumes structures of this type (the driver below must not see them).
bool is_layer_video_structure(VkStructureType type);

// The size of a structure of this type that the layer may copy; 0 for a type it does not know.
size_t copyable_structure_size(VkStructureType type);

// A copy of a pNext chain without the layer's video structures. head() is the chain to hand down: the caller's
// own chain when it holds no video structure, else a chain whose leading structures are the copier's copies.
class ChainWithoutVideo {
 public:
  // False (with nothing usable in head()) when a structure that must be copied is of an unknown kind.
  bool copy(const void* next);
  const void* head() const { return mHead; }

 private:
  const void* mHead = nullptr;
  std::vector<std::unique_ptr<unsigned char[]>> mCopies;
};

}  // namespace qor::video_layer
