// The command line's rendering of a conversion: its events as console text
// and preview calls, its report as statistics, skips, errors and exit codes.
#include <cstdio>
#include <new>

#include "cli/names.h"
#include "platform/breaks.h"
#include "platform/program_exit.h"
#include "run/state.h"

namespace {

// The closing carriage return puts the cursor back at the line's start, so the next counter
// overwrites this one. Padding to four places keeps the text equally long up to 9999.
std::string LineCounter(uint32_t line) {
  char text[32];
  std::snprintf(text, sizeof text, "%4u Lines\r", line);
  return text;
}

// The caller has already checked Quiet. With overflow set, only the histogram's fill is told, as
// no palette or output came of the picture.
void PrintStatistics(RunState& state, const ConversionStatistics& statistics, bool overflow) {
  Console& con = state.Con;
  // A previewing pass leaves its header line open; statistics start their own.
  if (con.Column() != 0) con.EndLine();
  if (statistics.HistogramBuilt) {
    con.Write("Histogram filled " + NumberText(statistics.HistogramFill) + "%");
    con.EndLine();
  }
  if (overflow) return;
  if (statistics.PaletteBuilt) {
    if (statistics.Previewed) {
      con.Write("Number of colors: " + NumberText(statistics.Colors));
      con.EndLine();
    }
    // High is exclusive, so each difference is the number of levels on that axis: Low 10, 20, 30
    // and High 14, 25, 32 print as "4*5*2".
    std::string line = "Greatest color volume (opt.=1): ";
    for (int c = 0; c < 3; ++c) {
      if (c) line += "*";
      line += NumberText(statistics.GreatestHigh[c] - statistics.GreatestLow[c]);
    }
    line += " = " + NumberText(static_cast<int32_t>(statistics.GreatestVolume));
    con.Write(line);
    con.EndLine();
  }
  // Only a picture that is alone in the run shows its time here; for several, RunBatch prints one
  // total at the end.
  if (state.Batch.FilesFound == 1 && !state.Batch.MoreFiles) {
    char text[64];
    std::snprintf(text, sizeof text, "Elapsed time: %.3f s", statistics.ElapsedMilliseconds / 1000);
    con.Write(text);
    con.EndLine();
  }
  // Every part above has ended its own line, so this leaves a blank line after the statistics.
  con.EndLine();
}

}  // namespace

void ConsoleEvents::Text(ConversionText kind, std::string_view text) {
  switch (kind) {
    case ConversionText::Message:
      State.Msg.PrintMessage(text);
      break;
    case ConversionText::LinePiece:
      if (!State.Options.Quiet) State.Con.Write(text);
      break;
    case ConversionText::LineEnd:
      if (!State.Options.Quiet) State.Con.EndLine();
      break;
  }
}

// Returns true on every path, so the console never cancels through this call; breaks reach the
// conversion through its cancel request.
bool ConsoleEvents::Progress(const LineProgress& progress) {
  if (State.Options.Quiet || !progress.Counter) return true;
  // The index of the line just done. At Done 0 it wraps to 65535, which does no harm as that case
  // is tested first.
  const uint16_t y = static_cast<uint16_t>(progress.Done - 1);
  // Writes at the start, then every eighth line, and at the last: a picture of 20 lines shows 0,
  // 5, 13 and 20.
  if (progress.Done == 0 || y % 8 == 4 || y == progress.Lines - 1) State.Con.Write(LineCounter(progress.Done));
  return true;
}

void ConsoleEvents::PassEnded(const LineProgress& progress) {
  // The counter left the cursor at the start of its line; ending the line keeps the final count on
  // screen.
  if (!State.Options.Quiet && progress.Counter) State.Con.EndLine();
}

// The palette construction's counter, rewritten in place; "Break!" over it
// when no box can be split any more.
void ConsoleEvents::PaletteStep(PaletteEvent event, int steps, int colors) {
  if (State.Options.Quiet) return;
  Console& con = State.Con;
  switch (event) {
    case PaletteEvent::Step: {
      char text[48];
      std::snprintf(text, sizeof text, "%4d Steps ==> %3d Colors\r", steps, colors);
      con.Write(text);
      break;
    }
    case PaletteEvent::NoBoxLeft:
      con.Write("Break!");
      con.EndLine();
      break;
    case PaletteEvent::Finished:
      con.EndLine();
      break;
  }
}

bool ConsoleEvents::EnterPreview() { return State.Environment.Display.EnterPreviewMode(); }

void ConsoleEvents::PreviewPalette(const Palette& palette) { State.Environment.Display.LoadDac(palette); }

void ConsoleEvents::PreviewLine(const uint8_t* indexes, uint16_t count, uint16_t y) {
  State.Environment.Display.ShowPreviewLine(indexes, count, y);
}

void ConsoleEvents::WaitAfterPreview() {
  // PausedTime may be null, and then the wait is not timed.
  const uint32_t start = PausedTime ? State.Timer.ReadTicks() : 0;
  State.Environment.Display.WaitForKey(State.Environment.Keys);
  // Added rather than assigned, so several waits sum up.
  if (PausedTime) *PausedTime += State.Timer.ElapsedMilliseconds(start, State.Timer.ReadTicks());
}

void ConsoleEvents::LeavePreview() { State.Environment.Display.LeavePreviewMode(); }

// Gives the exit code for an error that ends the run. Under --keep-going, unreadable pictures do
// not come through here; RunBatch gives them ExitInputError.
int ExitCodeOf(ConversionError error) {
  switch (error) {
    case ConversionError::None:
    case ConversionError::NothingToDo:
      return ExitOk;
    case ConversionError::HistogramUnavailable:
    case ConversionError::CantOpenInput:
    case ConversionError::BadInput:
    case ConversionError::PictureTooLarge:
      return ExitInputError;
    // An unsupported input counts as an option error here, although Unreadable treats it as a
    // picture to skip under --keep-going.
    case ConversionError::UnsupportedInput:
    case ConversionError::UnsupportedOutput:
    case ConversionError::OutputTypeRefused:
    case ConversionError::BadSettings:
      return ExitOptionError;
    case ConversionError::CantCreateOutput:
    case ConversionError::WriteError:
      return ExitOutputError;
    case ConversionError::HistogramFull:
      return ExitHistogramFull;
    case ConversionError::OutOfMemory:
      return ExitOutOfMemory;
    case ConversionError::Canceled:
      return ExitUserBreak;
  }
  // The switch has no default and names every error; this answers for a value outside the
  // enumeration.
  return ExitOptionError;
}

// Returns only when the batch may go on: for an existing output, a skipped picture or a converted
// one. Everything else leaves by an exception.
void RenderOutcome(RunState& state, const PictureOutcome& outcome) {
  BatchState& batch = state.Batch;
  switch (outcome.What) {
    case PictureOutcome::Kind::Refused:
      // There is no break after this call, so it relies on ErrorExit not returning; otherwise
      // control would run on into the Exists case.
      state.Msg.ErrorExit(outcome.Code, outcome.Text);
    case PictureOutcome::Kind::Exists:
      state.Msg.PrintMessage(outcome.Text);
      batch.FilesSkipped++;
      return;
    case PictureOutcome::Kind::Converted:
      break;
  }
  const ConversionReport& report = outcome.Report;
  // Taken over before the outcome is looked at, so a skipped picture hands its carry on as well.
  // ConvertFoundFile gives it to the next picture.
  batch.Carry = report.Carry;
  batch.PausedTime += report.Statistics.PausedMilliseconds;
  switch (report.Outcome) {
    case ConversionOutcome::Skipped:
      // No output was made; an unreadable -hr file also tells in the exit code.
      batch.FilesSkipped++;
      if (report.Error == ConversionError::HistogramUnavailable) batch.HistogramReadFailed = true;
      return;
    case ConversionOutcome::Converted:
      if (!state.Options.Quiet) PrintStatistics(state, report.Statistics, false);
      return;
    case ConversionOutcome::Failed:
      break;
  }
  switch (report.Error) {
    case ConversionError::HistogramFull:
      batch.HistogramOverflow = true;
      if (!state.Options.Quiet) PrintStatistics(state, report.Statistics, true);
      throw ProgramExit(ExitHistogramFull);
    case ConversionError::Canceled:
      ClearBreak();  // the exit path may write to the console itself
      throw ProgramExit(ExitUserBreak);
    case ConversionError::OutOfMemory:
      // Rethrown as an ordinary allocation failure, so RunProgram handles it like one met outside
      // a conversion.
      throw std::bad_alloc();
    default:
      state.Msg.ErrorExit(ExitCodeOf(report.Error), report.Message);
  }
}
