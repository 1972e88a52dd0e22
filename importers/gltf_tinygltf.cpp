// The glTF parser's implementation, compiled once for the whole engine under the configuration of
// gltf_tinygltf.h. Its JSON library is compiled into a namespace of its own, so its templates never mix with
// the ones the engine's JSON readers instantiate (the parser's copy is built with other sanitizer settings,
// see CMakeLists.txt). Nothing else lives here.
#define RAPIDJSON_NAMESPACE qor_gltf_json
#define RAPIDJSON_NAMESPACE_BEGIN namespace qor_gltf_json {
#define RAPIDJSON_NAMESPACE_END }
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/rapidjson.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
namespace rapidjson = qor_gltf_json;

#define TINYGLTF_IMPLEMENTATION
#include "importers/gltf_tinygltf.h"
