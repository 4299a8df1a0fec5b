// The user's guide against the program: --help and --version as processes,
// the manual page and the README's usage block against the usage text.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/long_options.h"
#include "../support/run_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The usage text as -h prints it to a pipe, without the banner.
std::string UsageText(const fs::path& dir) {
  auto result = RunHuevat({"-h"}, dir);
  EXPECT_EQ(result.ExitCode, 1);
  size_t start = result.Out.find("Usage: HUEVAT");
  EXPECT_NE(start, std::string::npos);
  return start == std::string::npos ? "" : result.Out.substr(start);
}

TEST(Guide, HelpAndVersionPrintToStandardOutputAndSucceed) {
  TempDir dir;
  auto help = RunHuevat({"--help"}, dir.Path());
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.Out, UsageText(dir.Path()));
  EXPECT_EQ(help.Err, "");
  auto version = RunHuevat({"--version"}, dir.Path());
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Out, "huevat 1.33\n");
  EXPECT_EQ(version.Err, "");
}

// The option forms a usage text names: the first column of each option
// line, "<name>" placeholders shown as the page shows them, without the
// brackets; "+/-x" gives both signs.
std::vector<std::string> OptionForms(const std::string& usage) {
  std::vector<std::string> forms;
  std::istringstream lines(usage);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("    -") && !line.starts_with("    +")) continue;
    std::string column = line.substr(4, line.find("  ", 4) - 4);
    std::string form;
    auto flush = [&] {
      if (form.starts_with("+/-")) {
        forms.push_back("+" + form.substr(3));
        forms.push_back("-" + form.substr(3));
      } else if (form.starts_with("-") || form.starts_with("+")) {
        forms.push_back(form);
      }
      form.clear();
    };
    for (char c : column) {
      // "-h,-?" and "+vd +vc -v" are lists; "--merge-histograms=<file> <file>..." is one form.
      if ((c == ',' && column.starts_with("-h,")) || (c == ' ' && !column.starts_with("--"))) {
        flush();
      } else if (c != '<' && c != '>') {
        form += c;
      }
    }
    flush();
  }
  return forms;
}

std::string Collapsed(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

TEST(Guide, ManualPageIsCleanAndNamesEveryOption) {
  REQUIRE_TOOLS("groff");
  TempDir dir;
  std::string page = SourceDir() + "/docs/huevat.1";
  auto warnings = RunCommand("groff -man -ww -z " + page);
  EXPECT_EQ(warnings.ExitCode, 0);
  EXPECT_EQ(warnings.Out + warnings.Err, "");
  // Rendered as plain text without hyphenation, so that options read as typed.
  auto rendered = RunCommand("groff -man -Tascii -rHY=0 -rLL=200n -P-cbou " + page);
  ASSERT_EQ(rendered.ExitCode, 0) << rendered.Err;
  std::string text = Collapsed(rendered.Out);

  std::string usage = UsageText(dir.Path());
  std::vector<std::string> forms = OptionForms(usage);
  // The design's options and the long ones are all there to be checked.
  for (std::string expected : {"-h", "-?", "-ifile", "-o[type]file", "+vd", "-v", "-c[firstentry,]colors", "-hrfile"})
    EXPECT_NE(std::find(forms.begin(), forms.end(), expected), forms.end()) << expected;
  for (const LongOption& option : LongOptions()) {
    std::string name = "--" + std::string(option.Name);
    EXPECT_NE(std::find_if(forms.begin(), forms.end(), [&](const std::string& f) { return f.starts_with(name); }),
              forms.end())
        << name << " is missing from the usage text";
    forms.push_back(name);
  }
  for (const std::string& form : forms) EXPECT_NE(text.find(form), std::string::npos) << form;
  for (std::string message : {"Histogram filled", "Greatest color volume (opt.=1)", "Number of colors",
                              "Nothing to do (neither save nor display)!", "exists, skipped.", "VGA not detected!",
                              "Picture too large!", "Bad format", "huevat-lock"})
    EXPECT_NE(text.find(message), std::string::npos) << message;
  size_t status = text.find("EXIT STATUS");
  ASSERT_NE(status, std::string::npos);
  std::string codes = text.substr(status, text.find("EXAMPLES") - status);
  for (std::string code : {"0", "1", "2", "3", "4", "5", "6", "7", "255"})
    EXPECT_NE(codes.find(" " + code + " "), std::string::npos) << code;
}

TEST(Guide, ReadmeUsageBlockIsTheUsageText) {
  TempDir dir;
  std::string readme = ReadFileText(SourceDir() + "/README.md");
  size_t start = readme.find("\n    Usage: HUEVAT");
  ASSERT_NE(start, std::string::npos);
  std::istringstream lines(readme.substr(start + 1));
  std::string block, line, blank;
  // The indented block, up to the first line that is not part of it.
  while (std::getline(lines, line)) {
    if (line.empty()) {
      blank += "\n";
      continue;
    }
    if (!line.starts_with("    ")) break;
    block += blank + line.substr(4) + "\n";
    blank.clear();
  }
  std::string usage = UsageText(dir.Path());
  while (usage.ends_with("\n\n")) usage.pop_back();
  EXPECT_EQ(block, usage);
}

}  // namespace
