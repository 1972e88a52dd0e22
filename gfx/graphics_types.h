// The graphics API's vocabulary: opaque handle types, the engine's graphics enumerations and the small records
// passed through the API. Nothing here depends on Vulkan; only the backend turns these values into Vulkan
// ones (vk_formats.h). Handles are pointers to backend records that callers never look inside; a null handle
// means "none" (or a failed creation).
#pragma once

#include <cstdint>

#include "core/math_types.h"

namespace qor {

// Two signed 32-bit integers (window and cursor positions, copy regions).
struct int2 {
  int32_t x = 0, y = 0;
  friend constexpr bool operator==(const int2&, const int2&) = default;
};

// Handles. Every record starts with the allocator that made it and, except the device, its device.
struct GraphicsDevice;
struct Window;
struct CommandQueue;
struct SwapChain;
struct CommandBuffer;
struct ComputeShader;
struct GraphicsPipeline;
struct RTPipeline;
struct GraphicsBuffer;
struct ConstantBuffer;
struct Sampler;
struct Texture;
struct RenderTexture;
struct BLAS;
struct TLAS;
struct TimeQuery;
struct ImGuiInstance;
struct VideoEncoder;
// Records owned by other parts of the graphics library, passed by pointer.
struct ShaderEntry;
struct GraphicsPipelineDesc;

// Exported GPU memory: a file descriptor on this platform (the API's "Win32 handle" slots carry it). The
// receiver owns it and closes it (or hands it to an importer that takes ownership). -1 means none.
using NativeMemoryHandle = int;
inline constexpr NativeMemoryHandle kNullNativeMemoryHandle = -1;

enum class EDeviceSelection : uint32_t { Default = 0, ByVendor = 1, ByIndex = 2 };

enum class EGpuVendor : uint32_t { Intel = 0, AMD = 1, NVIDIA = 2, Other = 3 };

enum class EQueueType : uint32_t { Graphics = 0, VideoEncode = 1 };

// The largest frame rate a video encoder takes: H.264's timing fields code it as time_scale /
// (2 x num_units_in_tick), both 32 bits.
inline constexpr uint32_t kMaxVideoFrameRate = 2147483647u;

// Bit set of what a device offers beyond the required extensions.
// MultiSample2/4/8: colour and depth attachments can have that many samples; DepthResolveMax: a multisampled
// depth target resolves by its largest sample.
enum class EDeviceFeatures : uint32_t {
  RayTracing = 1, ExternalMemory = 2, DebugUtils = 4, VideoEncode = 8, MultiSample2 = 16, MultiSample4 = 32,
  MultiSample8 = 64, DepthResolveMax = 128
};
constexpr uint32_t operator|(EDeviceFeatures a, EDeviceFeatures b) { return uint32_t(a) | uint32_t(b); }

// The device's limits that decide whether a piece of work fits it, as the driver reports them: the bytes one
// storage-buffer binding may span, the work groups one dispatch may launch per dimension (direct or
// indirect), and the largest side of a 2D image.
struct DeviceLimits {
  uint64_t maxStorageBufferRange = 0;
  uint32_t maxComputeWorkGroupCount[3] = {0, 0, 0};
  uint32_t maxImageDimension2D = 0;
};

// Texture formats: values 0 to 61 in the order of texture_formats.inl, 62 = none.
enum class ETextureFormat : uint32_t {
#define QOR_TEXTURE_FORMAT(member, vkFormat, kind, uploadBytes, copyBytes) member,
#include "gfx/texture_formats.inl"
#undef QOR_TEXTURE_FORMAT
  None
};
static_assert(uint32_t(ETextureFormat::None) == 62, "62 texture formats, then None");

// For 1DArray, 2DArray, Cube and CubeArray a texture's depth is its layer count (6 per cube).
enum class ETextureDimension : uint16_t {
  Tex1D = 0, Tex1DArray = 1, Tex2D = 2, Tex2DArray = 3, Tex3D = 4, Cube = 5, CubeArray = 6, None = 7
};

// Kind of a shader binding found by reflection; None marks an empty binding-table entry.
enum class EBindingType : uint8_t {
  ConstantBuffer = 0, RWTexture = 1, Texture = 2, Buffer = 3, Sampler = 4, AccelerationStructure = 5, None = 6
};

// Note the order: the alpha factors come before the destination-colour factors.
enum class EBlendFactor : uint32_t {
  Zero = 0, One = 1, SrcColor = 2, OneMinusSrcColor = 3, SrcAlpha = 4, OneMinusSrcAlpha = 5, DstAlpha = 6,
  OneMinusDstAlpha = 7, DstColor = 8, OneMinusDstColor = 9
};

enum class EBlendOp : uint32_t { Add = 0, Subtract = 1, ReverseSubtract = 2, Min = 3, Max = 4 };

enum class EDepthTest : uint32_t {
  Never = 0, Less = 1, Equal = 2, LessEqual = 3, Greater = 4, NotEqual = 5, GreaterEqual = 6, Always = 7
};
enum class EStencilTest : uint32_t {
  Never = 0, Less = 1, Equal = 2, LessEqual = 3, Greater = 4, NotEqual = 5, GreaterEqual = 6, Always = 7
};

enum class EStencilOp : uint32_t {
  Keep = 0, Zero = 1, Replace = 2, IncrementClamp = 3, DecrementClamp = 4, Invert = 5, IncrementWrap = 6,
  DecrementWrap = 7
};

enum class ESamplerAddressMode : uint32_t { Wrap = 0, Mirror = 1, Clamp = 2, Border = 3, MirrorOnce = 4 };

enum class ESamplerFilter : uint32_t { Point = 0, Linear = 1, Anisotropic = 2 };

enum class ESampleCount : uint8_t { Count1 = 0, Count2 = 1, Count4 = 2, Count8 = 3 };

// How a multisampled render texture's samples are combined by a resolve.
enum class EResolveMode : uint8_t { SampleZero = 0, Average = 1, Min = 2, Max = 3 };

enum class EDrawTopology : uint32_t { Points = 0, Lines = 1, Triangles = 2 };

// Memory kind of a buffer.
enum class EBufferType : uint32_t { DeviceLocal = 0, Upload = 1, Readback = 2, AccelerationStructure = 3 };

// Bits added to a buffer's usage. Exportable and VideoBitstream exclude each other.
enum class EBufferFlags : uint32_t {
  Vertex = 0x1, Index = 0x2, Indirect = 0x4, AccelerationStructureInput = 0x8, ShaderBindingTable = 0x10,
  Exportable = 0x20, VideoBitstream = 0x40
};
constexpr uint32_t operator|(EBufferFlags a, EBufferFlags b) { return uint32_t(a) | uint32_t(b); }

// Bit 0 means the CPU writes the data. HostWritable: one host-visible buffer written directly. Staged: a
// device-local buffer fed from a host-visible staging buffer by cmdb_upload_constant_buffer. DeviceLocal:
// written by the GPU only.
enum class EConstantBufferType : uint32_t { DeviceLocal = 0, HostWritable = 1, Staged = 3 };

// Texture usage byte: UAV adds storage-image usage, RenderTarget colour-attachment usage and DepthStencil
// depth-stencil-attachment usage.
enum class ETextureUsage : uint8_t { UAV = 1, RenderTarget = 2, DepthStencil = 4 };

// Sampler state; the defaults are those of the engine's default sampler.
struct SamplerDesc {
  ESamplerFilter filter = ESamplerFilter::Linear;
  ESamplerAddressMode addressU = ESamplerAddressMode::Wrap;
  ESamplerAddressMode addressV = ESamplerAddressMode::Wrap;
  ESamplerAddressMode addressW = ESamplerAddressMode::Wrap;
  uint8_t maxAnisotropy = 1;  // used by the anisotropic filter only
  uint8_t minLod = 0;
  uint8_t maxLod = 15;
  float4 borderColor = {0.0f, 0.0f, 0.0f, 1.0f};
};

}  // namespace qor
