// The bundled sample converted to a 256-colour GIF in-process through the C
// API, beside the same conversion as a command-line run: the difference is
// the fixed cost of a run (process, loader, start-up) a library caller does
// not pay for every picture.
//   huevat_api_bench HUEVAT SAMPLE [ROUNDS]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "huevat/huevat.h"

// Runs three timed loops over the same sample, one after another: a spawned process, the library
// writing a file, and the library writing to memory. Each loop is a lambda handed to Time, which
// ends the benchmark as soon as one returns false, so the figures printed at the end come from
// successful rounds only. The two library loops share one hv_convert, created before them and
// freed after them, but open the image anew in every round. Both output files go to a directory
// under the system's temporary path, removed as the last step.
extern char** environ;

namespace {

// Works on its own copy, since sorting would reorder the caller's times. An even count gives the
// upper of the two middle values: 50 times give index 25, the 26th smallest. The list must not be
// empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename Run>
std::vector<double> Time(int rounds, Run run) {
  std::vector<double> times;
  for (int round = 0; round < rounds + 2; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (!run()) std::exit(1);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (round >= 2) times.push_back(ms);  // two rounds to warm the caches
  }
  return times;
}

void Report(const char* what, const std::vector<double>& times) {
  std::printf("%-44s best %7.3f ms, median %7.3f ms\n", what, *std::min_element(times.begin(), times.end()),
              Median(times));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: huevat_api_bench HUEVAT SAMPLE [ROUNDS]\n");
    return 2;
  }
  const std::string program = argv[1], sample = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
  const auto dir = std::filesystem::temp_directory_path() / "huevat-api-bench";
  std::filesystem::create_directories(dir);
  const std::string cliOut = (dir / "cli.gif").string(), apiOut = (dir / "api.gif").string();

  auto cli = Time(rounds, [&] {
    std::vector<std::string> args = {program, "-q", "-d", "+o", "-i" + sample, "-o" + cliOut};
    std::vector<char*> argvCli;
    // These pointers lead into the strings of args, so args must stay alive and unchanged until
    // the spawn.
    for (std::string& arg : args) argvCli.push_back(arg.data());
    argvCli.push_back(nullptr);
    pid_t pid;
    // The path is used as given, with no search of PATH.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argvCli.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });

  hv_settings* settings = hv_settings_new();
  hv_convert* convert = hv_convert_new(settings);
  auto api = Time(rounds, [&] {
    int error;
    hv_image* image = hv_image_open(sample.c_str(), HV_FORMAT_AUTO, &error);
    int code = image ? hv_convert_to_path(convert, image, apiOut.c_str(), HV_FORMAT_AUTO) : error;
    hv_image_free(image);
    if (code != HV_OK) std::fprintf(stderr, "conversion failed: %s\n", hv_strerror(code));
    return code == HV_OK;
  });
  auto memory = Time(rounds, [&] {
    int error;
    hv_image* image = hv_image_open(sample.c_str(), HV_FORMAT_AUTO, &error);
    // Stays null when the image does not open, and hv_free ignores null.
    void* data = nullptr;
    size_t size = 0;
    int code = image ? hv_convert_to_memory(convert, image, HV_FORMAT_GIF, &data, &size) : error;
    hv_free(data);
    hv_image_free(image);
    return code == HV_OK;
  });
  hv_convert_free(convert);
  hv_settings_free(settings);

  std::printf("%s to GIF, %d rounds each\n", sample.c_str(), rounds);
  Report("command line (a process per picture)", cli);
  Report("library, file to file (in-process)", api);
  Report("library, file to memory (in-process)", memory);
  std::printf("fixed cost of a command-line run: %.3f ms (median difference)\n", Median(cli) - Median(api));
  std::filesystem::remove_all(dir);
  return 0;
}
