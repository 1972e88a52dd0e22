// The graphics API's operations, one line per table slot in slot order (slot 0 first):
//   GFX_OP(return type, name, ((type, name), (type, name), ...))
// Each parameter is written once, as a (type, name) pair; GFX_PARAMS and GFX_ARGS (graphics_op_params.h) expand
// a list into the parameter list and the forwarding argument list. The slot count is counted from this list
// (kGraphicsSlotCount, graphics_api.h) and checked there at compile time.
// GFX_OP_PENDING marks an operation whose backend implementation has not landed yet: the backend gets a
// generated stub that logs an ERROR and answers null, false or zero. Includers that do not care define only
// GFX_OP; pending lines then expand like any other.
// Expanded into the GraphicsAPI table and the public forwarding functions (graphics_api.h) and into the
// prototypes of the Vulkan backend (vk_backend.h), so a slot without an implementation fails to link.
#include "gfx/graphics_op_params.h"
#ifndef GFX_OP_PENDING
#define GFX_OP_PENDING(ret, name, params) GFX_OP(ret, name, params)
#define QOR_GFX_OP_PENDING_DEFAULTED
#endif
GFX_OP(void, enable_debug_layer, ())
GFX_OP(GraphicsDevice*, create_device, ((EDeviceSelection, mode), (uint32_t, value)))
GFX_OP(void, destroy_device, ((GraphicsDevice*, device)))
// Runs every queued pipeline build to its end and stops the device's builder threads; builds asked for later run
// on the asking thread. For a process that exits with the device still alive.
GFX_OP(void, finish_pipeline_builds, ((GraphicsDevice*, device)))
GFX_OP(EGpuVendor, get_device_vendor, ((GraphicsDevice*, device)))
GFX_OP(const char*, get_device_name, ((GraphicsDevice*, device)))
GFX_OP(void*, get_native_device, ((GraphicsDevice*, device)))
GFX_OP(uint32_t, get_queue_count, ((GraphicsDevice*, device), (EQueueType, type)))
GFX_OP(bool, has_device_features, ((GraphicsDevice*, device), (uint32_t, features)))
GFX_OP(uint64_t, get_device_memory_usage, ((GraphicsDevice*, device)))
GFX_OP(uint64_t, get_buffer_memory_usage, ((GraphicsDevice*, device)))
GFX_OP(uint64_t, get_texture_memory_usage, ((GraphicsDevice*, device)))
GFX_OP(Window*, create_window,
       ((GraphicsDevice*, device), (uint32_t, width), (uint32_t, height), (const char*, title)))
GFX_OP(void, destroy_window, ((Window*, window)))
GFX_OP(void, poll_window_events, ((Window*, window)))
GFX_OP(void, set_cursor_visible, ((Window*, window), (bool, visible)))
GFX_OP(void, set_cursor_position, ((Window*, window), (int2, position)))
GFX_OP(int2, get_cursor_position, ((Window*, window)))
GFX_OP(int2, get_window_center, ((Window*, window)))
GFX_OP(int2, get_window_size, ((Window*, window)))
GFX_OP(bool, is_window_minimized, ((Window*, window)))
GFX_OP(CommandQueue*, request_command_queue, ((GraphicsDevice*, device), (EQueueType, type), (uint32_t, index)))
GFX_OP(void, submit_command_buffer, ((CommandQueue*, queue), (CommandBuffer*, cmd)))
GFX_OP(void, wait_command_queue, ((CommandQueue*, queue)))
GFX_OP(SwapChain*, create_swap_chain,
       ((GraphicsDevice*, device), (Window*, window), (CommandQueue*, presentQueue), (ETextureFormat, format)))
GFX_OP(void, destroy_swap_chain, ((SwapChain*, swapChain)))
GFX_OP(RenderTexture*, acquire_swap_chain_render_target, ((SwapChain*, swapChain)))
GFX_OP(CommandBuffer*, create_command_buffer, ((GraphicsDevice*, device), (EQueueType, type)))
GFX_OP(void, destroy_command_buffer, ((CommandBuffer*, cmd)))
GFX_OP(void, begin_command_buffer, ((CommandBuffer*, cmd)))
GFX_OP(void, end_command_buffer, ((CommandBuffer*, cmd)))
GFX_OP(void, cmdb_clear_render_texture, ((CommandBuffer*, cmd), (RenderTexture*, target), (const float4*, color)))
GFX_OP(void, cmdb_clear_depth, ((CommandBuffer*, cmd), (RenderTexture*, target), (float, depth)))
GFX_OP(void, cmdb_clear_depth_stencil,
       ((CommandBuffer*, cmd), (RenderTexture*, target), (float, depth), (uint8_t, stencil)))
GFX_OP(void, cmdb_set_render_target, ((CommandBuffer*, cmd), (RenderTexture*, rt0)))
GFX_OP(void, cmdb_set_render_targets_2, ((CommandBuffer*, cmd), (RenderTexture*, rt0), (RenderTexture*, rt1)))
GFX_OP(void, cmdb_set_render_targets_3,
       ((CommandBuffer*, cmd), (RenderTexture*, rt0), (RenderTexture*, rt1), (RenderTexture*, rt2)))
GFX_OP(void, cmdb_set_render_targets_4,
       ((CommandBuffer*, cmd), (RenderTexture*, rt0), (RenderTexture*, rt1), (RenderTexture*, rt2),
        (RenderTexture*, rt3)))
GFX_OP(void, cmdb_set_viewport,
       ((CommandBuffer*, cmd), (int32_t, x), (int32_t, y), (uint32_t, width), (uint32_t, height)))
GFX_OP(void, cmdb_upload_constant_buffer, ((CommandBuffer*, cmd), (ConstantBuffer*, cbuffer)))
GFX_OP(void, cmdb_copy_buffer,
       ((CommandBuffer*, cmd), (GraphicsBuffer*, source), (uint64_t, sourceOffset), (GraphicsBuffer*, destination),
        (uint64_t, destinationOffset), (uint64_t, size)))
GFX_OP(void, cmdb_copy_texture_to_buffer,
       ((CommandBuffer*, cmd), (Texture*, texture), (uint32_t, layer), (uint32_t, mip), (GraphicsBuffer*, buffer),
        (uint64_t, offset)))
GFX_OP(void, cmdb_copy_buffer_to_texture,
       ((CommandBuffer*, cmd), (GraphicsBuffer*, buffer), (uint64_t, offset), (Texture*, texture), (uint32_t, layer),
        (uint32_t, mip)))
GFX_OP(void, cmdb_upload_texture_mips,
       ((CommandBuffer*, cmd), (GraphicsBuffer*, buffer), (uint64_t, offset), (Texture*, texture), (uint32_t, mip)))
GFX_OP(void, cmdb_upload_texture,
       ((CommandBuffer*, cmd), (GraphicsBuffer*, buffer), (uint64_t, offset), (Texture*, texture)))
GFX_OP(void, cmdb_copy_texture, ((CommandBuffer*, cmd), (Texture*, source), (Texture*, destination)))
GFX_OP(void, cmdb_copy_texture_mip,
       ((CommandBuffer*, cmd), (Texture*, source), (uint32_t, sourceMip), (Texture*, destination),
        (uint32_t, destinationMip)))
GFX_OP(void, cmdb_copy_render_texture_to_buffer,
       ((CommandBuffer*, cmd), (RenderTexture*, source), (uint32_t, layer), (GraphicsBuffer*, buffer),
        (uint64_t, offset)))
GFX_OP(void, cmdb_copy_render_texture_region_to_buffer,
       ((CommandBuffer*, cmd), (RenderTexture*, source), (uint32_t, layer), (const int2*, regionOffset),
        (const int2*, regionExtent), (GraphicsBuffer*, buffer), (uint64_t, offset), (uint32_t, rowLength)))
GFX_OP(void, cmdb_resolve_render_texture,
       ((CommandBuffer*, cmd), (RenderTexture*, source), (RenderTexture*, destination), (EResolveMode, mode)))
GFX_OP(void, cmdb_set_compute_shader_constants,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const void*, data)))
GFX_OP(void, cmdb_set_compute_shader_cbuffer,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (ConstantBuffer*, cbuffer)))
GFX_OP(void, cmdb_set_compute_shader_buffer,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (GraphicsBuffer*, buffer)))
GFX_OP(void, cmdb_set_compute_shader_texture,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (Texture*, texture)))
GFX_OP(void, cmdb_set_compute_shader_texture_mip,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (Texture*, texture),
        (uint32_t, mip)))
GFX_OP(void, cmdb_set_compute_shader_render_texture,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (RenderTexture*, texture)))
GFX_OP(void, cmdb_set_compute_shader_sampler,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (Sampler*, sampler)))
GFX_OP(void, cmdb_set_compute_shader_bindless_buffers,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (GraphicsBuffer**, buffers),
        (uint32_t, count)))
GFX_OP(void, cmdb_set_compute_shader_bindless_textures,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (Texture**, textures),
        (uint32_t, count)))
GFX_OP(void, cmdb_set_compute_shader_bindless_samplers,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (Sampler**, samplers),
        (uint32_t, count)))
GFX_OP(void, cmdb_set_compute_shader_rtas,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (const char*, binding), (TLAS*, tlas)))
GFX_OP(void, cmdb_dispatch,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (uint32_t, x), (uint32_t, y), (uint32_t, z),
        (bool, advance)))
GFX_OP(void, cmdb_dispatch_indirect,
       ((CommandBuffer*, cmd), (ComputeShader*, shader), (GraphicsBuffer*, arguments), (uint64_t, offset),
        (bool, advance)))
GFX_OP(void, cmdb_set_graphics_pipeline_constants,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const void*, data)))
GFX_OP(void, cmdb_set_graphics_pipeline_cbuffer,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (ConstantBuffer*, cbuffer)))
GFX_OP(void, cmdb_set_graphics_pipeline_buffer,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (GraphicsBuffer*, buffer)))
GFX_OP(void, cmdb_set_graphics_pipeline_texture,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (Texture*, texture)))
GFX_OP(void, cmdb_set_graphics_pipeline_texture_mip,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (Texture*, texture),
        (uint32_t, mip)))
GFX_OP(void, cmdb_set_graphics_pipeline_render_texture,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (RenderTexture*, texture)))
GFX_OP(void, cmdb_set_graphics_pipeline_sampler,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (Sampler*, sampler)))
GFX_OP(void, cmdb_set_graphics_pipeline_bindless_buffers,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (GraphicsBuffer**, buffers),
        (uint32_t, count)))
GFX_OP(void, cmdb_set_graphics_pipeline_bindless_textures,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (Texture**, textures),
        (uint32_t, count)))
GFX_OP(void, cmdb_set_graphics_pipeline_bindless_samplers,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (Sampler**, samplers),
        (uint32_t, count)))
GFX_OP(void, cmdb_set_graphics_pipeline_rtas,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (const char*, binding), (TLAS*, tlas)))
GFX_OP(void, cmdb_draw,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (uint32_t, primitiveCount), (uint32_t, instanceCount),
        (EDrawTopology, topology), (bool, wireframe)))
GFX_OP(void, cmdb_draw_indirect,
       ((CommandBuffer*, cmd), (GraphicsPipeline*, pipeline), (GraphicsBuffer*, arguments), (uint64_t, offset),
        (EDrawTopology, topology), (bool, wireframe)))
GFX_OP(void, cmdb_set_rt_pipeline_constants,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const void*, data)))
GFX_OP(void, cmdb_set_rt_pipeline_cbuffer,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (ConstantBuffer*, cbuffer)))
GFX_OP(void, cmdb_set_rt_pipeline_buffer,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (GraphicsBuffer*, buffer)))
GFX_OP(void, cmdb_set_rt_pipeline_texture,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (Texture*, texture)))
GFX_OP(void, cmdb_set_rt_pipeline_texture_mip,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (Texture*, texture), (uint32_t, mip)))
GFX_OP(void, cmdb_set_rt_pipeline_render_texture,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (RenderTexture*, texture)))
GFX_OP(void, cmdb_set_rt_pipeline_sampler,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (Sampler*, sampler)))
GFX_OP(void, cmdb_set_rt_pipeline_bindless_buffers,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (GraphicsBuffer**, buffers),
        (uint32_t, count)))
GFX_OP(void, cmdb_set_rt_pipeline_bindless_textures,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (Texture**, textures),
        (uint32_t, count)))
GFX_OP(void, cmdb_set_rt_pipeline_bindless_samplers,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (Sampler**, samplers),
        (uint32_t, count)))
GFX_OP(void, cmdb_set_rt_pipeline_rtas,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (const char*, binding), (TLAS*, tlas)))
GFX_OP(void, cmdb_trace_rays,
       ((CommandBuffer*, cmd), (RTPipeline*, pipeline), (uint32_t, width), (uint32_t, height), (uint32_t, depth)))
GFX_OP(void, cmdb_build_blas, ((CommandBuffer*, cmd), (BLAS*, blas)))
GFX_OP(void, cmdb_build_blases, ((CommandBuffer*, cmd), (BLAS**, blases), (uint32_t, count)))
GFX_OP(void, cmdb_build_tlas, ((CommandBuffer*, cmd), (TLAS*, tlas)))
GFX_OP(void, cmdb_build_tlases, ((CommandBuffer*, cmd), (TLAS**, tlases), (uint32_t, count)))
GFX_OP(void, cmdb_buffer_barrier, ((CommandBuffer*, cmd), (GraphicsBuffer*, buffer)))
GFX_OP(void, cmdb_texture_barrier, ((CommandBuffer*, cmd), (Texture*, texture)))
GFX_OP(void, cmdb_prepare_present, ((CommandBuffer*, cmd), (RenderTexture*, image), (SwapChain*, swapChain)))
GFX_OP(void, cmdb_render_texture_barrier, ((CommandBuffer*, cmd), (RenderTexture*, texture)))
GFX_OP(void, cmdb_begin_time_query, ((CommandBuffer*, cmd), (TimeQuery*, query)))
GFX_OP(void, cmdb_end_time_query, ((CommandBuffer*, cmd), (TimeQuery*, query)))
GFX_OP(void, cmdb_begin_marker, ((CommandBuffer*, cmd), (const char*, name), (float4, color)))
GFX_OP(void, cmdb_end_marker, ((CommandBuffer*, cmd)))
GFX_OP(void, cmdb_encode_video_frame,
       ((CommandBuffer*, cmd), (VideoEncoder*, encoder), (Texture*, source), (GraphicsBuffer*, bitstream)))
GFX_OP(ComputeShader*, create_compute_shader, ((GraphicsDevice*, device), (const ShaderEntry*, shader)))
GFX_OP(void, destroy_compute_shader, ((ComputeShader*, shader)))
GFX_OP(GraphicsPipeline*, create_graphics_pipeline,
       ((GraphicsDevice*, device), (const GraphicsPipelineDesc*, desc), (const ShaderEntry*, vertexShader),
        (const ShaderEntry*, fragmentShader)))
GFX_OP(void, destroy_graphics_pipeline, ((GraphicsPipeline*, pipeline)))
GFX_OP(RTPipeline*, create_rt_pipeline,
       ((GraphicsDevice*, device), (const ShaderEntry*, rayGenShader), (const ShaderEntry*, missShader),
        (const ShaderEntry*, hitShader)))
GFX_OP(void, destroy_rt_pipeline, ((RTPipeline*, pipeline)))
GFX_OP(GraphicsBuffer*, create_buffer,
       ((GraphicsDevice*, device), (uint64_t, size), (uint32_t, stride), (EBufferType, type), (uint32_t, flags),
        (const char*, name)))
GFX_OP(void, destroy_buffer, ((GraphicsBuffer*, buffer)))
GFX_OP(void, set_buffer_data,
       ((GraphicsBuffer*, buffer), (const void*, source), (uint64_t, size), (uint64_t, offset)))
GFX_OP(void*, map_buffer, ((GraphicsBuffer*, buffer)))
GFX_OP(void, unmap_buffer, ((GraphicsBuffer*, buffer)))
GFX_OP(NativeMemoryHandle, get_buffer_win32_handle, ((GraphicsBuffer*, buffer)))
GFX_OP(ConstantBuffer*, create_constant_buffer,
       ((GraphicsDevice*, device), (uint32_t, size), (EConstantBufferType, type)))
GFX_OP(void, destroy_constant_buffer, ((ConstantBuffer*, cbuffer)))
GFX_OP(void, set_constant_buffer_data, ((ConstantBuffer*, cbuffer), (const void*, data), (uint32_t, size)))
GFX_OP(Sampler*, create_sampler, ((GraphicsDevice*, device), (const SamplerDesc*, desc)))
GFX_OP(void, destroy_sampler, ((Sampler*, sampler)))
GFX_OP(Texture*, create_texture,
       ((GraphicsDevice*, device), (ETextureDimension, dimension), (uint32_t, width), (uint32_t, height),
        (uint32_t, depth), (uint32_t, mips), (uint8_t, usage), (ETextureFormat, format), (const float4*, clearValue),
        (const char*, name)))
GFX_OP(void, destroy_texture, ((Texture*, texture)))
GFX_OP(void, get_texture_info, ((Texture*, texture), (uint32_t*, width), (uint32_t*, height), (uint32_t*, depth)))
GFX_OP(RenderTexture*, create_render_texture,
       ((GraphicsDevice*, device), (ETextureDimension, dimension), (uint32_t, width), (uint32_t, height),
        (uint32_t, depth), (uint32_t, mips), (ESampleCount, samples), (uint8_t, usage), (ETextureFormat, format),
        (const float4*, clearValue), (const char*, name)))
GFX_OP(void, destroy_render_texture, ((RenderTexture*, texture)))
GFX_OP(void, get_render_texture_info,
       ((RenderTexture*, texture), (uint32_t*, width), (uint32_t*, height), (uint32_t*, depth)))
GFX_OP(BLAS*, create_blas,
       ((GraphicsDevice*, device), (GraphicsBuffer*, vertexBuffer), (uint32_t, maxVertexIndex),
        (uint32_t, firstVertex), (GraphicsBuffer*, indexBuffer), (uint32_t, triangleCount),
        (uint32_t, primitiveOffset), (uint32_t, vertexStride)))
GFX_OP(void, destroy_blas, ((BLAS*, blas)))
GFX_OP(TLAS*, create_tlas, ((GraphicsDevice*, device), (uint32_t, instanceCount)))
GFX_OP(void, destroy_tlas, ((TLAS*, tlas)))
GFX_OP(void, set_tlas_instance_blas, ((TLAS*, tlas), (uint32_t, index), (BLAS*, blas)))
GFX_OP(void, set_tlas_instance, ((TLAS*, tlas), (uint32_t, index), (const float4x4*, transform)))
GFX_OP(void, upload_tlas_instances, ((TLAS*, tlas)))
GFX_OP(GraphicsBuffer*, get_tlas_instance_buffer, ((TLAS*, tlas)))
GFX_OP(TimeQuery*, create_time_query, ((GraphicsDevice*, device)))
GFX_OP(void, destroy_time_query, ((TimeQuery*, query)))
GFX_OP(void, get_time_query_result,
       ((TimeQuery*, query), (uint64_t*, beginTicks), (uint64_t*, endTicks), (uint64_t*, elapsedMicroseconds)))
GFX_OP(ImGuiInstance*, imgui_create, ((GraphicsDevice*, device), (Window*, window), (ETextureFormat, format)))
GFX_OP(void, imgui_destroy, ((ImGuiInstance*, imgui)))
GFX_OP(void, imgui_new_frame, ((ImGuiInstance*, imgui)))
GFX_OP(void, imgui_end_frame, ((ImGuiInstance*, imgui)))
GFX_OP(void, imgui_render, ((CommandBuffer*, cmd), (ImGuiInstance*, imgui), (RenderTexture*, target)))
GFX_OP(void, imgui_release_framebuffers, ((ImGuiInstance*, imgui)))
GFX_OP(void, imgui_set_window, ((ImGuiInstance*, imgui), (Window*, window)))
GFX_OP(VideoEncoder*, create_video_encoder,
       ((GraphicsDevice*, device), (uint32_t, width), (uint32_t, height), (uint32_t, bitrate), (uint32_t, frameRate),
        (uint32_t, gopSize)))
GFX_OP(void, destroy_video_encoder, ((VideoEncoder*, encoder)))
GFX_OP(uint32_t, get_video_encode_size, ((VideoEncoder*, encoder)))
GFX_OP(const void*, get_video_encoder_header, ((VideoEncoder*, encoder), (uint32_t*, size)))
GFX_OP(void, set_video_encoder_bitrate, ((VideoEncoder*, encoder), (uint32_t, bitrate)))
GFX_OP(void, set_video_encoder_frame_rate, ((VideoEncoder*, encoder), (uint32_t, frameRate)))
GFX_OP(void, force_next_frame_as_idr, ((VideoEncoder*, encoder)))
GFX_OP(bool, next_frame_is_idr, ((VideoEncoder*, encoder)))
GFX_OP(DeviceLimits, get_device_limits, ((GraphicsDevice*, device)))
GFX_OP(void, cmdb_release_buffer, ((CommandBuffer*, cmd), (GraphicsBuffer*, buffer), (EQueueType, from), (EQueueType, to)))
GFX_OP(void, cmdb_acquire_buffer, ((CommandBuffer*, cmd), (GraphicsBuffer*, buffer), (EQueueType, from), (EQueueType, to)))
GFX_OP(void, cmdb_release_texture, ((CommandBuffer*, cmd), (Texture*, texture), (EQueueType, from), (EQueueType, to)))
GFX_OP(void, cmdb_acquire_texture, ((CommandBuffer*, cmd), (Texture*, texture), (EQueueType, from), (EQueueType, to)))
GFX_OP(void, cmdb_discard_texture, ((CommandBuffer*, cmd), (Texture*, texture)))
#ifdef QOR_GFX_OP_PENDING_DEFAULTED
#undef GFX_OP_PENDING
#undef QOR_GFX_OP_PENDING_DEFAULTED
#endif
