// The README's recipe for a series on many machines, run as written with
// GNU parallel's local job slots: each "host" is a directory, reached by
// stand-ins for ssh and scp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The indented block that starts with the hosts line.
std::string ReadmeRecipe() {
  std::ifstream in(SourceDir() + "/README.md");
  std::string line, recipe;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("    hosts=\"alpha beta\"")) inside = true;
    if (!inside) continue;
    if (!line.starts_with("    ")) break;
    recipe += line.substr(4) + "\n";
  }
  return recipe;
}

void WriteScript(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Pictures whose colours differ from share to share, so that the palette of
// the whole series is neither share's.
std::vector<uint8_t> Picture(int k) {
  std::vector<uint8_t> data;
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 120; ++x) {
      data.push_back(static_cast<uint8_t>(x * 2 + k * 40));
      data.push_back(static_cast<uint8_t>(y * 2 + (k % 2) * 60));
      data.push_back(static_cast<uint8_t>((x + y) * k % 256));
    }
  return MakeTga(2, 120, 90, 24, 0x20, data);
}

TEST(ParallelRecipe, SharesOnTwoHostsGiveTheOutputOfOneMachine) {
  std::string recipe = ReadmeRecipe();
  ASSERT_NE(recipe.find("--merge-histograms"), std::string::npos) << recipe;
  REQUIRE_TOOLS("parallel", "identify");

  TempDir root;
  fs::create_directories(root / "bin");
  fs::create_directories(root / "here");
  fs::create_directories(root / "whole");
  fs::create_directories(root / "alpha" / "pictures");
  fs::create_directories(root / "beta" / "pictures");
  for (int k = 1; k <= 5; ++k) {
    std::string name = "pic" + std::to_string(k) + ".tga";
    WriteFileBytes(root / (k <= 2 ? "alpha" : "beta") / "pictures" / name, Picture(k));
    WriteFileBytes(root / "whole" / name, Picture(k));
  }
  fs::create_symlink(HuevatExe(), root / "bin" / "huevat");
  // A host is a directory under HOSTS: ssh runs the command in it, scp's
  // host:path is a path in it.
  WriteScript(root / "bin" / "ssh", "#!/bin/sh\nhost=$1; shift\ncd \"$HOSTS/$host\" && exec sh -c \"$*\"\n");
  WriteScript(root / "bin" / "scp",
              "#!/bin/sh\n"
              "map() { case $1 in *:*) echo \"$HOSTS/${1%%:*}/${1#*:}\";; *) echo \"$1\";; esac; }\n"
              "exec cp \"$(map \"$1\")\" \"$(map \"$2\")\"\n");
  WriteScript(root / "recipe.sh", recipe);

  std::string env = "PATH=" + (root / "bin").string() + ":$PATH HOSTS=" + root.Path().string() +
                    " PARALLEL_HOME=" + (root / "parallel").string();
  auto run = RunCommand("cd " + (root / "here").string() + " && " + env + " bash -eu " +
                        (root / "recipe.sh").string());
  ASSERT_EQ(run.ExitCode, 0) << recipe << run.Out << run.Err;

  auto whole = RunCommand("cd " + (root / "whole").string() + " && " + HuevatExe() + " -i*.tga -d -q -hnseries && " +
                          HuevatExe() + " -i*.tga -o*.gif -d -q -hrseries");
  ASSERT_EQ(whole.ExitCode, 0) << whole.Out;
  for (int k = 1; k <= 5; ++k) {
    std::string name = "pic" + std::to_string(k) + ".gif";
    fs::path share = root / (k <= 2 ? "alpha" : "beta") / "pictures" / name;
    ASSERT_TRUE(fs::exists(share)) << name;
    EXPECT_EQ(Mismatch(ReadFileBytes(share), ReadFileBytes(root / "whole" / name)), "") << name;
  }
  auto identify = RunCommand("identify -format '%m %w %h;' " + (root / "beta" / "pictures" / "pic5.gif").string());
  EXPECT_EQ(identify.Out, "GIF 120 90;");
  // A share's own histogram would have given another palette.
  fs::path alpha = root / "alpha" / "pictures";
  ASSERT_EQ(RunHuevat({"-ipic1", "-oown.gif", "-d", "-q", "-hr../../here/alpha"}, alpha).ExitCode, 0);
  EXPECT_NE(ReadFileBytes(alpha / "own.gif"), ReadFileBytes(alpha / "pic1.gif"));
}

}  // namespace
