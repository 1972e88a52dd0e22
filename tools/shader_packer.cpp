// Build-time shader packer: compiles every shader of a manifest (QOR_SHADER_MANIFEST, an X-macro list of shader
// ids below kShaderCount, each at most once) with glslc and writes the shader library file "<output>/qor_sl.slbin"
// with the engine's own writer and uuid rule. Ids the manifest does not list stay empty (uuid 0), so a test
// manifest lists only its own shaders. The result depends only on the sources and the manifest: the same inputs
// give a byte-identical file. Usage:
//   qor_shader_packer --glslc <glslc> --sources <dir> --work <dir> --output <dir>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "core/memory_globals.h"
#include "gfx/shader_library.h"

// Passed to posix_spawnp in run, so glslc inherits this process's environment.
extern char** environ;

namespace {

// One row per manifest entry; empty rows carry only an id and leave the strings blank.
struct ManifestLine {
  uint32_t id;
  const char* name;
  const char* source;
  const char* stage;
  const char* entryPoint;
  const char* defines;
  bool empty;
};

// Each QOR_SHADER entry becomes a row with its name stringized, so a shader named foo compiles to
// "<work>/foo.spv".
const ManifestLine kManifest[] = {
#define QOR_SHADER(id, name, source, stage, entryPoint, defines) {id, #name, source, stage, entryPoint, defines, false},
#define QOR_SHADER_EMPTY(id) {id, "", "", "", "", "", true},
#include QOR_SHADER_MANIFEST
#undef QOR_SHADER
#undef QOR_SHADER_EMPTY
};
constexpr uint32_t kManifestLines = sizeof(kManifest) / sizeof(kManifest[0]);
// More rows than ids would need a repeated or out-of-range id; pack checks each id again at run
// time.
static_assert(kManifestLines <= qor::kShaderCount, "a manifest lists each shader id at most once");

// Splits on single spaces and drops empty items, so "A=1  B" gives {"A=1", "B"} and "" gives an
// empty list.
std::vector<std::string> split_defines(const char* text) {
  std::vector<std::string> out;
  std::string item;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
      if (*p == '\0') break;
    } else {
      item += *p;
    }
  }
  return out;
}

// True only when the child exits normally with status 0; a spawn failure, a wait failure or death
// by signal gives false.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // These pointers point into the strings of args, which outlive the spawn and the wait.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int pack(const char* glslc, const char* sources, const char* work, const char* output) {
  qor::Allocator* heap = qor::memory_globals::get_system_allocator();
  qor::ShaderLibrary library(heap);
  library.set_resources_path(sources);
  // Marks the ids already seen, so a repeated or too-large id stops the pack with exit code 1
  // before anything is exported.
  bool listed[qor::kShaderCount] = {};
  for (uint32_t n = 0; n < kManifestLines; ++n) {
    const ManifestLine& line = kManifest[n];
    const uint32_t i = line.id;
    if (i >= qor::kShaderCount || listed[i]) {
      std::fprintf(stderr, "shader manifest: line %u holds id %u, %s\n", n + 1, i,
                   i >= qor::kShaderCount ? "past the last shader id" : "listed before");
      return 1;
    }
    listed[i] = true;
    // An empty row still claims its id but adds no entry, so that slot stays at uuid 0.
    if (line.empty) continue;
    const std::string source = std::string(sources) + "/" + line.source;
    const std::string spv = std::string(work) + "/" + line.name + ".spv";
    std::vector<std::string> args = {glslc, std::string("-fshader-stage=") + line.stage, "--target-env=vulkan1.3"};
    // The split defines feed both the glslc -D flags and the descriptor below, in the same order.
    const std::vector<std::string> defines = split_defines(line.defines);
    for (const std::string& d : defines) args.push_back("-D" + d);
    args.insert(args.end(), {"-o", spv, source});
    if (!run(args)) {
      std::fprintf(stderr, "shader manifest: glslc failed on %s (id %u)\n", line.source, i);
      return 1;
    }
    qor::ShaderEntry entry(heap);
    if (qor::read_file_binary(spv.c_str(), entry.spirv) != qor::EFileResult::Success) {
      std::fprintf(stderr, "shader manifest: cannot read %s\n", spv.c_str());
      return 1;
    }
    entry.entryPoint.assign(line.entryPoint);
    entry.debugName.assign(line.name);
    // The uuid is computed from this descriptor, filled only from the manifest and the sources
    // path, which keeps it the same for the same inputs.
    qor::ShaderSourceDesc desc(heap);
    desc.sourcePath.assign(source.c_str());
    desc.entryPoint.assign(line.entryPoint);
    for (const std::string& d : defines) {
      if (!desc.defines.push_back(qor::String(heap, d.c_str()))) {
        std::fprintf(stderr, "shader manifest: out of memory for the defines of %s\n", line.source);
        return 1;
      }
    }
    const uint64_t uuid = library.compute_shader_uuid(desc);
    // A uuid of 0 would look like an empty slot, so it is refused along with a failed set_shader.
    if (uuid == 0 || !library.set_shader(i, uuid, entry)) {
      std::fprintf(stderr, "shader manifest: cannot add %s (id %u)\n", line.source, i);
      return 1;
    }
  }
  // Switched only after every shader is read from the sources, just before export writes the
  // library under this path.
  library.set_resources_path(output);
  return library.export_library() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* glslc = nullptr;
  const char* sources = nullptr;
  const char* work = nullptr;
  const char* output = nullptr;
  // Arguments are read in flag and value pairs: an unknown flag is skipped with its value, a
  // trailing lone argument is ignored, and a repeated flag keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--glslc") == 0) glslc = argv[i + 1];
    else if (std::strcmp(argv[i], "--sources") == 0) sources = argv[i + 1];
    else if (std::strcmp(argv[i], "--work") == 0) work = argv[i + 1];
    else if (std::strcmp(argv[i], "--output") == 0) output = argv[i + 1];
  }
  if (glslc == nullptr || sources == nullptr || work == nullptr || output == nullptr) {
    std::fprintf(stderr, "usage: %s --glslc <glslc> --sources <dir> --work <dir> --output <dir>\n", argv[0]);
    return 2;
  }
  // The allocator that pack takes from memory_globals exists only between init and shutdown, with
  // this thread registered.
  if (!qor::memory_globals::init(qor::ESystemAllocatorType::System)) return 1;
  qor::memory_globals::register_thread();
  const int result = pack(glslc, sources, work, output);
  qor::memory_globals::unregister_thread();
  qor::memory_globals::shutdown();
  return result;
}
