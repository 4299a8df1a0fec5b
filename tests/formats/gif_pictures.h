#pragma once
// Index pictures and the writer round trip shared by the GIF tests.
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "../support/test_support.h"
#include "formats/picture.h"
#include "platform/stream.h"

namespace gif_pictures {

struct Picture {
  uint16_t Width = 0;
  uint16_t Height = 0;
  std::vector<uint8_t> Pixels;
};

inline Picture OneValue(uint16_t width, uint16_t height, uint8_t value) {
  return {width, height, std::vector<uint8_t>(size_t{width} * height, value)};
}

inline Picture Noise(uint16_t width, uint16_t height, uint32_t seed, int values = 256) {
  Picture picture{width, height, std::vector<uint8_t>(size_t{width} * height)};
  std::mt19937 random(seed);
  for (auto& p : picture.Pixels) p = static_cast<uint8_t>(random() % values);
  return picture;
}

// 600 random bytes, then runs of 5000 equal bytes with a new value per run:
// the runs fill the string store long before the code or string limits, with
// a reset where the decoder must widen first.
inline Picture RandomThenRuns(uint32_t seed = 10) {
  Picture picture{1000, 71, {}};
  std::mt19937 random(seed);
  for (int i = 0; i < 600; ++i) picture.Pixels.push_back(static_cast<uint8_t>(random()));
  for (int run = 0; picture.Pixels.size() < 71000; ++run)
    for (int i = 0; i < 5000 && picture.Pixels.size() < 71000; ++i)
      picture.Pixels.push_back(static_cast<uint8_t>(run + 1));
  return picture;
}

// The bytes are read back out of the finished stream, so the writer must
// release it only after completing the file.
inline std::vector<uint8_t> WriteGifFile(const Picture& picture, const Palette* palette = nullptr,
                                         uint8_t kind = 8) {
  std::vector<uint8_t> bytes;
  auto writer = MakeGifWriter(std::make_unique<testing_support::CapturedStream>(&bytes), picture.Width,
                              picture.Height, kind);
  EXPECT_NE(writer, nullptr);
  if (!writer) return bytes;
  if (palette) writer->WritePalette(*palette);
  for (uint16_t y = 0; y < picture.Height; ++y) writer->WriteLine(picture.Pixels.data() + size_t{y} * picture.Width);
  EXPECT_EQ(writer->Stream->Status, StreamOk);
  writer.reset();
  return bytes;
}

}  // namespace gif_pictures
