// sRGB frame to NV12 (BT.709, limited range), shared by the two conversion shaders. The including shader
// defines load_rgb(x, y), the gamma-encoded R'G'B' of a pixel in [0, 1], load_four(x, y, px), the same for
// the four pixels from (x, y) on (x a multiple of 4), and the push constants `pc` (width, height; both even).
// The output is written in whole 32-bit words, each word by one invocation, so no 8-bit storage is needed.
// A workgroup of 2 x 4 invocations covers one 8 x 8-pixel tile:
// - width a multiple of 4 (the common case): each invocation converts one 4 x 2 pixel block and writes its two
//   luma words and the chroma word of its two 2 x 2 blocks, all word-aligned;
// - otherwise the invocations walk the output as a flat list of words, first the luma plane (width x height
//   bytes, four pixels a word), then the chroma plane (Cb, Cr pairs of 2 x 2 pixel blocks, two pairs a word).
//   The last chroma word may reach past the frame's bytes: the buffer is sized to a whole number of words.

const vec3 kLumaWeights = vec3(0.2126, 0.7152, 0.0722);

uint nv12_luma(vec3 rgb) {
  const float y = dot(rgb, kLumaWeights);
  return uint(clamp(floor(16.0 + 219.0 * y + 0.5), 0.0, 255.0));
}

// Cb and Cr before offset and rounding: the mean over the 2 x 2 block at chroma sample (cx, cy).
vec2 nv12_chroma_at(uint cx, uint cy) {
  vec2 sum = vec2(0.0);
  for (uint dy = 0u; dy < 2u; ++dy) {
    for (uint dx = 0u; dx < 2u; ++dx) {
      const vec3 rgb = load_rgb(2u * cx + dx, 2u * cy + dy);
      const float y = dot(rgb, kLumaWeights);
      sum += vec2((rgb.b - y) / 1.8556, (rgb.r - y) / 1.5748);
    }
  }
  return sum * 0.25;
}

uint nv12_pack_chroma(vec2 c);

uint nv12_chroma_pair(uint sample_index, uint chromaWidth) {
  return nv12_pack_chroma(nv12_chroma_at(sample_index % chromaWidth, sample_index / chromaWidth));
}

uint nv12_pack_chroma(vec2 c) {
  const uvec2 q = uvec2(clamp(floor(128.0 + 224.0 * c + 0.5), vec2(0.0), vec2(255.0)));
  return q.x | (q.y << 8);
}

// The 4 x 2 block whose top-left pixel is (4 bx, 2 by); width is a multiple of 4.
void nv12_block(uint bx, uint by) {
  const uint width = pc.width;
  vec3 top[4];
  vec3 bottom[4];
  load_four(4u * bx, 2u * by, top);
  load_four(4u * bx, 2u * by + 1u, bottom);
  uint lumaTop = 0u, lumaBottom = 0u;
  for (uint i = 0u; i < 4u; ++i) {
    lumaTop |= nv12_luma(top[i]) << (8u * i);
    lumaBottom |= nv12_luma(bottom[i]) << (8u * i);
  }
  const uint lumaWord = (2u * by * width + 4u * bx) / 4u;
  _NV12Words[lumaWord] = lumaTop;
  _NV12Words[lumaWord + width / 4u] = lumaBottom;
  uint chroma = 0u;
  for (uint k = 0u; k < 2u; ++k) {
    // The same sums, in the same order, as nv12_chroma_at.
    vec2 sum = vec2(0.0);
    const vec3 block[4] = vec3[4](top[2u * k], top[2u * k + 1u], bottom[2u * k], bottom[2u * k + 1u]);
    for (uint i = 0u; i < 4u; ++i) {
      const float y = dot(block[i], kLumaWeights);
      sum += vec2((block[i].b - y) / 1.8556, (block[i].r - y) / 1.5748);
    }
    chroma |= nv12_pack_chroma(sum * 0.25) << (16u * k);
  }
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
