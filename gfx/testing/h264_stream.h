// Checks of encoded H.264 streams for the video tests: the NAL unit types of an Annex B stream and the PSNR
// of decoded samples against their source. Header-only; pure functions of the bytes they are given.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor::testing {

// The NAL unit types of an Annex B stream, in order.
inline std::vector<int> nal_types(const uint8_t* bytes, size_t size) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      types.push_back(bytes[i + 3] & 0x1F);
      i += 3;
    }
  }
  return types;
}
inline std::vector<int> nal_types(const std::vector<uint8_t>& bytes) { return nal_types(bytes.data(), bytes.size()); }

// Peak signal-to-noise ratio of `count` 8-bit samples in dB; 99 for identical samples.
inline double psnr(const uint8_t* a, const uint8_t* b, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(count)));
}

}  // namespace qor::testing
