// sRGB frame to NV12 (BT.709, limited range), shared by the two conversion shaders. The including shader
// defines load_rgb(x, y), the gamma-encoded R'G'B' of a pixel in [0, 1], load_four(x, y, p0, p1, p2, p3), the
// same for the four pixels from (x, y) on (x a multiple of 4), and the push constants `pc` (width, height; both even).
// The output is written in whole 32-bit words, each word by one invocation, so no 8-bit storage is needed.
// A workgroup of 2 x 4 invocations covers one 8 x 8-pixel tile:
// - width a multiple of 4 (the common case): each invocation converts one 4 x 2 pixel block and writes its two
//   luma words and the chroma word of its two 2 x 2 blocks, all word-aligned;
// - otherwise the invocations walk the output as a flat list of words, first the luma plane (width x height
//   bytes, four pixels a word), then the chroma plane (Cb, Cr pairs of 2 x 2 pixel blocks, two pairs a word).
//   The last chroma word may reach past the frame's bytes: the buffer is sized to a whole number of words.

const vec3 kLumaWeights = vec3(0.2126, 0.7152, 0.0722);
// Cb and Cr of a 2 x 2 block from the sums of its four pixels: 224 x the mean of (B' - Y') / 1.8556 and of
// (R' - Y') / 1.5748, that is 56 / 1.8556 and 56 / 1.5748 times the summed differences.
const vec2 kChromaScale = vec2(56.0 / 1.8556, 56.0 / 1.5748);

// Clamped values go to uint through int: the same value for 0..255, but a signed conversion stays one vector
// instruction on the software driver, where the unsigned one is done lane by lane.
uint nv12_luma(vec3 rgb) {
  const float y = dot(rgb, kLumaWeights);
  return uint(int(clamp(floor(16.0 + 219.0 * y + 0.5), 0.0, 255.0)));
}

// Cb and Cr of the chroma sample (cx, cy): the scaled differences of its 2 x 2 block's sums.
vec2 nv12_chroma_of_sum(vec3 sum) {
  const float y = dot(sum, kLumaWeights);
  return kChromaScale * vec2(sum.b - y, sum.r - y);
}

vec2 nv12_chroma_at(uint cx, uint cy) {
  const vec3 sum = ((load_rgb(2u * cx, 2u * cy) + load_rgb(2u * cx + 1u, 2u * cy)) + load_rgb(2u * cx, 2u * cy + 1u)) +
                   load_rgb(2u * cx + 1u, 2u * cy + 1u);
  return nv12_chroma_of_sum(sum);
}

uint nv12_pack_chroma(vec2 c);

uint nv12_chroma_pair(uint sample_index, uint chromaWidth) {
  return nv12_pack_chroma(nv12_chroma_at(sample_index % chromaWidth, sample_index / chromaWidth));
}

uint nv12_pack_chroma(vec2 c) {
  const uvec2 q = uvec2(ivec2(clamp(floor(128.0 + c + 0.5), vec2(0.0), vec2(255.0))));
  return q.x | (q.y << 8);
}

uint nv12_luma_word(vec3 p0, vec3 p1, vec3 p2, vec3 p3) {
  return nv12_luma(p0) | (nv12_luma(p1) << 8) | (nv12_luma(p2) << 16) | (nv12_luma(p3) << 24);
}

// The 4 x 2 block whose top-left pixel is (4 bx, 2 by); width is a multiple of 4. Plain variables, no arrays:
// a local array indexed in a loop may be placed in scratch memory, which the software driver allocates per
// workgroup.
void nv12_block(uint bx, uint by) {
  const uint width = pc.width;
  vec3 t0, t1, t2, t3, b0, b1, b2, b3;
  load_four(4u * bx, 2u * by, t0, t1, t2, t3);
  load_four(4u * bx, 2u * by + 1u, b0, b1, b2, b3);
  const uint lumaWord = (2u * by * width + 4u * bx) / 4u;
  _NV12Words[lumaWord] = nv12_luma_word(t0, t1, t2, t3);
  _NV12Words[lumaWord + width / 4u] = nv12_luma_word(b0, b1, b2, b3);
  const uint chroma = nv12_pack_chroma(nv12_chroma_of_sum(((t0 + t1) + b0) + b1)) |
                      (nv12_pack_chroma(nv12_chroma_of_sum(((t2 + t3) + b2) + b3)) << 16);
  _NV12Words[(width * pc.height + by * width + 4u * bx) / 4u] = chroma;
}

void nv12_convert() {
  const uint width = pc.width;
  const uint height = pc.height;
  if (width % 4u == 0u) {
    const uvec2 block = gl_GlobalInvocationID.xy;
    if (4u * block.x < width && 2u * block.y < height) nv12_block(block.x, block.y);
    return;
  }
  const uint gridWidth = gl_NumWorkGroups.x * gl_WorkGroupSize.x;
  const uint invocations = gridWidth * gl_NumWorkGroups.y * gl_WorkGroupSize.y;
  const uint pixels = width * height;
  const uint lumaWords = pixels / 4u;
  const uint chromaSamples = pixels / 4u;
  const uint chromaWords = (chromaSamples + 1u) / 2u;
  for (uint word = gl_GlobalInvocationID.y * gridWidth + gl_GlobalInvocationID.x; word < lumaWords + chromaWords;
       word += invocations) {
    if (word < lumaWords) {
      uint packed = 0u;
      for (uint i = 0u; i < 4u; ++i) {
        const uint p = 4u * word + i;
        packed |= nv12_luma(load_rgb(p % width, p / width)) << (8u * i);
      }
      _NV12Words[word] = packed;
    } else {
      const uint c = word - lumaWords;
      const uint chromaWidth = width / 2u;
      uint packed = nv12_chroma_pair(2u * c, chromaWidth);
      if (2u * c + 1u < chromaSamples) packed |= nv12_chroma_pair(2u * c + 1u, chromaWidth) << 16;
      _NV12Words[lumaWords + c] = packed;
    }
  }
}
