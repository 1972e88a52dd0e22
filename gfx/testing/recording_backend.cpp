// The recording graphics backend: one generated function per operation of graphics_ops.inl that logs the call
// and answers a fake object, zero or nothing; a few operations (buffer memory, constant-buffer data, device
// name, features, object destruction) have their own function.
#include "gfx/testing/recording_backend.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <type_traits>

#include "core/memory_globals.h"
#include "gfx/graphics_api.h"
#include "gfx/shader_library.h"

namespace qor::testing {
namespace {

// One fake GPU object. The backend hands out the address of this FakeObject as the object pointer,
// so that pointer is only a key into State::objects, and this file looks it up through find.
struct FakeObject {
  std::string kind;
  std::string name;
  uint32_t id = 0;
  // Buffers and constant buffers get this many zero bytes at creation. set_constant_buffer_data
  // then resizes it to each write.
  std::vector<uint8_t> bytes;  // buffer memory, constant-buffer data
  uint32_t width = 0, height = 0, depth = 0;  // textures and render textures
};

// All backend state, shared by the generated functions, the own functions and RecordingBackend's
// static methods. install resets every field; uninstall clears only the call log and the objects.
struct State {
  std::vector<RecordedCall> calls;
  std::map<const void*, std::unique_ptr<FakeObject>> objects;
  // Ids count from 1 after each install, so the first fake of a test is labelled "#1" whatever ran
  // before it.
  uint32_t nextId = 1;
  // The bits has_device_features answers against, set by set_device_features.
  uint32_t features = 0;
  // Push-constant bytes to print per compute shader, keyed by the name the shader was created
  // with. Shaders without an entry log no words.
  std::map<std::string, uint32_t> constantBytes;  // by compute-shader name
};
// A function-local static, built on first use, so the state exists before any install.
State& state() {
  static State s;
  return s;
}

// Null comes back for null, for pointers never made here and for destroyed fakes, so the readers
// below fall back to "?", zeros or empty bytes.
FakeObject* find(const void* p) {
  auto it = state().objects.find(p);
  return it == state().objects.end() ? nullptr : it->second.get();
}

// Registers a fake and returns its FakeObject's own address, which is unique while the fake lives.
// A destroyed fake's address may return for a later fake, but with a new id. A nonzero bytes gives
// that many zero bytes of host memory.
void* make_fake(const std::string& kind, const std::string& name, uint64_t bytes = 0) {
  auto object = std::make_unique<FakeObject>();
  object->kind = kind;
  object->name = name;
  object->id = state().nextId++;
  object->bytes.assign(bytes, 0);
  // The key is taken before the move, because object is empty afterwards.
  void* key = object.get();
  state().objects[key] = std::move(object);
  return key;
}

// Erasing the map entry frees the FakeObject; null or an unknown pointer changes nothing.
void destroy_fake(const void* p) {
  if (p != nullptr) state().objects.erase(p);
}

// Shortest %g form, e.g. 1.0 gives "1", 0.25 gives "0.25" and 1e7 gives "1e+07". At the default
// precision 32 chars hold any double.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", v);
  return text;
}

// Argument formatting by type.
std::string fmt(const char* s) { return s == nullptr ? "null" : std::string("\"") + s + "\""; }
std::string fmt(bool b) { return b ? "true" : "false"; }
std::string fmt(float f) { return number(f); }
std::string fmt(const float4& v) { return "(" + number(v.x) + "," + number(v.y) + "," + number(v.z) + "," + number(v.w) + ")"; }
// A pointer prints its pointee, or "null".
std::string fmt(const float4* v) { return v == nullptr ? "null" : fmt(*v); }
std::string fmt(const int2& v) { return "(" + std::to_string(v.x) + "," + std::to_string(v.y) + ")"; }
std::string fmt(const int2* v) { return v == nullptr ? "null" : fmt(*v); }
// Every other pointer argument prints as a fake's label. The plain overloads for const char*,
// const float4* and const int2* beat this template as non-template matches. A data pointer such as
// set_buffer_data's source prints "?".
template <typename T>
std::string fmt(T* p) {
  return RecordingBackend::label(p);
}
template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
std::string fmt(T v) {
  // Enums print their underlying number. Small integer types such as uint8_t print as digits, not
  // characters, because std::to_string sees a 64-bit value; a usage of 3 prints "3".
  if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<uint64_t>(static_cast<std::underlying_type_t<T>>(v)));
  } else if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<int64_t>(v));
  } else {
    return std::to_string(static_cast<uint64_t>(v));
  }
}

// The kind of object a creating operation makes, from its name.
std::string kind_of(const char* op) {
  // Kinds used in the labels of fakes made by generic; own creators pass their kind to make_fake
  // themselves.
  static const std::map<std::string, std::string> kinds = {
      {"create_device", "Device"}, {"request_command_queue", "Queue"}, {"create_command_buffer", "Cmd"},
      {"create_compute_shader", "CS"}, {"create_graphics_pipeline", "GP"}, {"create_rt_pipeline", "RTP"},
      {"create_buffer", "Buffer"}, {"create_constant_buffer", "CB"}, {"create_sampler", "Sampler"},
      {"create_texture", "Tex"}, {"create_render_texture", "RT"}, {"create_blas", "BLAS"}, {"create_tlas", "TLAS"},
      {"create_time_query", "TQ"}, {"create_window", "Window"}, {"create_swap_chain", "SwapChain"},
      {"imgui_create", "ImGui"}, {"create_video_encoder", "Encoder"}};
  auto it = kinds.find(op);
  // An operation missing from the table becomes its own kind, so live() must then be asked with
  // the operation's name.
  return it == kinds.end() ? std::string(op) : it->second;
}

// Logs one call and gives the default answer: the operation name plus each argument formatted in
// order, then a fresh fake for pointer results, a value-initialised R (zero, false) for other
// values, and nothing for void. Own functions pass R = void, so logging never makes a second fake.
template <typename R, typename Tuple>
R generic(const char* op, Tuple&& args) {
  RecordedCall call;
  call.op = op;
  std::string name;
  // The fold over the comma operator visits the arguments left to right, so args keep parameter
  // order.
  std::apply(
      [&](auto&&... a) {
        (
            [&](auto&& v) {
              call.args.push_back(fmt(v));
              using V = std::decay_t<decltype(v)>;
              // Each non-null string argument replaces the name, so the last one wins. A
              // ShaderEntry lends its debugName only when no string came before it, e.g.
              // create_compute_shader(device, entry) yields "CS:<debugName>#n".
              if constexpr (std::is_same_v<V, const char*>) {
                if (v != nullptr) name = v;
              } else if constexpr (std::is_same_v<V, const ShaderEntry*>) {
                if (v != nullptr && name.empty()) name = v->debugName.c_str();
              }
            }(a),
            ...);
      },
      args);
  // The call is logged before any fake is made, and own_cmdb_set_compute_shader_constants relies
  // on calls.back() being this call.
  state().calls.push_back(std::move(call));
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return static_cast<R>(make_fake(kind_of(op), name));
  } else {
    return R{};
  }
}

// For each operation in graphics_ops.inl, defines rec_<name> with that return type and the
// parameters GFX_PARAMS builds. It forwards the arguments as a tuple of references to generic
// under the operation's name as text.
#define GFX_OP(ret, name, params) \
  ret rec_##name GFX_PARAMS(params) { return generic<ret>(#name, std::forward_as_tuple GFX_ARGS(params)); }
#include "gfx/graphics_ops.inl"
#undef GFX_OP

// Operations with their own behaviour (each still logs through the generic function).
bool own_has_device_features(GraphicsDevice* device, uint32_t features) {
  generic<void>("has_device_features", std::forward_as_tuple(device, features));
  // True only when every requested bit was set. With 0b101 set, asking 0b100 gives true, 0b110
  // gives false, and 0 is always true.
  return (state().features & features) == features;
}
const char* own_get_device_name(GraphicsDevice* device) {
  generic<void>("get_device_name", std::forward_as_tuple(device));
  // A string literal, so the answer lives for the whole program.
  return "Recording device";
}
// No work is ever too big for the recording device.
DeviceLimits own_get_device_limits(GraphicsDevice* device) {
  generic<void>("get_device_limits", std::forward_as_tuple(device));
  DeviceLimits limits;
  limits.maxStorageBufferRange = 0xFFFFFFFFull;
  for (uint32_t& count : limits.maxComputeWorkGroupCount) count = 0xFFFFFFFFu;
  limits.maxImageDimension2D = 0xFFFFFFFFu;
  return limits;
}
GraphicsBuffer* own_create_buffer(GraphicsDevice* device, uint64_t size, uint32_t stride, EBufferType type, uint32_t flags,
                                  const char* name) {
  generic<void>("create_buffer", std::forward_as_tuple(device, size, stride, type, flags, name));
  // Unlike generic fakes, a buffer owns size zero bytes, which map_buffer hands out and bytes()
  // reads. A null name gives an unnamed label like "Buffer#4".
  return static_cast<GraphicsBuffer*>(make_fake("Buffer", name != nullptr ? name : "", size));
}
ConstantBuffer* own_create_constant_buffer(GraphicsDevice* device, uint32_t size, EConstantBufferType type) {
  generic<void>("create_constant_buffer", std::forward_as_tuple(device, size, type));
  // Constant buffers are always unnamed ("CB#n") and hold size zero bytes until
  // set_constant_buffer_data replaces them.
  return static_cast<ConstantBuffer*>(make_fake("CB", "", size));
}
void own_set_buffer_data(GraphicsBuffer* buffer, const void* source, uint64_t size, uint64_t offset) {
  generic<void>("set_buffer_data", std::forward_as_tuple(buffer, source, size, offset));
  FakeObject* o = find(buffer);
  // The range test subtracts instead of adding offset + size, so large values cannot wrap. In a
  // 16-byte buffer, offset 12 with size 4 is copied, while size 8 is dropped silently though the
  // call stays logged.
  if (o != nullptr && source != nullptr && offset <= o->bytes.size() && size <= o->bytes.size() - offset)
    std::memcpy(o->bytes.data() + offset, source, size);
}
void own_cmdb_set_compute_shader_constants(CommandBuffer* cmd, ComputeShader* shader, const void* data) {
  generic<void>("cmdb_set_compute_shader_constants", std::forward_as_tuple(cmd, shader, data));
  // The shader's name is the one generic took at create_compute_shader, so set_constant_bytes must
  // be given that same name.
  const FakeObject* object = find(shader);
  if (object == nullptr || data == nullptr) return;
  auto it = state().constantBytes.find(object->name);
  if (it == state().constantBytes.end()) return;
  std::string words = "[";
  // Only whole 32-bit words print. 10 bytes give 10 / 4 = 2 words, so data words 7 and 9 yield
  // "[7,9]", and 0 bytes yield "[]".
  for (uint32_t i = 0; i < it->second / 4; ++i) {
    uint32_t w;
    // memcpy reads each word without needing data to be 4-byte aligned.
    std::memcpy(&w, static_cast<const uint8_t*>(data) + 4 * i, 4);
    words += (i == 0 ? "" : ",") + std::to_string(w);
  }
  // Appended to the call that generic just logged, which must still be the last entry.
  state().calls.back().args.push_back(words + "]");
}
void own_set_constant_buffer_data(ConstantBuffer* cbuffer, const void* data, uint32_t size) {
  generic<void>("set_constant_buffer_data", std::forward_as_tuple(cbuffer, data, size));
  FakeObject* o = find(cbuffer);
  if (o != nullptr && data != nullptr) {
    // Resizing to this write's size makes bytes() report exactly the last write, even when it
    // differs from the created size.
    o->bytes.resize(size);
    std::memcpy(o->bytes.data(), data, size);
  }
}
NativeMemoryHandle own_get_buffer_win32_handle(GraphicsBuffer* buffer) {
  generic<void>("get_buffer_win32_handle", std::forward_as_tuple(buffer));
  return kNullNativeMemoryHandle;  // fake buffers export nothing
}
void* own_map_buffer(GraphicsBuffer* buffer) {
  generic<void>("map_buffer", std::forward_as_tuple(buffer));
  FakeObject* o = find(buffer);
  // The pointer is into the fake's own vector, so writes through it show in bytes(). Zero-size
  // buffers and non-fakes give null.
  return o != nullptr && !o->bytes.empty() ? o->bytes.data() : nullptr;
}

RenderTexture* own_create_render_texture(GraphicsDevice* device, ETextureDimension dimension, uint32_t width,
                                         uint32_t height, uint32_t depth, uint32_t mips, ESampleCount samples,
                                         uint8_t usage, ETextureFormat format, const float4* clearValue, const char* name) {
  generic<void>("create_render_texture", std::forward_as_tuple(device, dimension, width, height, depth, mips, samples, usage,
                                                               format, clearValue, name));
  void* p = make_fake("RT", name != nullptr ? name : "");
  // find cannot miss right after make_fake, so o is not checked.
  FakeObject* o = find(p);
  // Only the extent is kept, for get_render_texture_info; format, mips and samples appear only in
  // the log.
  o->width = width, o->height = height, o->depth = depth;
  return static_cast<RenderTexture*>(p);
}
Texture* own_create_texture(GraphicsDevice* device, ETextureDimension dimension, uint32_t width, uint32_t height,
                            uint32_t depth, uint32_t mips, uint8_t usage, ETextureFormat format, const float4* clearValue,
                            const char* name) {
  generic<void>("create_texture",
                std::forward_as_tuple(device, dimension, width, height, depth, mips, usage, format, clearValue, name));
  void* p = make_fake("Tex", name != nullptr ? name : "");
  FakeObject* o = find(p);
  o->width = width, o->height = height, o->depth = depth;
  return static_cast<Texture*>(p);
}
// Serves both info queries. Each non-null out pointer gets the stored extent, or 0 when the object
// is not a live fake.
void own_sizes(const void* object, uint32_t* width, uint32_t* height, uint32_t* depth) {
  const FakeObject* o = find(object);
  if (width != nullptr) *width = o != nullptr ? o->width : 0;
  if (height != nullptr) *height = o != nullptr ? o->height : 0;
  if (depth != nullptr) *depth = o != nullptr ? o->depth : 0;
}
void own_get_texture_info(Texture* texture, uint32_t* width, uint32_t* height, uint32_t* depth) {
  generic<void>("get_texture_info", std::forward_as_tuple(texture, width, height, depth));
  own_sizes(texture, width, height, depth);
}
void own_get_render_texture_info(RenderTexture* texture, uint32_t* width, uint32_t* height, uint32_t* depth) {
  generic<void>("get_render_texture_info", std::forward_as_tuple(texture, width, height, depth));
  own_sizes(texture, width, height, depth);
}
void own_get_time_query_result(TimeQuery* query, uint64_t* beginTicks, uint64_t* endTicks, uint64_t* elapsedMicroseconds) {
  generic<void>("get_time_query_result", std::forward_as_tuple(query, beginTicks, endTicks, elapsedMicroseconds));
  if (beginTicks != nullptr) *beginTicks = 0;
  if (endTicks != nullptr) *endTicks = 0;
  if (elapsedMicroseconds != nullptr) *elapsedMicroseconds = 0;
}

// Logs before erasing, so the logged argument still reads as the object's label, not "?".
// Destroying null logs "null" and frees nothing.
template <typename T>
void own_destroy(const char* op, T* object) {
  generic<void>(op, std::forward_as_tuple(object));
  destroy_fake(object);
}
// Defines own_<name> for one destroy operation, typed for its object.
#define QOR_RECORDING_DESTROY(name, type) \
  void own_##name(type* object) { own_destroy(#name, object); }
QOR_RECORDING_DESTROY(destroy_device, GraphicsDevice)
QOR_RECORDING_DESTROY(destroy_command_buffer, CommandBuffer)
QOR_RECORDING_DESTROY(destroy_compute_shader, ComputeShader)
QOR_RECORDING_DESTROY(destroy_graphics_pipeline, GraphicsPipeline)
QOR_RECORDING_DESTROY(destroy_rt_pipeline, RTPipeline)
QOR_RECORDING_DESTROY(destroy_buffer, GraphicsBuffer)
QOR_RECORDING_DESTROY(destroy_constant_buffer, ConstantBuffer)
QOR_RECORDING_DESTROY(destroy_sampler, Sampler)
QOR_RECORDING_DESTROY(destroy_texture, Texture)
QOR_RECORDING_DESTROY(destroy_render_texture, RenderTexture)
QOR_RECORDING_DESTROY(destroy_blas, BLAS)
QOR_RECORDING_DESTROY(destroy_tlas, TLAS)
QOR_RECORDING_DESTROY(destroy_time_query, TimeQuery)
#undef QOR_RECORDING_DESTROY

}  // namespace

// Joins the formatted arguments with ", ", e.g. "cmdb_set_viewport(Cmd#2, 0, 0, 640, 480)"; a call
// without arguments gives "op()".
std::string RecordedCall::text() const {
  std::string s = op + "(";
  for (size_t i = 0; i < args.size(); ++i) s += (i == 0 ? "" : ", ") + args[i];
  return s + ")";
}

void RecordingBackend::install() {
  GraphicsAPI& api = get_graphics_api();
  // Starting from an empty table means no entry of a previously installed backend survives.
  api = GraphicsAPI{};
  api.mSystemAllocator = memory_globals::get_system_allocator();
#define GFX_OP(ret, name, params) api.name = &rec_##name;
#include "gfx/graphics_ops.inl"
#undef GFX_OP
  // The own functions are assigned after the generated ones, which would otherwise overwrite them.
  api.has_device_features = &own_has_device_features;
  api.get_device_name = &own_get_device_name;
  api.get_device_limits = &own_get_device_limits;
  api.create_buffer = &own_create_buffer;
  api.create_constant_buffer = &own_create_constant_buffer;
  api.set_buffer_data = &own_set_buffer_data;
  api.set_constant_buffer_data = &own_set_constant_buffer_data;
  api.cmdb_set_compute_shader_constants = &own_cmdb_set_compute_shader_constants;
  api.map_buffer = &own_map_buffer;
  api.get_buffer_win32_handle = &own_get_buffer_win32_handle;
  api.create_render_texture = &own_create_render_texture;
  api.create_texture = &own_create_texture;
  api.get_texture_info = &own_get_texture_info;
  api.get_render_texture_info = &own_get_render_texture_info;
  api.get_time_query_result = &own_get_time_query_result;
#define QOR_RECORDING_DESTROY(name) api.name = &own_##name;
  QOR_RECORDING_DESTROY(destroy_device)
  QOR_RECORDING_DESTROY(destroy_command_buffer)
  QOR_RECORDING_DESTROY(destroy_compute_shader)
  QOR_RECORDING_DESTROY(destroy_graphics_pipeline)
  QOR_RECORDING_DESTROY(destroy_rt_pipeline)
  QOR_RECORDING_DESTROY(destroy_buffer)
  QOR_RECORDING_DESTROY(destroy_constant_buffer)
  QOR_RECORDING_DESTROY(destroy_sampler)
  QOR_RECORDING_DESTROY(destroy_texture)
  QOR_RECORDING_DESTROY(destroy_render_texture)
  QOR_RECORDING_DESTROY(destroy_blas)
  QOR_RECORDING_DESTROY(destroy_tlas)
  QOR_RECORDING_DESTROY(destroy_time_query)
#undef QOR_RECORDING_DESTROY
  state().calls.clear();
  // Freeing earlier fakes and restarting ids, feature bits and constant sizes gives each test the
  // same labels and answers.
  state().objects.clear();
  state().nextId = 1;
  state().features = 0;
  state().constantBytes.clear();
}

void RecordingBackend::uninstall() {
  // The table is emptied, not restored, so later graphics calls find only default entries.
  get_graphics_api() = GraphicsAPI{};
  state().calls.clear();
  // shrink_to_fit asks the log to give back its capacity, which clear alone keeps. Feature bits,
  // constant sizes and the id counter stay until the next install.
  state().calls.shrink_to_fit();
  state().objects.clear();
}

void RecordingBackend::set_device_features(uint32_t features) { state().features = features; }
// A second call for the same name replaces the byte count.
void RecordingBackend::set_constant_bytes(const std::string& shaderName, uint32_t bytes) {
  state().constantBytes[shaderName] = bytes;
}

// The reference stays valid, but its contents change with every later call and clear.
const std::vector<RecordedCall>& RecordingBackend::calls() { return state().calls; }

// Only the log is cleared; fakes stay alive and ids keep counting.
void RecordingBackend::clear_calls() { state().calls.clear(); }

std::vector<std::string> RecordingBackend::texts(const std::vector<std::string>& ops) {
  std::vector<std::string> out;
  for (const RecordedCall& c : state().calls) {
    // An empty list accepts every call; otherwise a call is taken when its op equals any entry.
    // Log order is kept, and repeated entries in ops add nothing.
    bool wanted = ops.empty();
    for (const std::string& op : ops) wanted = wanted || c.op == op;
    if (wanted) out.push_back(c.text());
  }
  return out;
}

uint32_t RecordingBackend::count(const std::string& op) {
  uint32_t n = 0;
  // An exact string match, so an operation whose name merely starts with op is not counted.
  for (const RecordedCall& c : state().calls) n += c.op == op ? 1 : 0;
  return n;
}

std::string RecordingBackend::label(const void* object) {
  if (object == nullptr) return "null";
  const FakeObject* o = find(object);
  if (o == nullptr) return "?";
  // A render texture named "ColorRT" made third prints "RT:ColorRT#3"; an unnamed second constant
  // buffer prints "CB#2".
  return o->kind + (o->name.empty() ? "" : ":" + o->name) + "#" + std::to_string(o->id);
}

std::vector<uint8_t> RecordingBackend::bytes(const void* object) {
  const FakeObject* o = find(object);
  // Returns a copy, so later writes do not change it. Textures and other fakes without memory give
  // an empty vector.
  return o != nullptr ? o->bytes : std::vector<uint8_t>{};
}

uint32_t RecordingBackend::live(const std::string& kind) {
  uint32_t n = 0;
  // Counts live fakes whose kind equals the text. Two create_buffer calls and one destroy_buffer
  // leave live("Buffer") at 1.
  for (const auto& [key, o] : state().objects) n += o->kind == kind ? 1 : 0;
  return n;
}

}  // namespace qor::testing
