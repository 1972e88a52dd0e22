// GraphicsPipelineDesc: the fixed-function state of a graphics pipeline (colour formats, depth, stencil,
// blending, culling, topology), given to create_graphics_pipeline and copied into the pipeline. A plain record
// with the engine's defaults; the backend refuses a colourTargetCount above kMaxColorTargets.
#pragma once

#include <cstdint>

#include "gfx/graphics_types.h"

namespace qor {

// Colour attachments a graphics pipeline may have.
inline constexpr uint32_t kMaxColorTargets = 8;

// Values of GraphicsPipelineDesc::cullMode (the backend culls nothing for any value but kCullModeBack).
inline constexpr uint32_t kCullModeNone = 0;
inline constexpr uint32_t kCullModeBack = 2;
// Values of GraphicsPipelineDesc::topology (the backend draws a line list for any value but
// kTopologyTriangleList).
inline constexpr uint32_t kTopologyLineList = 1;
inline constexpr uint32_t kTopologyTriangleList = 2;

// Colour and depth-stencil state of a graphics pipeline (the caller's description, copied at creation).
struct GraphicsPipelineDesc {
  uint32_t colorTargetCount = 1;
  ETextureFormat colorFormats[kMaxColorTargets] = {ETextureFormat::RGBA16_Float};
  ETextureFormat depthFormat = ETextureFormat::D32_Float_S8_UInt;
  bool depthTest = false;
  EDepthTest depthCompare = EDepthTest::Always;
  bool depthWrite = true;
  bool stencilTest = false;
  EStencilTest stencilCompare = EStencilTest::Always;
  uint8_t stencilCompareMask = 255;
  EStencilOp stencilPassOp = EStencilOp::Keep;
  uint8_t stencilWriteMask = 255;
  uint8_t stencilReference = 0;
  bool blendEnable = false;
  EBlendFactor srcColorFactor = EBlendFactor::One;
  EBlendFactor dstColorFactor = EBlendFactor::Zero;
  EBlendOp colorBlendOp = EBlendOp::Add;
  EBlendFactor srcAlphaFactor = EBlendFactor::One;
  EBlendFactor dstAlphaFactor = EBlendFactor::Zero;
  EBlendOp alphaBlendOp = EBlendOp::Add;
  uint32_t cullMode = kCullModeBack;          // back faces culled
  uint32_t topology = kTopologyTriangleList;  // a triangle list
};

static_assert(uint32_t(ETextureFormat::RGBA16_Float) == 29 && uint32_t(ETextureFormat::D32_Float_S8_UInt) == 50,
              "the description's default formats");

}  // namespace qor
