// One picture's conversion called directly, without the command line: the
// same bytes as the program writes, its figures in the report, its errors
// as codes with the program's texts, and a cancel that leaves nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "../support/run_support.h"
#include "cli/options.h"
#include "formats/format_table.h"
#include "platform/files.h"
#include "run/conversion_state.h"

using namespace testing_support;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives ConvertPicture with a hand-built request and compares the result with a run of the whole
// program or with a fixed table. The picture reaches it through a PictureReader, the settings come
// from an option list parsed as on the command line, and the output goes through three callbacks
// that create, commit or discard it. Events records the progress and can break the conversion off
// at a chosen line. The request holds raw pointers and capturing lambdas, so the reader, the
// output and the names must outlive the call.
std::string SamplePath() { return SourceDir() + "/samples/astronaut.tga"; }

// The conversion settings the command line makes of these options.
ConversionSettings SettingsOf(const std::vector<std::string>& args) {
  RecordingSink sink;
  Console console(sink);
  ScriptedKeyboard keys;
  Settings settings;
  Messages messages(console, keys, settings);
  // Fills settings in place, so the conversion to ConversionSettings has to come after it. The
  // recording sink and scripted keyboard stand in for the console a message would need.
  ParseOptions(args, settings, messages);
  return ConversionSettingsOf(settings);
}

// Counts what the conversion tells, and stops it when asked to.
class Events : public ConversionEvents {
 public:
  void Text(ConversionText kind, std::string_view text) override {
    if (kind == ConversionText::Message) Messages.emplace_back(text);
  }
  // A true answer lets the conversion go on, false asks it to stop.
  bool Progress(const LineProgress& progress) override {
    ++Calls;
    // A report of 0 does not overwrite the count, so LastDone stays 0 only if no line was ever
    // reported.
    if (progress.Done != 0) LastDone = progress.Done;
    // CancelAt 0 means no cancel. The comparison is exact, so CancelAt must be a count that is
    // really reported.
    if (CancelAt && progress.Done == CancelAt) {
      // With a Parent the answer stays true, so the stop can come only from the request being
      // noticed.
      if (Parent) {
        Parent->Request();
        return true;
      }
      return false;
    }
    return true;
  }
  std::vector<std::string> Messages;
  int Calls = 0;
  uint16_t LastDone = 0;
  uint16_t CancelAt = 0;
  CancelRequest* Parent = nullptr;  // set this one instead of answering false
};

// An output in memory that notes its commit and discard.
struct MemoryOutput {
  Bytes File;
  bool Committed = false;
  bool Discarded = false;
  bool CommitWorks = true;
  // The three lambdas hold this object's address, so it must neither move nor go away while the
  // returned output is in use.
  ConversionOutput Make(const std::string& name) {
    ConversionOutput output;
    output.Name = name;
    output.Create = [this] { return std::make_unique<CapturedStream>(&File); };
    // Assigns and returns in one step: with CommitWorks false the commit reports failure and
    // Committed stays false.
    output.Commit = [this] { return Committed = CommitWorks; };
    output.Discard = [this] { Discarded = true; };
    return output;
  }
};

// Flip is given to the reader when it is made, so a caller must take it from the same options as
// the request's settings.
std::unique_ptr<PictureReader> OpenSample(bool flip = false) {
  return CreateReader(std::make_unique<MemoryStream>(ReadFileBytes(SamplePath())), "ASTRONAUT.TGA", flip);
}

}  // namespace

TEST(CoreConversion, WritesTheProgramsBytesAndReportsItsFigures) {
  struct Case {
    std::string Output;
    std::vector<std::string> Options;
  } cases[] = {
      {"out.gif", {}},
      {"out.gif", {"-pl", "-c64"}},
      {"out.pcx", {"-c17,16", "-pn"}},
      {"out.tga", {"-o(24)out.tga", "+m", "-cb30", "-cgr1.7"}},
      {"out.tga", {"-o(16)out.tga", "+vd", "-s3"}},
      {"out.tga", {"-o(g)out.tga", "+f"}},
      {"out.tga", {"-o(32)out.tga", "-cc-40"}},
      {"out.dis", {"-s2", "-e4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Output + " " + (c.Options.empty() ? "" : c.Options[0]));
    // A new directory per case, as several cases write the same out.tga.
    TempDir dir;
    fs::copy_file(SamplePath(), dir / "in.tga");
    std::vector<std::string> args = {"-i" + Arg(dir / "in.tga"), "-o" + Arg(dir / c.Output), "+o", "-d"};
    // An option with a type replaces args[1] and keeps only its bracket part. For "-o(24)out.tga"
    // the ')' is at 5, so substr(2, 4) gives "(24)", and the full path in the temporary directory
    // follows it.
    for (const std::string& option : c.Options)
      if (option.rfind("-o(", 0) == 0)
        args[1] = "-o" + option.substr(2, option.find(')') - 1) + Arg(dir / c.Output);
      else
        args.push_back(option);
    InProcessResult program = RunInProcess(args);
    ASSERT_EQ(program.ExitCode, 0) << program.Err;

    std::unique_ptr<PictureReader> reader = OpenSample(SettingsOf(args).Flip);
    ConversionRequest request;
    // Parsed from the very arguments the program got. The path in them is not written again, as
    // the bytes go to the callbacks of request.Output.
    request.Settings = SettingsOf(args);
    request.Reader = reader.get();
    request.InputName = "in.tga";
    MemoryOutput output;
    request.Output = output.Make(c.Output);
    Events events;
    CancelRequest cancel;
    ConversionReport report = ConvertPicture(request, events, cancel);

    ASSERT_EQ(report.Outcome, ConversionOutcome::Converted) << report.Message;
    EXPECT_TRUE(output.Committed);
    EXPECT_FALSE(output.Discarded);
    EXPECT_EQ(Mismatch(output.File, ReadFileBytes(dir / c.Output)), "");
    const ConversionStatistics& figures = report.Statistics;
    // The last count reported must be the full output height, also where an earlier pass has
    // counted lines before.
    EXPECT_EQ(events.LastDone, figures.OutHeight);
    // The volume and fill figures are compared only when a palette was built. They are put into
    // the program's own wording and looked up in its output.
    if (figures.PaletteBuilt) {
      char line[96];
      // High minus Low is the length of an edge, so a box around a single colour gives 1*1*1 = 1.
      std::snprintf(line, sizeof line, "Greatest color volume (opt.=1): %d*%d*%d = %lld\n",
                    figures.GreatestHigh[0] - figures.GreatestLow[0], figures.GreatestHigh[1] - figures.GreatestLow[1],
                    figures.GreatestHigh[2] - figures.GreatestLow[2], static_cast<long long>(figures.GreatestVolume));
      EXPECT_NE(program.Out.find(line), std::string::npos) << program.Out;
      EXPECT_NE(program.Out.find("Histogram filled " + std::to_string(figures.HistogramFill) + "%\n"),
                std::string::npos);
    }
  }
}

TEST(CoreConversion, ACancelEndsTheConversionAndLeavesNoOutput) {
  enum class How { ProgressSaysStop, RequestedBefore, ParentRequested };
  struct Case {
    const char* Name;
    How Way;
    std::vector<std::string> Options;
  } cases[] = {
      {"progress answers false in the counting pass", How::ProgressSaysStop, {"-oout.gif"}},
      {"progress answers false while writing", How::ProgressSaysStop, {"-o(24)out.tga"}},
      {"requested before the start", How::RequestedBefore, {"-oout.gif"}},
      {"the batch's request is set", How::ParentRequested, {"-o(24)out.tga"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    // The name follows the option's extension: "-o(24)out.tga" contains no "gif" and so gives
    // out.tga.
    const std::string name = c.Options[0].find("gif") != std::string::npos ? "out.gif" : "out.tga";
    const std::string dosName = DosName(dir / name);
    std::unique_ptr<PictureReader> reader = OpenSample();
    ConversionRequest request;
    request.Settings = SettingsOf({"-iin", c.Options[0], "-d"});
    request.Reader = reader.get();
    // The program's own working files: only a commit makes the file appear.
    request.Output.Name = dosName;
    request.Output.Create = [&] { return CreateOutputFile(dosName); };
    request.Output.Commit = [&] { return CommitOutputFile(dosName); };
    request.Output.Discard = [&] { DiscardOutputFile(dosName); };
    Events events;
    CancelRequest batch;
    // Chained to the batch's request: setting batch must end this conversion although cancel
    // itself is never set.
    CancelRequest cancel(&batch);
    if (c.Way == How::RequestedBefore) cancel.Request();
    if (c.Way != How::RequestedBefore) events.CancelAt = 10;
    if (c.Way == How::ParentRequested) events.Parent = &batch;
    ConversionReport report = ConvertPicture(request, events, cancel);
    EXPECT_EQ(report.Outcome, ConversionOutcome::Failed);
    EXPECT_EQ(report.Error, ConversionError::Canceled);
    // A request made beforehand must stop the conversion before any line is reported. Otherwise no
    // line after the tenth may be reported.
    EXPECT_EQ(events.LastDone, c.Way == How::RequestedBefore ? 0 : 10);
    // The whole directory is checked, so a leftover working file fails the test as well as a
    // finished output. The message is evaluated only on failure, when there is a first entry to
    // name; on an empty directory the iterator could not be dereferenced.
    EXPECT_TRUE(fs::is_empty(dir.Path())) << fs::begin(fs::directory_iterator(dir.Path()))->path();
  }
}

TEST(CoreConversion, FailuresComeBackAsCodesWithTheProgramsTexts) {
  enum class Fault { NoReader, BadInput, NoFormat, TypeRefused, CantCreate, CommitFails };
  struct Case {
    Fault What;
    std::string Output;
    ConversionError Error;
    std::string Message;
  } cases[] = {
      {Fault::NoReader, "out.gif", ConversionError::UnsupportedInput, "File format not supported: in.xyz"},
      {Fault::BadInput, "out.gif", ConversionError::BadInput, "in.tga: Bad format"},
      {Fault::NoFormat, "out.xyz", ConversionError::UnsupportedOutput, "File format not supported: out.xyz"},
      {Fault::TypeRefused, "out.dis", ConversionError::OutputTypeRefused, "Output type not supported with this format"},
      {Fault::CantCreate, "out.gif", ConversionError::CantCreateOutput, "Can't create out.gif"},
      {Fault::CommitFails, "out.gif", ConversionError::WriteError, "Error writing out.gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    // Stays null for NoReader, and the conversion itself has to turn that into UnsupportedInput.
    std::unique_ptr<PictureReader> reader;
    if (c.What == Fault::BadInput)
      reader = CreateReader(std::make_unique<MemoryStream>(MakeTga(2, 2, 2, 7, 0x20, Bytes(12, 0))), "IN.TGA", false);
    else if (c.What != Fault::NoReader)
      reader = OpenSample();
    ConversionRequest request;
    // Only the refused type needs a special option. The unknown format of NoFormat comes from the
    // output name in the request, not from here.
    request.Settings = SettingsOf({"-iin", c.What == Fault::TypeRefused ? "-o(8)out.dis" : "-oout", "-d"});
    request.Reader = reader.get();
    request.InputName = c.What == Fault::NoReader ? "in.xyz" : "in.tga";
    MemoryOutput output;
    output.CommitWorks = c.What != Fault::CommitFails;
    request.Output = output.Make(c.Output);
    // Only Create is replaced; Commit and Discard still record into output. The failure is told by
    // the stream's status, not by a null pointer.
    if (c.What == Fault::CantCreate) {
      request.Output.Create = [] {
        auto stream = std::make_unique<MemoryStream>();
        stream->Status = StreamError;
        return stream;
      };
    }
    Events events;
    CancelRequest cancel;
    ConversionReport report = ConvertPicture(request, events, cancel);
    EXPECT_EQ(report.Outcome, ConversionOutcome::Failed);
    EXPECT_EQ(report.Error, c.Error);
    EXPECT_EQ(report.Message, c.Message);
    EXPECT_FALSE(output.Committed);
    // Discard is expected after each of these failures, even when there was no reader or the
    // output could not be created.
    EXPECT_TRUE(output.Discarded);
  }
}
