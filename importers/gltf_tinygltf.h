// The one configuration under which the engine includes the glTF parser: RapidJSON as its JSON backend
// (its pool allocator: one parse at a time, on the loading thread), no image decoding or writing and
// no reading of external images of its own. Every file that names the parser's types includes this header.
#pragma once

#define TINYGLTF_USE_RAPIDJSON
#define TINYGLTF_NO_INCLUDE_RAPIDJSON
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE

#include <tiny_gltf.h>
