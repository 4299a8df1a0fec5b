// Start-up, the batch loop over the input files, and the exit handler: the
// command line around the pictures' conversions.
#include <cstdio>
#include <new>

#include "cli/long_options.h"
#include "cli/names.h"
#include "cli/options.h"
#include "formats/format_table.h"
#include "platform/breaks.h"
#include "platform/files.h"
#include "platform/program_exit.h"
#include "reduce/histogram_file.h"
#include "run/histogram_lock.h"
#include "run/merge.h"
#include "run/parallel_batch.h"
#include "run/state.h"

namespace {

// Takes its own copy of the text, so the caller's string stays as it is; text already within
// length comes back unchanged. NamesOfFoundFile uses it to hold every joined path to
// rules.PathLength.
std::string CutTo(std::string text, size_t length) {
  if (text.size() > length) text.resize(length);
  return text;
}

// Only a count of exactly 1 takes the singular: 0 gives "0 files", 1 gives "1 file".
std::string CountText(int32_t count) { return NumberText(count) + (count == 1 ? " file" : " files"); }


}  // namespace

// Joins the directory of the current input pattern with the name the search found, once in the
// form used to open files and once in the form messages show. It reads InputSpec as it stands, so
// RunBatch must have set the pattern's turn first. Without an output specification both output
// names stay empty, which callers take as "no output".
PictureNames NamesOfFoundFile(const RunState& state, const std::string& foundName) {
  const Settings& options = state.Options;
  const NameRules& rules = state.Environment.Names;
  PictureNames names;
  names.Input = CutTo(WithBackslash(DirectoryOf(options.InputSpec)) + foundName, rules.PathLength);
  names.InputWritten = CutTo(WithBackslash(DirectoryOf(options.InputSpecWritten)) + foundName, rules.PathLength);
  if (!options.OutputSpec.empty()) {
    // The wildcards are merged once, from the output name in use, so the two output names can
    // differ only in their directory.
    const std::string merged = MergeWildcards(foundName, NameOf(options.OutputSpec, rules), rules);
    names.Output = CutTo(WithBackslash(DirectoryOf(options.OutputSpec)) + merged, rules.PathLength);
    names.OutputWritten = CutTo(WithBackslash(DirectoryOf(options.OutputSpecWritten)) + merged, rules.PathLength);
  }
  return names;
}

// Prepares and runs one picture without printing its result: refusals, skips and reports all go
// back to the caller to be rendered. An empty commit means the output is committed and noted here;
// otherwise the given function takes over both.
PictureOutcome ConvertFoundFile(RunState& state, const std::string& foundName, ConversionEvents& events,
                               const CancelRequest& cancel, const std::function<bool(const std::string&)>& commit) {
  const Settings& options = state.Options;
  BatchState& batch = state.Batch;
  const NameRules& rules = state.Environment.Names;
  PictureOutcome outcome;

  PictureNames names = NamesOfFoundFile(state, foundName);
  // ShownInputName and ShownOutputName read these four fields, so they are set before the first
  // check that may need a name for its text.
  batch.InputFileName = names.Input;
  batch.InputFileWritten = names.InputWritten;
  batch.OutputFileName = names.Output;
  batch.OutputFileWritten = names.OutputWritten;

  // Both names are reduced in the same way before they are compared, so different spellings of one
  // path still match. Without this stop the output could replace the picture being read.
  if (!batch.OutputFileName.empty() &&
      ShortPath83(FullPathName(batch.InputFileName), rules) == ShortPath83(FullPathName(batch.OutputFileName), rules))
    return {PictureOutcome::Kind::Refused, ExitOptionError, "Input file and output file are identical!", {}};
  if (!options.HistogramReadFile.empty() && !options.HistogramWriteFile.empty())
    return {PictureOutcome::Kind::Refused, ExitOptionError, "Don't combine -hn or -hu with -hr!", {}};
  // Kind::Exists lets the batch go on with the next picture and counts this one as skipped, while
  // Kind::Refused ends the run in RenderOutcome.
  if (!options.Overwrite && !batch.OutputFileName.empty() && FileExists(batch.OutputFileName))
    return {PictureOutcome::Kind::Exists, 0, ShownOutputName(state) + " exists, skipped.", {}};
  // Even with +o, one picture's result never silently replaces another's.
  if (!batch.OutputFileName.empty() &&
      batch.WrittenOutputs.count(ShortPath83(FullPathName(batch.OutputFileName), rules)) != 0)
    return {PictureOutcome::Kind::Exists, 0, ShownOutputName(state) + " exists, skipped.", {}};

  // Read before the input is opened, so the picture's elapsed time includes the opening.
  batch.PictureStart = state.Timer.ReadTicks();
  const std::string& input = batch.InputFileName;
  // The reader is owned here and the request only borrows it, so it has to live until
  // ConvertPicture has returned.
  std::unique_ptr<PictureReader> reader = CreateReader(OpenInputFile(input, WantsBufferedInput(input)), input, options.Flip);

  ConversionRequest request;
  request.Settings = state.Conversion;
  request.Carry = batch.Carry;
  request.Reader = reader.get();
  request.InputName = input;
  request.ShownInputName = [&state] { return ShownInputName(state); };
  // A local copy that the callbacks below capture by value: each keeps this picture's name,
  // whatever the batch fields hold later. The commit function is captured by reference, which
  // holds because the request ends with this call.
  const std::string output = batch.OutputFileName;
  if (!output.empty()) {
    request.Output.Name = output;
    request.Output.TypeExtension = ExtensionOf(output, rules);
    request.Output.Create = [output] { return CreateOutputFile(output); };
    if (commit)
      request.Output.Commit = [output, &commit] { return commit(output); };
    else
      request.Output.Commit = [output, &state] {
        // The order matters: NoteOutputWritten records a name only if a regular file stands there,
        // and a failed commit must not block a later picture with the same output.
        if (!CommitOutputFile(output)) return false;
        NoteOutputWritten(state, output);
        return true;
      };
    request.Output.Discard = [output] { DiscardOutputFile(output); };
    request.ShownOutputName = [&state] { return ShownOutputName(state); };
  }
  FileSeries series(state, events);
  request.Series = &series;
  request.Timer = &state.Timer;
  request.StartTicks = batch.PictureStart;
  request.AllowLineStore = state.Environment.AllowLineStore;
  // Borrowed from the batch, so that pictures converted one after another reuse the same tables
  // and buffers.
  request.Workspace = state.Work.get();
  outcome.Report = ConvertPicture(request, events, cancel);
  return outcome;
}

namespace {

// Pattern is what gets searched and opened, Written the form shown to the user. They part for
// standard input, where Pattern becomes the working file's name and Written stays.
struct BatchInput {
  std::string Pattern;
  std::string Written;
};

// The input names in the order given; standard input is copied to a working
// file first (a picture may be read twice, or from its end).
std::vector<BatchInput> BatchInputs(RunState& state) {
  const Settings& options = state.Options;
  std::vector<BatchInput> inputs{{options.InputSpec, options.InputSpecWritten}};
  // MoreInputs and MoreInputsWritten run in parallel: the same index in both belongs to one input.
  for (size_t i = 0; i < options.MoreInputs.size(); ++i)
    inputs.push_back({options.MoreInputs[i], options.MoreInputsWritten[i]});
  for (BatchInput& input : inputs) {
    if (input.Pattern != StandardStreamName) continue;
    // Standard input can be read only once, so a second "-" in the list takes the working file
    // made for the first.
    if (state.Batch.StandardInputName.empty()) {
      // A format given by option decides the working file's extension; otherwise it is found from
      // the first bytes.
      state.Batch.StandardInputName = CopyStandardInput([&](const std::vector<uint8_t>& head) {
        return options.InputFormat.empty() ? ExtensionOfContent(head) : options.InputFormat;
      });
      if (state.Batch.StandardInputName.empty()) state.Msg.ErrorExit(ExitInputError, "Can't open -");
    }
    input.Pattern = state.Batch.StandardInputName;
  }
  return inputs;
}

// --keep-going: a picture that cannot be read is told on standard error and
// skipped; the run's exit code tells of it at the end.
void SkipUnreadable(RunState& state, const std::string& text) {
  // Quiet silences only the text; the counting below is done in either case.
  if (!state.Options.Quiet) {
    state.Msg.ShowBanner();
    state.Con.WriteErrorLine("Error: " + text);
  }
  state.Batch.FilesSkipped++;
  state.Batch.PictureFailed = true;
}

// Tells failures that lie in the input from the rest. Errors of output, settings or memory and a
// cancel give false, so they end the run even with --keep-going.
bool Unreadable(const PictureOutcome& outcome) {
  // Kind::Converted says only that the conversion was run; whether it succeeded is in the report's
  // outcome.
  if (outcome.What != PictureOutcome::Kind::Converted || outcome.Report.Outcome != ConversionOutcome::Failed)
    return false;
  switch (outcome.Report.Error) {
    case ConversionError::UnsupportedInput:
    case ConversionError::CantOpenInput:
    case ConversionError::BadInput:
    case ConversionError::PictureTooLarge:
      return true;
    default:
      return false;
  }
}

// Whether a picture would go where an earlier one of the run was written:
// only the one-worker loop skips it then.
bool OutputsWrittenBefore(const RunState& state, const std::vector<std::string>& found) {
  // With nothing written yet no name can clash, so the names need not be built.
  if (state.Batch.WrittenOutputs.empty()) return false;
  for (const std::string& name : found) {
    const std::string output = NamesOfFoundFile(state, name).Output;
    if (!output.empty() &&
        state.Batch.WrittenOutputs.count(ShortPath83(FullPathName(output), state.Environment.Names)) != 0)
      return true;
  }
  return false;
}

// Runs the whole batch and returns its exit code. Fatal errors and breaks leave it as exceptions,
// which RunProgram turns into codes before it calls ExitHandler.
int RunBatch(RunState& state, const std::vector<std::string>& args) {
  const Settings& options = state.Options;
  BatchState& batch = state.Batch;

  ParseOptions(args, state.ParsedOptions, state.Msg, state.Environment.Names);
  // Workers would show previews at once: several of them mean no preview unless asked for.
  if (options.Jobs != 1 && !options.DisplayGiven) state.ParsedOptions.DisplayWanted = false;
  // Derived only after the preview wish has been settled above, so that the conversions see the
  // final value.
  state.Conversion = ConversionSettingsOf(options);
  batch.Carry = StartingCarry(state.Conversion);
  // Merging takes its own way out before the input name is checked, so it works without one.
  if (!options.MergeHistogramsFile.empty()) return MergeHistogramFiles(state);
  if (options.InputSpec.empty()) state.Msg.ShowUsage();
  if (options.OutputToStandardOutput) {
    // Standard output carries the picture; the console's text moves aside.
    state.Environment.Sink.MoveOutputToStandardError();
    // Both redirections come before the banner; otherwise console text would mix with the
    // picture's bytes.
    SendOutputToStandardOutput(options.OutputSpec);
  }
  state.Msg.ShowBanner();

  std::vector<BatchInput> inputs = BatchInputs(state);
  // found[k] belongs to inputs[k]. All searches finish before the first conversion, so the total
  // is known for the checks below and outputs written by this run are not picked up as inputs.
  std::vector<std::vector<std::string>> found;
  size_t pictures = 0;
  for (const BatchInput& input : inputs) {
    found.push_back(SearchFiles(input.Pattern));
    pictures += found.back().size();
  }
  batch.BatchStart = state.Timer.ReadTicks();
  HistogramAllocate(state.Hist);
  state.Work = std::make_unique<ConversionWorkspace>();
  // Without --keep-going, one name that matches nothing stops the run before any picture is
  // converted, even if it is the last of the list.
  for (size_t k = 0; k < inputs.size(); ++k)
    if (found[k].empty() && !options.KeepGoing)
      state.Msg.ErrorExit(ExitInputError, ShownName(inputs[k].Pattern, inputs[k].Written) + " not found!");
  // Counts the files found over all names, so a single wildcard that matches two pictures is
  // refused as well.
  if (options.OutputToStandardOutput && pictures > 1)
    state.Msg.ErrorExit(ExitOptionError, "Only one picture can be written to standard output!");

  for (size_t k = 0; k < inputs.size(); ++k) {
    // Each name of the list is the input pattern in its turn.
    state.ParsedOptions.InputSpec = inputs[k].Pattern;
    state.ParsedOptions.InputSpecWritten = inputs[k].Written;
    // True while further names follow. With two names of one file each, the first picture has no
    // successor in its own list, yet MoreFiles is true, and its statistics leave out the elapsed
    // time that only a lone picture shows.
    const bool later = k + 1 < inputs.size();
    if (found[k].empty()) {
      // --keep-going: a name of the list that matches nothing is skipped.
      batch.FilesFound++;
      SkipUnreadable(state, ShownName(inputs[k].Pattern, inputs[k].Written) + " not found!");
      continue;
    }
    // The tests run from left to right, so the parallel batch is tried only when neither
    // --keep-going nor an earlier output asks for the one-by-one loop. When it returns false, the
    // loop below converts these files.
    if (options.KeepGoing || OutputsWrittenBefore(state, found[k]) || !RunBatchInParallel(state, found[k])) {
      ConsoleEvents console(state);
      for (size_t i = 0; i < found[k].size(); ++i) {
        batch.MoreFiles = i + 1 < found[k].size() || later;
        batch.FilesFound++;
        PictureOutcome outcome = ConvertFoundFile(state, found[k][i], console, state.Cancel);
        // An unreadable picture does not reach RenderOutcome, so batch.Carry stays as the last
        // rendered picture left it and the next one continues from there.
        if (options.KeepGoing && Unreadable(outcome))
          SkipUnreadable(state, outcome.Report.Message);
        else
          RenderOutcome(state, outcome);
      }
    }
  }
  // The loop left the last name in the options; the first one is put back before the histogram is
  // saved.
  state.ParsedOptions.InputSpec = inputs.front().Pattern;
  state.ParsedOptions.InputSpecWritten = inputs.front().Written;

  // Must come before HistogramRelease, because SaveHistogram writes the counts in state.Hist.
  // Clearing the flag also keeps ExitHandler from saving again once they are released.
  if (batch.HistogramSavePending) {
    SaveHistogram(state);
    batch.HistogramSavePending = false;  // the last chance was this one; a failure is in the exit code
  }
  HistogramRelease(state.Hist);
  batch.BatchEnd = state.Timer.ReadTicks();
  if (!options.Quiet && batch.FilesFound > 1) {
    // FilesFound includes the skipped ones: with 3 found and 1 skipped the line reads "2 files
    // processed, 1 file skipped".
    std::string line = CountText(batch.FilesFound - batch.FilesSkipped) + " processed";
    if (batch.FilesSkipped != 0) line += ", " + CountText(batch.FilesSkipped) + " skipped";
    // Time spent waiting at previews is taken out: 12500 ms in all with 2500 ms paused prints
    // "10.0 s".
    double seconds = (state.Timer.ElapsedMilliseconds(batch.BatchStart, batch.BatchEnd) - batch.PausedTime) / 1000;
    char time[64];
    std::snprintf(time, sizeof time, " in %.1f s", seconds);
    state.Con.Write(line + time);
    state.Con.EndLine();
  }
  // Tested before the skips, since SkipUnreadable raises FilesSkipped too and the input error
  // would otherwise be reported as a mere skip.
  if (batch.HistogramReadFailed || batch.PictureFailed) return ExitInputError;
  return batch.FilesSkipped != 0 ? ExitSkipped : ExitOk;
}

// Runs on every way out: gives the line store back, saves a pending
// histogram, and closes the preview.
int ExitHandler(RunState& state, int code, bool outOfMemory) {
  // The preview is left first, so that the messages of a save below do not meet a display still in
  // preview mode.
  if (state.Environment.Display.InPreviewMode()) state.Environment.Display.LeavePreviewMode();
  try {
    if (state.Batch.HistogramSavePending) SaveHistogram(state);
  } catch (const ProgramExit&) {
    // A second break while saving: the save is abandoned, the code stays.
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  // Placed after the try block so that it also runs when the save was broken off.
  DiscardOutputFiles();  // whatever was not finished leaves no file behind
  RemoveStandardInputCopy();
  if (outOfMemory) {
    state.Environment.Sink.WriteErr("Fatal error: Out of memory! (Huevat needs 400,000-540,000 Bytes)\n");
    // Lack of memory outranks whatever code the run had reached.
    return ExitOutOfMemory;
  }
  // Scripts must notice a series whose histogram could not be kept.
  if (state.Batch.HistogramSaveFailed && (code == ExitOk || code == ExitSkipped)) code = ExitOutputError;
  return code;
}

}  // namespace

std::string ShownInputName(const RunState& state) {
  // The working file is shown as "-". Without the test for an empty name, an input name not yet
  // set would equal an unset copy name and show as "-" too.
  if (!state.Batch.StandardInputName.empty() && state.Batch.InputFileName == state.Batch.StandardInputName)
    return std::string(StandardStreamName);
  return ShownName(state.Batch.InputFileName, state.Batch.InputFileWritten);
}

std::string ShownOutputName(const RunState& state) {
  if (state.Options.OutputToStandardOutput) return std::string(StandardStreamName);
  return ShownName(state.Batch.OutputFileName, state.Batch.OutputFileWritten, true);
}

// Call it after the output is in place, since it looks for the file. The key must be formed just
// as the lookups in ConvertFoundFile and OutputsWrittenBefore form theirs, or repeats go
// unnoticed.
void NoteOutputWritten(RunState& state, const std::string& outputName) {
  // Devices (/dev/null) take any number of pictures, as designed.
  if (RegularFileExists(outputName))
    state.Batch.WrittenOutputs.insert(ShortPath83(FullPathName(outputName), state.Environment.Names));
}

bool SaveHistogramAs(RunState& state, const Histogram& histogram, const std::string& name,
                     const std::string& written) {
  // The outcome completes the line begun here.
  if (!state.Msg.Quiet()) {
    if (state.Con.Column() != 0) state.Con.EndLine();  // a previewing pass's header
    state.Con.Write("Saving histogram...");
  }
  // Nothing is thrown here for a failed save: the result picks the text that ends the line, and
  // anything but Saved returns false.
  HistogramSaveResult result = SaveHistogramFile(histogram, name);
  switch (result) {
    case HistogramSaveResult::Saved:
      state.Msg.CompleteLine("Ok.");
      break;
    case HistogramSaveResult::CantCreate:
      state.Msg.CompleteLine("Can't create " + ShownName(name, written, true) + "!");
      break;
    case HistogramSaveResult::DiskError:
      state.Msg.CompleteLine("Disk error!");
      break;
  }
  return result == HistogramSaveResult::Saved;
}

// Updates both histogram flags of the batch. Without a file name there is nothing to keep, so only
// the pending flag is cleared.
void SaveHistogram(RunState& state) {
  const std::string& name = state.Options.HistogramWriteFile;
  if (name.empty()) {
    state.Batch.HistogramSavePending = false;
    return;
  }
  // The lock is asked for before the file is written, not after.
  LockHistogramWriteFile(state);
  // A failed save keeps the histogram pending, so the series is not lost.
  bool saved = SaveHistogramAs(state, state.Hist, name, state.Options.HistogramWriteFileWritten);
  state.Batch.HistogramSavePending = !saved;
  state.Batch.HistogramSaveFailed = !saved;
}

RunState::RunState(RunEnvironment& environment, Console& console)
    : Environment(environment), Con(console), Msg(console, environment.Keys, ParsedOptions), Timer(environment.Clock) {}

int RunProgram(const std::vector<std::string>& args, RunEnvironment& environment) {
  // Declared before the state, which refers to it, so it is destroyed after it.
  Console console(environment.Sink);
  std::unique_ptr<RunState> state;
  try {
    // Has its own try block because ExitHandler needs a state, and there is none if this
    // allocation fails.
    state = std::make_unique<RunState>(environment, console);
  } catch (const std::bad_alloc&) {
    environment.Sink.WriteErr("Fatal error: Out of memory! (Huevat needs 400,000-540,000 Bytes)\n");
    return ExitOutOfMemory;
  }
  state->Timer.Calibrate();
  int code = ExitOk;
  bool outOfMemory = false;
  try {
    code = RunBatch(*state, args);
  } catch (const ProgramExit& exit) {
    code = exit.Code;
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  // Normal ends, ProgramExit and lack of memory all meet here, so clean-up is done in one place.
  return ExitHandler(*state, code, outOfMemory);
}
