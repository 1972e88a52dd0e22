// The software driver's video-encode layer for test programs: finds the layer's manifest under the build's
// stand-in folder (QOR_STANDIN_BINARY_DIR) and, once included, enables it for every device of the program
// through the loader's environment (unless the caller's environment already names layers). Include it in one
// source file of a program whose tests all want the layer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qor::testing {

struct LayerManifest {
  std::filesystem::path path;
  std::string name;
};

// The first JSON file under the stand-in folder that describes a layer; empty when the layer is not built.
inline LayerManifest find_video_layer_manifest() {
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(QOR_STANDIN_BINARY_DIR, error)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t layer = text.find("\"layer\"");
    const size_t key = layer == std::string::npos ? layer : text.find("\"name\"", layer);
    const size_t open = key == std::string::npos ? key : text.find('"', text.find(':', key));
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close != std::string::npos) return {entry.path(), text.substr(open + 1, close - open - 1)};
  }
  return {};
}

class VideoLayerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const LayerManifest manifest = find_video_layer_manifest();
    if (manifest.name.empty() || std::getenv("VK_INSTANCE_LAYERS") != nullptr) return;
    setenv("VK_ADD_LAYER_PATH", manifest.path.parent_path().c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", manifest.name.c_str(), 1);
  }
};
[[maybe_unused]] inline ::testing::Environment* const kVideoLayer =
    ::testing::AddGlobalTestEnvironment(new VideoLayerEnvironment);

}  // namespace qor::testing
