// Operations whose features come later: each logs an ERROR naming itself and answers null, false or zero,
// so the table is complete and callers see a clean refusal. Each line is removed when its feature lands.
#include "core/log.h"
#include "gfx/vk_backend.h"

namespace qor::vk_backend {
namespace {

// Logs under the "Vulkan API" category with the operation's name, once per call, so each repeated
// use of a stub adds another error line.
void not_implemented(const char* name) { QOR_LOG_ERROR("Vulkan API", "vk_backend::%s is not implemented.", name); }

}  // namespace

// Defines one backend function from its return type, name and parenthesised parameter list. The
// alias is needed because ret() is not a valid expression for a type written like Window* or const
// void*. Result() value-initialises any ret: null for pointers, false for bool, 0 for uint32_t, a
// value-initialised int2. For void it becomes return void();, which a void function accepts. The
// body never reads its parameters.
#define QOR_VK_STUB(ret, name, params) \
  ret name params {                    \
    using Result = ret;                \
    not_implemented(#name);            \
    return Result();                   \
  }

// Each stub takes the operation's own signature and writes no out parameter. get_time_query_result
// leaves the three tick values, and get_video_encoder_header leaves *size, as the caller set them.
// Callers must go by the returned null, false or zero before reading those. A create stub answers
// null, and its destroy stub logs again for whatever it is given, null included.
QOR_VK_STUB(Window*, create_window, (GraphicsDevice* device, uint32_t width, uint32_t height, const char* title))
QOR_VK_STUB(void, destroy_window, (Window* window))
QOR_VK_STUB(void, poll_window_events, (Window* window))
QOR_VK_STUB(void, set_cursor_visible, (Window* window, bool visible))
QOR_VK_STUB(void, set_cursor_position, (Window* window, int2 position))
QOR_VK_STUB(int2, get_cursor_position, (Window* window))
QOR_VK_STUB(int2, get_window_center, (Window* window))
QOR_VK_STUB(int2, get_window_size, (Window* window))
QOR_VK_STUB(bool, is_window_minimized, (Window* window))
QOR_VK_STUB(SwapChain*, create_swap_chain,
       (GraphicsDevice* device, Window* window, CommandQueue* presentQueue, ETextureFormat format))
QOR_VK_STUB(void, destroy_swap_chain, (SwapChain* swapChain))
QOR_VK_STUB(RenderTexture*, acquire_swap_chain_render_target, (SwapChain* swapChain))
QOR_VK_STUB(void, cmdb_set_render_target, (CommandBuffer* cmd, RenderTexture* rt0))
QOR_VK_STUB(void, cmdb_set_render_targets_2, (CommandBuffer* cmd, RenderTexture* rt0, RenderTexture* rt1))
QOR_VK_STUB(void, cmdb_set_render_targets_3,
       (CommandBuffer* cmd, RenderTexture* rt0, RenderTexture* rt1, RenderTexture* rt2))
QOR_VK_STUB(void, cmdb_set_render_targets_4,
       (CommandBuffer* cmd, RenderTexture* rt0, RenderTexture* rt1, RenderTexture* rt2, RenderTexture* rt3))
QOR_VK_STUB(void, cmdb_set_viewport, (CommandBuffer* cmd, int32_t x, int32_t y, uint32_t width, uint32_t height))
QOR_VK_STUB(void, cmdb_resolve_render_texture,
       (CommandBuffer* cmd, RenderTexture* source, RenderTexture* destination, EResolveMode mode))
QOR_VK_STUB(void, cmdb_set_compute_shader_constants, (CommandBuffer* cmd, ComputeShader* shader, const void* data))
QOR_VK_STUB(void, cmdb_set_compute_shader_cbuffer,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, ConstantBuffer* cbuffer))
QOR_VK_STUB(void, cmdb_set_compute_shader_buffer,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, GraphicsBuffer* buffer))
QOR_VK_STUB(void, cmdb_set_compute_shader_texture,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, Texture* texture))
QOR_VK_STUB(void, cmdb_set_compute_shader_texture_mip,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, Texture* texture, uint32_t mip))
QOR_VK_STUB(void, cmdb_set_compute_shader_render_texture,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, RenderTexture* texture))
QOR_VK_STUB(void, cmdb_set_compute_shader_sampler,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, Sampler* sampler))
QOR_VK_STUB(void, cmdb_set_compute_shader_bindless_buffers,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, GraphicsBuffer** buffers, uint32_t count))
QOR_VK_STUB(void, cmdb_set_compute_shader_bindless_textures,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, Texture** textures, uint32_t count))
QOR_VK_STUB(void, cmdb_set_compute_shader_bindless_samplers,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, Sampler** samplers, uint32_t count))
QOR_VK_STUB(void, cmdb_set_compute_shader_rtas,
       (CommandBuffer* cmd, ComputeShader* shader, const char* binding, TLAS* tlas))
QOR_VK_STUB(void, cmdb_dispatch,
       (CommandBuffer* cmd, ComputeShader* shader, uint32_t x, uint32_t y, uint32_t z, bool advance))
QOR_VK_STUB(void, cmdb_dispatch_indirect,
       (CommandBuffer* cmd, ComputeShader* shader, GraphicsBuffer* arguments, uint64_t offset, bool advance))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_constants, (CommandBuffer* cmd, GraphicsPipeline* pipeline, const void* data))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_cbuffer,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, ConstantBuffer* cbuffer))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_buffer,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, GraphicsBuffer* buffer))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_texture,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, Texture* texture))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_texture_mip,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, Texture* texture, uint32_t mip))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_render_texture,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, RenderTexture* texture))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_sampler,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, Sampler* sampler))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_bindless_buffers,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, GraphicsBuffer** buffers, uint32_t count))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_bindless_textures,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, Texture** textures, uint32_t count))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_bindless_samplers,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, Sampler** samplers, uint32_t count))
QOR_VK_STUB(void, cmdb_set_graphics_pipeline_rtas,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, const char* binding, TLAS* tlas))
QOR_VK_STUB(void, cmdb_draw,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, uint32_t primitiveCount, uint32_t instanceCount,
        EDrawTopology topology, bool wireframe))
QOR_VK_STUB(void, cmdb_draw_indirect,
       (CommandBuffer* cmd, GraphicsPipeline* pipeline, GraphicsBuffer* arguments, uint64_t offset,
        EDrawTopology topology, bool wireframe))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_constants, (CommandBuffer* cmd, RTPipeline* pipeline, const void* data))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_cbuffer,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, ConstantBuffer* cbuffer))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_buffer,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, GraphicsBuffer* buffer))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_texture,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, Texture* texture))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_texture_mip,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, Texture* texture, uint32_t mip))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_render_texture,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, RenderTexture* texture))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_sampler,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, Sampler* sampler))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_bindless_buffers,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, GraphicsBuffer** buffers, uint32_t count))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_bindless_textures,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, Texture** textures, uint32_t count))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_bindless_samplers,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, Sampler** samplers, uint32_t count))
QOR_VK_STUB(void, cmdb_set_rt_pipeline_rtas,
       (CommandBuffer* cmd, RTPipeline* pipeline, const char* binding, TLAS* tlas))
QOR_VK_STUB(void, cmdb_trace_rays,
       (CommandBuffer* cmd, RTPipeline* pipeline, uint32_t width, uint32_t height, uint32_t depth))
QOR_VK_STUB(void, cmdb_build_blas, (CommandBuffer* cmd, BLAS* blas))
QOR_VK_STUB(void, cmdb_build_blases, (CommandBuffer* cmd, BLAS** blases, uint32_t count))
QOR_VK_STUB(void, cmdb_build_tlas, (CommandBuffer* cmd, TLAS* tlas))
QOR_VK_STUB(void, cmdb_build_tlases, (CommandBuffer* cmd, TLAS** tlases, uint32_t count))
QOR_VK_STUB(void, cmdb_prepare_present, (CommandBuffer* cmd, RenderTexture* image, SwapChain* swapChain))
QOR_VK_STUB(void, cmdb_begin_time_query, (CommandBuffer* cmd, TimeQuery* query))
QOR_VK_STUB(void, cmdb_end_time_query, (CommandBuffer* cmd, TimeQuery* query))
QOR_VK_STUB(void, cmdb_begin_marker, (CommandBuffer* cmd, const char* name, float4 color))
QOR_VK_STUB(void, cmdb_end_marker, (CommandBuffer* cmd))
QOR_VK_STUB(void, cmdb_encode_video_frame,
       (CommandBuffer* cmd, VideoEncoder* encoder, Texture* source, GraphicsBuffer* bitstream))
QOR_VK_STUB(ComputeShader*, create_compute_shader, (GraphicsDevice* device, const ShaderEntry* shader))
QOR_VK_STUB(void, destroy_compute_shader, (ComputeShader* shader))
QOR_VK_STUB(GraphicsPipeline*, create_graphics_pipeline,
       (GraphicsDevice* device, const GraphicsPipelineDesc* desc, const ShaderEntry* vertexShader,
        const ShaderEntry* fragmentShader))
QOR_VK_STUB(void, destroy_graphics_pipeline, (GraphicsPipeline* pipeline))
QOR_VK_STUB(RTPipeline*, create_rt_pipeline,
       (GraphicsDevice* device, const ShaderEntry* rayGenShader, const ShaderEntry* missShader,
        const ShaderEntry* hitShader))
QOR_VK_STUB(void, destroy_rt_pipeline, (RTPipeline* pipeline))
QOR_VK_STUB(BLAS*, create_blas,
       (GraphicsDevice* device, GraphicsBuffer* vertexBuffer, uint32_t maxVertexIndex, uint32_t firstVertex,
        GraphicsBuffer* indexBuffer, uint32_t triangleCount, uint32_t primitiveOffset, uint32_t vertexStride))
QOR_VK_STUB(void, destroy_blas, (BLAS* blas))
QOR_VK_STUB(TLAS*, create_tlas, (GraphicsDevice* device, uint32_t instanceCount))
QOR_VK_STUB(void, destroy_tlas, (TLAS* tlas))
QOR_VK_STUB(void, set_tlas_instance_blas, (TLAS* tlas, uint32_t index, BLAS* blas))
QOR_VK_STUB(void, set_tlas_instance, (TLAS* tlas, uint32_t index, const float4x4* transform))
QOR_VK_STUB(void, upload_tlas_instances, (TLAS* tlas))
QOR_VK_STUB(GraphicsBuffer*, get_tlas_instance_buffer, (TLAS* tlas))
QOR_VK_STUB(TimeQuery*, create_time_query, (GraphicsDevice* device))
QOR_VK_STUB(void, destroy_time_query, (TimeQuery* query))
QOR_VK_STUB(void, get_time_query_result,
       (TimeQuery* query, uint64_t* beginTicks, uint64_t* endTicks, uint64_t* elapsedMicroseconds))
QOR_VK_STUB(ImGuiInstance*, imgui_create, (GraphicsDevice* device, Window* window, ETextureFormat format))
QOR_VK_STUB(void, imgui_destroy, (ImGuiInstance* imgui))
QOR_VK_STUB(void, imgui_new_frame, (ImGuiInstance* imgui))
QOR_VK_STUB(void, imgui_end_frame, (ImGuiInstance* imgui))
QOR_VK_STUB(void, imgui_render, (CommandBuffer* cmd, ImGuiInstance* imgui, RenderTexture* target))
QOR_VK_STUB(void, imgui_release_framebuffers, (ImGuiInstance* imgui))
QOR_VK_STUB(void, imgui_set_window, (ImGuiInstance* imgui, Window* window))
QOR_VK_STUB(VideoEncoder*, create_video_encoder,
       (GraphicsDevice* device, uint32_t width, uint32_t height, uint32_t bitrate, uint32_t frameRate,
        uint32_t gopSize))
QOR_VK_STUB(void, destroy_video_encoder, (VideoEncoder* encoder))
QOR_VK_STUB(uint32_t, get_video_encode_size, (VideoEncoder* encoder))
QOR_VK_STUB(const void*, get_video_encoder_header, (VideoEncoder* encoder, uint32_t* size))
QOR_VK_STUB(void, set_video_encoder_bitrate, (VideoEncoder* encoder, uint32_t bitrate))
QOR_VK_STUB(void, set_video_encoder_frame_rate, (VideoEncoder* encoder, uint32_t frameRate))
QOR_VK_STUB(void, force_next_frame_as_idr, (VideoEncoder* encoder))
QOR_VK_STUB(bool, next_frame_is_idr, (VideoEncoder* encoder))

#undef QOR_VK_STUB

}  // namespace qor::vk_backend
