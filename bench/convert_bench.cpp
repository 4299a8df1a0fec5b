// Reports how long a 1280 x 960 photograph-like picture takes to convert to
// a 256-colour GIF (histogram, palette, dithering, LZW), in-process.
//   huevat_bench [ROUNDS]                    time the conversion
//   huevat_bench --picture WIDTH HEIGHT FILE  only write the synthetic picture,
//                                            for bench/run.sh
//   huevat_bench --palette FILE [ROUNDS]     time loading a histogram file and
//                                            building the palette from it
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "display/display.h"
#include "reduce/histogram.h"
#include "reduce/histogram_file.h"
#include "reduce/palette.h"
#include "platform/clock.h"
#include "run/program.h"

namespace {

// Times the conversion by calling the program's own entry point, RunProgram, inside this process.
// The default mode writes a synthetic TGA to a temporary directory and converts it once per round,
// with a sink that drops normal output but passes errors to stderr, a keyboard that never has a
// key, and a null display. The palette mode bypasses RunProgram and times LoadHistogramFile and
// BuildPalette separately. Both modes keep the smallest time over their rounds, as the one least
// disturbed by other work on the machine.
class NullSink : public TextSink {
 public:
  void WriteOut(std::string_view) override {}
  void WriteErr(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
  bool IsTerminal() const override { return false; }
};

class NoKeys : public Keyboard {
 public:
  bool KeyWaiting() override { return false; }
  int ReadKey() override { return -1; }
};

// Smooth gradients with texture and noise: many colours, like a photograph.
void WritePicture(const std::filesystem::path& path, int width, int height) {
  // Width and height are stored low byte first, two bytes each: 1280 becomes 0, 5 and 960 becomes
  // 192, 3.
  std::vector<uint8_t> bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(width), uint8_t(width >> 8),
                                uint8_t(height), uint8_t(height >> 8), 24, 0x20};
  // A fixed seed gives the same picture on every run, so times from different runs can be
  // compared.
  uint32_t seed = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245 + 12345;
      // The remainder is 0 to 16, so the noise runs from -8 to 8. The cast comes before the
      // subtraction because seed is unsigned, and a small remainder minus 8 would wrap around.
      int noise = static_cast<int>((seed >> 16) % 17) - 8;
      double wave = std::sin(x / 37.0) * std::cos(y / 23.0);
      int r = static_cast<int>(255.0 * x / width + 40 * wave) + noise;
      int g = static_cast<int>(255.0 * y / height - 30 * wave) + noise;
      int b = static_cast<int>(128 + 100 * std::sin((x + y) / 91.0)) + noise;
      // Pixels are stored blue, green, red. The clamp is needed because wave and noise can push a
      // channel out of range: near the right edge red can reach about 254 + 40 + 8 = 302, which
      // the cast alone would turn into 46.
      for (int c : {b, g, r}) bytes.push_back(static_cast<uint8_t>(std::clamp(c, 0, 255)));
    }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

double Milliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The best of several rounds of loading the file, and of building a
// 256-colour palette from what it holds.
int TimePalette(const char* file, int rounds) {
  Histogram histogram;
  HistogramAllocate(histogram);
  // Static storage keeps the builder off the stack, and every round reuses the same one.
  static PaletteBuilder builder;
  Palette palette{};
  double bestLoad = 1e9, bestBuild = 1e9;
  PaletteResult result;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (LoadHistogramFile(histogram, file) != HistogramLoadResult::Loaded) {
      std::fprintf(stderr, "%s: not a readable histogram file\n", file);
      return 1;
    }
    bestLoad = std::min(bestLoad, Milliseconds(start));
    start = std::chrono::steady_clock::now();
    result = BuildPalette(builder, histogram, 256, 1, palette, nullptr);
    bestBuild = std::min(bestBuild, Milliseconds(start));
  }
  // Counted after the timed rounds, so this walk over every cell of every plane adds nothing to
  // the figures. A cell with a non-zero count is one colour.
  uint64_t cells = 0;
  for (int red = 0; red < HistogramPlanes; ++red)
    for (int cell = 0; cell < PlaneCells; ++cell) cells += CellCount(histogram, red, static_cast<uint16_t>(cell)) != 0;
  std::printf("version %d, %llu pixels, %llu colours: load %.2f ms, palette of %d colours %.2f ms (best of %d)\n",
              histogram.Version, static_cast<unsigned long long>(histogram.HistogramTotal),
              static_cast<unsigned long long>(cells), bestLoad, result.ColorCount, bestBuild, rounds);
  HistogramRelease(histogram);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without a count there are 10 rounds. atoi gives 0 for text that is not a number, and max
  // raises that to 1, so at least one load and build is behind the printed figures.
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--palette")
    return TimePalette(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 10);
  if (argc == 5 && std::string(argv[1]) == "--picture") {
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    // The picture's header has two bytes for each side, so 65535 is the largest that fits; 65536
    // would be stored as 0.
    if (width < 1 || width > 65535 || height < 1 || height > 65535) {
      std::fprintf(stderr, "picture size out of range\n");
      return 2;
    }
    WritePicture(argv[4], width, height);
    return 0;
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto dir = std::filesystem::temp_directory_path() / "huevat-bench";
  std::filesystem::create_directories(dir);
  WritePicture(dir / "photo.tga", 1280, 960);
  NullSink sink;
  NoKeys keys;
  auto display = MakeNullDisplay();
  double best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    // Built anew for each round, before the clock starts.
    RunEnvironment environment{sink, keys, *display, HostTimerClocks};
    auto start = std::chrono::steady_clock::now();
    int code = RunProgram({"-i" + (dir / "photo.tga").string(), "-o" + (dir / "photo.gif").string(), "+o", "-d"},
                          environment);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) {
      std::fprintf(stderr, "conversion failed with exit code %d\n", code);
      return 1;
    }
    // Taken only after the exit code is checked, so a failed run cannot count as the fastest.
    best = std::min(best, ms);
    std::printf("round %d: %.1f ms\n", round + 1, ms);
  }
  std::printf("1280 x 960 TGA to GIF, best of %d: %.1f ms\n", rounds, best);
  std::filesystem::remove_all(dir);
  return 0;
}
