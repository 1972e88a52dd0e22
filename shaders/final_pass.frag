// The final pass: turns the frame's linear colour into the output image. Per pixel, in this order:
//   lens distortion   the source position is scaled by the camera's distortion table (256 entries over the
//                     squared radius, the frame corner at 1), read with linear interpolation between entries;
//   chromatic aberr.  red and blue are read at their source positions scaled by (1 + lateral scale);
//   vignette          g = clamp(strength r^2 (1 + k1 r^2 + k2 r^4), 0, 1), colour *= max(1 - g tint, 0), with r
//                     the radius of the output pixel (frame corner at 1);
//   exposure          colour *= the global exposure scale;
//   tone mapping      the camera's operator: off, Reinhard, neutral, fitted ACES, or the 3D look-up table;
//   encoding          the sRGB curve when the output format stores linear values (pass flag bit 0).
// Table slots are used only below the counts the pass bound (push constants), so a stale slot reads nothing;
// a camera slot past the camera buffer reads no camera settings at all.
#version 460
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require

layout(push_constant) uniform Constants {
  vec2 invSize;         // reciprocals of the input texture's size
  uint flags;           // bit 0: encode sRGB in the shader
  uint textures2DCount; // bound elements of the bindless lists
  uint textures3DCount;
  uint samplerCount;
} pc;

layout(set = 0, binding = 0) uniform Block_GlobalCB {
  uint cameraSlot;
  uint lightCount;
  uint entityCount;
  uint instanceCount;
  uint globalFlags;
  uint debugView;
  int envMapIndex;
  float exposureScale;
  float width;
  float height;
  float invWidth;
  float invHeight;
} globals;
// Camera records, 96 words each; the words this pass reads are named below.
layout(set = 0, binding = 1) readonly buffer _CameraBuffer { uint words[]; } cameras;
layout(set = 0, binding = 2) uniform texture2D _ColorTexture;
layout(set = 0, binding = 3) uniform sampler _LinearSampler;
layout(set = 1, binding = 0) uniform texture2D _BindlessTextures2D[];
layout(set = 1, binding = 1) uniform texture3D _BindlessTextures3D[];
layout(set = 1, binding = 2) uniform sampler _BindlessSamplers[];

layout(location = 0) in vec2 inUv;
layout(location = 0) out vec4 outColor;

const uint kCameraWords = 96u;
const uint kResolution = 67u;         // width | height << 16
const uint kModes = 80u;              // bits 0-2 tone mapper
const uint kLutSlot = 81u;
const uint kSamplerSlot = 82u;
const uint kChromaticAberration = 83u;  // half red scale | half blue scale << 16
const uint kSensorVignette = 84u;       // half sensor height | half vignette strength << 16
const uint kTintRG = 85u;
const uint kTintBVignetteK1 = 86u;
const uint kDistortionLutSlot = 87u;
const uint kVignetteK2 = 88u;
const uint kDistortionEntries = 256u;

const uint kToneOff = 0u;
const uint kToneReinhard = 1u;
const uint kToneNeutral = 2u;
const uint kToneAces = 3u;
const uint kToneLut = 4u;

uint gCameraBase = 0u;
bool gHasCamera = false;

uint camera_word(uint word) { return gHasCamera ? cameras.words[gCameraBase + word] : 0u; }
// A table or sampler slot of the camera; none without a camera.
uint camera_slot(uint word) { return gHasCamera ? cameras.words[gCameraBase + word] : 0xFFFFFFFFu; }

vec3 reinhard(vec3 c) { return c / (1.0 + c); }

// The neutral operator: near-linear below 0.76, a smooth shoulder to 1 above it with mild desaturation.
vec3 neutral(vec3 c) {
  const float startCompression = 0.8 - 0.04;
  const float desaturation = 0.15;
  const float x = min(c.r, min(c.g, c.b));
  const float offset = x < 0.08 ? x - 6.25 * x * x : 0.04;
  c -= offset;
  const float peak = max(c.r, max(c.g, c.b));
  if (peak < startCompression) return c;
  const float d = 1.0 - startCompression;
  const float newPeak = 1.0 - d * d / (peak + d - startCompression);
  c *= newPeak / peak;
  const float g = 1.0 - 1.0 / (desaturation * (peak - newPeak) + 1.0);
  return mix(c, vec3(newPeak), g);
}

// Fitted ACES: sRGB primaries into the ACES working space, the fitted RRT and ODT curve, and back.
vec3 aces(vec3 c) {
  const mat3 toAces = transpose(mat3(0.59719, 0.35458, 0.04823, 0.07600, 0.90834, 0.01566, 0.02840, 0.13383, 0.83777));
  const mat3 fromAces =
      transpose(mat3(1.60475, -0.53108, -0.07367, -0.10208, 1.10813, -0.00605, -0.00327, -0.07276, 1.07602));
  c = toAces * c;
  c = (c * (c + 0.0245786) - 0.000090537) / (c * (0.983729 * c + 0.4329510) + 0.238081);
  return clamp(fromAces * c, 0.0, 1.0);
}

// The 3D table: the colour clamped to 0..1 addresses texel centres, filtered by the camera's sampler.
vec3 lut(vec3 c) {
  const uint slot = camera_slot(kLutSlot);
  if (slot >= pc.textures3DCount) return clamp(c, 0.0, 1.0);
  const vec3 size = vec3(textureSize(_BindlessTextures3D[nonuniformEXT(slot)], 0));
  const vec3 coord = (clamp(c, 0.0, 1.0) * (size - 1.0) + 0.5) / size;
  const uint samplerSlot = camera_slot(kSamplerSlot);
  if (samplerSlot < pc.samplerCount)
    return texture(sampler3D(_BindlessTextures3D[nonuniformEXT(slot)], _BindlessSamplers[nonuniformEXT(samplerSlot)]),
                   coord).rgb;
  return texture(sampler3D(_BindlessTextures3D[nonuniformEXT(slot)], _LinearSampler), coord).rgb;
}

vec3 tone_map(vec3 c, uint mapper) {
  c = max(c, vec3(0.0));
  if (mapper == kToneReinhard) return reinhard(c);
  if (mapper == kToneNeutral) return neutral(c);
  if (mapper == kToneAces) return aces(c);
  if (mapper == kToneLut) return lut(c);
  return c;
}

vec3 srgb_encode(vec3 c) {
  c = clamp(c, 0.0, 1.0);
  return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, greaterThan(c, vec3(0.0031308)));
}

// Scale of the source radius from the distortion table at the squared radius t (0 centre, 1 corner).
float distortion_scale(uint slot, float t) {
  const float f = clamp(t, 0.0, 1.0) * float(kDistortionEntries - 1u);
  const int i0 = int(floor(f));
  const int i1 = min(i0 + 1, int(kDistortionEntries - 1u));
  const float a = texelFetch(_BindlessTextures2D[nonuniformEXT(slot)], ivec2(i0, 0), 0).r;
  const float b = texelFetch(_BindlessTextures2D[nonuniformEXT(slot)], ivec2(i1, 0), 0).r;
  return mix(a, b, f - float(i0));
}

void main() {
  const uint cameraCount = uint(cameras.words.length()) / kCameraWords;
  // A camera slot past the buffer's records reads no camera: the plain frame of the whole texture.
  gHasCamera = globals.cameraSlot < cameraCount;
  gCameraBase = gHasCamera ? globals.cameraSlot * kCameraWords : 0u;

  // The frame: the camera's resolution, which may be smaller than the input texture.
  const uint resolution = camera_word(kResolution);
  vec2 frameSize = vec2(float(resolution & 0xFFFFu), float(resolution >> 16));
  if (frameSize.x < 1.0 || frameSize.y < 1.0) frameSize = 1.0 / pc.invSize;
  const float aspect = frameSize.x / frameSize.y;
  const float cornerSquared = aspect * aspect + 1.0;

  const vec2 ndc = inUv * 2.0 - 1.0;
  const float rSquared = (ndc.x * ndc.x * aspect * aspect + ndc.y * ndc.y) / cornerSquared;

  vec2 source = ndc;
  const uint distortionSlot = camera_slot(kDistortionLutSlot);
  if (distortionSlot < pc.textures2DCount) source *= distortion_scale(distortionSlot, rSquared);

  const vec2 aberration = unpackHalf2x16(camera_word(kChromaticAberration));
  // Source position (frame 0..1) to texture coordinates, kept inside the frame's texels.
  const vec2 toTexture = frameSize * pc.invSize;
  const vec2 lo = 0.5 * pc.invSize;
  const vec2 hi = toTexture - 0.5 * pc.invSize;
  const vec2 uvR = clamp((source * (1.0 + aberration.x) * 0.5 + 0.5) * toTexture, lo, hi);
  const vec2 uvG = clamp((source * 0.5 + 0.5) * toTexture, lo, hi);
  const vec2 uvB = clamp((source * (1.0 + aberration.y) * 0.5 + 0.5) * toTexture, lo, hi);
  // Without aberration uvR and uvB equal uvG bit for bit (the scale is exactly 1): one sample gives all three
  // channels. The aberration is the camera's, the same for every pixel of the draw, so the branch never splits
  // a group of pixels.
  vec3 color;
  if (aberration == vec2(0.0)) {
    color = texture(sampler2D(_ColorTexture, _LinearSampler), uvG).rgb;
  } else {
    color.r = texture(sampler2D(_ColorTexture, _LinearSampler), uvR).r;
    color.g = texture(sampler2D(_ColorTexture, _LinearSampler), uvG).g;
    color.b = texture(sampler2D(_ColorTexture, _LinearSampler), uvB).b;
  }

  const float strength = unpackHalf2x16(camera_word(kSensorVignette)).y;
  if (strength != 0.0) {
    const vec2 tintRG = unpackHalf2x16(camera_word(kTintRG));
    const vec2 tintBK1 = unpackHalf2x16(camera_word(kTintBVignetteK1));
    const float k2 = unpackHalf2x16(camera_word(kVignetteK2)).x;
    const float g = clamp(strength * rSquared * (1.0 + tintBK1.y * rSquared + k2 * rSquared * rSquared), 0.0, 1.0);
    color *= max(vec3(1.0) - g * vec3(tintRG, tintBK1.x), vec3(0.0));
  }

  color *= globals.exposureScale;
  color = tone_map(color, camera_word(kModes) & 7u);
  if ((pc.flags & 1u) != 0u) color = srgb_encode(color);
  outColor = vec4(color, 1.0);
}
