// Tests of the chain copy that keeps the layer's video structures from the driver and the layers below it: the
// video structures are gone wherever they stand, the others keep their order and contents, the caller's
// structures are untouched, and a chain that would need an unknown structure copied is refused.
#include "standins/vulkan_video/layer_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qor::video_layer::ChainWithoutVideo;

// The types of a chain, in order.
std::vector<VkStructureType> types_of(const void* next) {
  std::vector<VkStructureType> out;
  for (auto* s = static_cast<const VkBaseInStructure*>(next); s != nullptr; s = s->pNext) out.push_back(s->sType);
  return out;
}

constexpr VkStructureType kList = VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR;
constexpr VkStructureType kProfile = VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR;
constexpr VkStructureType kUsage = VK_STRUCTURE_TYPE_VIDEO_ENCODE_USAGE_INFO_KHR;
constexpr VkStructureType kExternal = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
constexpr VkStructureType kFormats = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
constexpr VkStructureType kUnknown = static_cast<VkStructureType>(1000999000);

// Storage big enough for any structure of the cases, with its type set and a marker after the header.
struct Node {
  VkBaseInStructure header{};
  uint64_t payload[8] = {};
};

TEST(LayerChain, TakesOutTheVideoStructuresAndLeavesTheCallersChainAlone) {
  struct Case {
    const char* name;
    std::vector<VkStructureType> chain;
    bool copies;  // false: refused
    std::vector<VkStructureType> expected;
  };
  const Case cases[] = {
      {"empty", {}, true, {}},
      {"no video", {kExternal, kFormats}, true, {kExternal, kFormats}},
      {"list alone", {kList}, true, {}},
      {"list first", {kList, kExternal, kFormats}, true, {kExternal, kFormats}},
      {"list between", {kExternal, kList, kFormats}, true, {kExternal, kFormats}},
      {"list last", {kExternal, kFormats, kList}, true, {kExternal, kFormats}},
      {"several video", {kProfile, kExternal, kUsage, kFormats, kList}, true, {kExternal, kFormats}},
      {"unknown after the video", {kList, kUnknown}, true, {kUnknown}},
      {"unknown before the video", {kUnknown, kList}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<Node> nodes(c.chain.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].header.sType = c.chain[i];
      nodes[i].header.pNext = i + 1 < nodes.size() ? &nodes[i + 1].header : nullptr;
      nodes[i].payload[0] = 100 + i;
    }
    const void* head = nodes.empty() ? nullptr : &nodes[0].header;
    const std::vector<Node> before = nodes;
    ChainWithoutVideo copy;
    ASSERT_EQ(copy.copy(head), c.copies) << c.name;
    // The caller's structures are as they were.
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i].header.pNext, before[i].header.pNext) << c.name << " structure " << i;
      EXPECT_EQ(nodes[i].header.sType, before[i].header.sType) << c.name << " structure " << i;
    }
    if (!c.copies) continue;
    EXPECT_EQ(types_of(copy.head()), c.expected) << c.name;
    // Contents kept: the marker after each header is the original's.
    std::vector<uint64_t> markers;
    for (auto* s = static_cast<const VkBaseInStructure*>(copy.head()); s != nullptr; s = s->pNext) {
      if (s->sType == kUnknown) continue;  // never copied, its size is unknown
      markers.push_back(reinterpret_cast<const Node*>(s)->payload[0]);
    }
    std::vector<uint64_t> expectedMarkers;
    for (size_t i = 0; i < c.chain.size(); ++i) {
      if (c.chain[i] == kExternal || c.chain[i] == kFormats) expectedMarkers.push_back(100 + i);
    }
    EXPECT_EQ(markers, expectedMarkers) << c.name;
  }
}

}  // namespace
