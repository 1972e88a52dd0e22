// The shader library: the engine singleton that reads the shipped SPIR-V library file ("/qor_sl.slbin" in the
// resources folder) once at start-up and hands out compiled shaders by shader id (0 to kShaderCount - 1). It
// also writes the same format back (export_library) and derives a shader's 64-bit uuid from its source
// description (compute_shader_uuid), which the offline packer uses to build the file.
//
// Rules of use: main thread only, no locks. Entry pointers stay valid until the next load (the only thing
// that inserts). The reader checks every count and length against the file before it keeps anything: a file
// that does not hold what its counts promise is refused whole and the library stays as it was.
#pragma once

#include <cstdint>

#include "core/hash_map.h"
#include "core/singleton.h"
#include "core/str.h"
#include "core/vector.h"

namespace qor {

// Number of shader ids the engine and the library file agree on.
inline constexpr uint32_t kShaderCount = 103;
// Default of ShaderEntry::kind; the engine stores the value and never interprets it.
inline constexpr uint32_t kDefaultShaderKind = 4;

// One compiled shader, owned by the library's map and handed out by pointer.
struct ShaderEntry {
  explicit ShaderEntry(Allocator* allocator)
      : mAllocator(allocator), entryPoint(allocator), spirv(allocator), debugName(allocator) {}

  Allocator* mAllocator;
  uint32_t kind = kDefaultShaderKind;
  String entryPoint;     // SPIR-V entry point given to the pipeline stage
  Vector<uint8_t> spirv;  // the SPIR-V module
  String debugName;
};

// The description of one shader source from which its uuid is derived. Only the source path (relative to the
// resources folder), the entry point, the defines and the flag take part; the other members are carried along.
struct ShaderSourceDesc {
  explicit ShaderSourceDesc(Allocator* allocator)
      : sourcePath(allocator), entryPoint(allocator), includes(allocator), defines(allocator) {}

  uint64_t reserved = 0;
  uint32_t stage = 0;
  uint32_t options = 0;
  String sourcePath;
  String entryPoint;
  Vector<String> includes;
  Vector<String> defines;
  uint8_t flag = 0;
};

// Empty polymorphic base: the library is destroyed through its virtual destructor.
class ShaderLibraryBase {
 public:
  virtual ~ShaderLibraryBase() = default;
};

class ShaderLibrary : public ShaderLibraryBase {
 public:
  explicit ShaderLibrary(Allocator* allocator);
  ~ShaderLibrary() override;
  ShaderLibrary(const ShaderLibrary&) = delete;
  ShaderLibrary& operator=(const ShaderLibrary&) = delete;

  // Singleton hooks (Singleton<ShaderLibrary>::create and destroy).
  bool on_create() { return startup(); }
  void on_destroy() { shutdown(); }

  bool startup() { return true; }
  void shutdown() {}

  // Copies the folder; null or empty makes the path empty.
  void set_resources_path(const char* path);
  // Reads "<resources>/qor_sl.slbin". A missing file is reported and leaves the library unchanged; a
  // corrupt file is refused whole.
  void load();
  // Reads a library from memory, with the same checks and messages as load. False when the bytes were refused.
  bool load_from_memory(const uint8_t* data, uint64_t size);
  // The shader of an id; null (after a report) for an id outside the table, an empty id or a missing entry.
  const ShaderEntry* get_shader(uint32_t id);
  // Writes the library to "<resources>/qor_sl.slbin" through a temporary file, so a failed write never
  // leaves a truncated library. False (after a report) when the file could not be written.
  bool export_library();
  // The bytes export_library writes. False when they cannot be held.
  bool write_to_memory(Vector<uint8_t>& out) const;
  // The uuid of a source description. A source path that does not lie under the resources folder is
  // refused with an ERROR and answers 0 (the "no shader" uuid).
  uint64_t compute_shader_uuid(const ShaderSourceDesc& desc) const;

  // Adds (or replaces) an entry and points the id at it: the packer's way to fill a library. False for an
  // id outside the table or when the map cannot grow.
  bool set_shader(uint32_t id, uint64_t uuid, const ShaderEntry& entry);

  Allocator* mAllocator;
  String mResourcesPath;
  Vector<uint64_t> mShaderUuids;
  HashMap<uint64_t, ShaderEntry> mShaders;
};

}  // namespace qor
