// The glTF parser's implementation, compiled once for the whole engine under the configuration of
// gltf_tinygltf.h. Nothing else lives here.
#define TINYGLTF_IMPLEMENTATION
#include "importers/gltf_tinygltf.h"
