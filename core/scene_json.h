// The scene JSON file (reader in scene_json_reader.cpp, writer in scene_json_writer.cpp, enumeration texts
// in scene_enum_text.h): "version" 1, "asset_root_path" and six record arrays. Reading appends instances,
// cameras, lights and environment maps and replaces animations and light fields index by index; a bad
// element is skipped with a WARNING (so is a light or an animation without a known type, which could not be
// written back), while a text that is not a JSON object, holds a string that is not well-formed UTF-8, or
// whose "version" is not 1 fails the read and leaves the scene as it was. Callers: a thread registered with the memory globals (its
// scratch serves the parse) and an existing string cache; one thread per scene at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/scene_assets.h"
#include "core/scene_enum_text.h"
#include "core/str.h"

namespace qor {

// Reads `length` bytes (not necessarily zero-terminated; a leading UTF-8 byte-order mark is skipped) into
// the scene. True when the text is a JSON object whose "version", if present and not null, is 1; element
// warnings do not fail the read. On failure the scene is unchanged.
bool parse_scene_json(const char* text, size_t length, SceneAsset& scene);

// Replaces `out` by the scene's text, compact or pretty (4 blanks per level). False, with an ERROR naming
// the member or element and `out` unchanged, when a float of the scene is not finite, when a light or an
// animation has no known type (the reader could not give it back), or when the text cannot be stored.
bool write_scene_json(const SceneAsset& scene, String& out, bool pretty);

// Reads a whole file and parses it; a file that cannot be read parses as an empty text (and fails).
bool read_scene_json_file(const char* path, SceneAsset& scene);
// Writes the scene's text to `path` through a temporary file, so a failure leaves an existing file intact.
bool write_scene_json_file(const char* path, const SceneAsset& scene, bool pretty);

}  // namespace qor
