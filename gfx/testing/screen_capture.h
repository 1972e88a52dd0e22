// Test helpers for the cases that need an X display: whether one is present, running a shell command, and
// the whole X screen captured as 8-bit RGB rows with ImageMagick's `import` (also kept as a PNG in the working
// folder), once or until a check accepts it (the X server may show a presented image a moment later).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qor::testing {

inline bool has_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

inline int shell(const std::string& command) { return std::system(command.c_str()); }

struct Screenshot {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

inline bool capture_screen(const std::string& stem, Screenshot& shot) {
  const std::string png = stem + ".png", ppm = stem + ".ppm";
  // ImageMagick 7 names its tools through `magick`; 6 installs `import` itself.
  static const std::string import = shell("command -v magick > /dev/null 2>&1") == 0 ? "magick import" : "import";
  if (shell(import + " -window root " + png + " && " + import + " -window root -depth 8 ppm:" + ppm) != 0) return false;
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  uint32_t maxValue = 0;
  in >> magic >> shot.width >> shot.height >> maxValue;
  in.get();
  if (magic != "P6" || maxValue != 255) return false;
  shot.rgb.resize(size_t(shot.width) * shot.height * 3);
  in.read(reinterpret_cast<char*>(shot.rgb.data()), std::streamsize(shot.rgb.size()));
  std::remove(ppm.c_str());
  return bool(in);
}

// Captures until `shows` accepts the screenshot, at most 20 times, 100 ms apart; false when it never does.
template <typename Shows>
bool capture_screen_until(const std::string& stem, Screenshot& shot, Shows&& shows) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (capture_screen(stem, shot) && shows(shot)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace qor::testing
