#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/conversion_settings.h"
#include "common/kinds.h"

// The command line's option record; defaults are those the usage text states. Filled once
// by the option parser and read-only from then on: what changes from picture
// to picture is worked out in the run's per-picture plan.
struct Settings {
  std::string InputSpec;
  std::string OutputSpec;
  bool OutputTypeFromExtension = false;
  bool GrayOutput = false;
  bool PalettedOutput = false;
  uint8_t OutputBits = 24;
  bool Overwrite = false;
  std::string HistogramReadFile;
  std::string HistogramWriteFile;
  bool HistogramNew = false;
  bool DisplayWanted = true;
  bool DisplayGiven = false;             // +d or -d appeared
  bool Quiet = false;
  uint16_t ShrinkFactor = 1;
  bool Mirror = false;
  bool Flip = false;
  int16_t Brightness = 0;
  int16_t Contrast = 0;
  long double Gamma[3] = {1.0L, 1.0L, 1.0L};  // red, green, blue
  DepthReductionKind DepthReduction = DepthNone;
  uint16_t FirstEntry = 1;
  uint16_t MaxColors = 256;
  AssignMethodKind AssignMethod = AssignDither;
  uint16_t ErrorLimit = 12;
  // Long options (GNU style, beyond the classic set).
  uint16_t Jobs = 1;                     // --jobs: pictures converted at once
  uint16_t Threads = 0;                  // --threads: threads for one picture; 0: not given
  uint32_t MaxPixels = DefaultMaxPixels;  // --max-pixels: the largest picture taken
  int HistogramVersion = 1;              // --histogram-version: of the histograms counted and saved
  std::string MergeHistogramsFile;       // --merge-histograms: the sum's name
  std::vector<std::string> MergeInputs;  // the histogram names after it
  std::string MergeHistogramsFileWritten;  // both as written, for messages
  std::vector<std::string> MergeInputsWritten;
  // --input names after InputSpec, converted in the order given; -i
  // replaces them all. "-" alone stands for standard input.
  std::vector<std::string> MoreInputs;
  std::vector<std::string> MoreInputsWritten;
  bool TypeGiven = false;               // a type was named: --output keeps it
  std::string InputFormat;              // --input-format: extension standard input is read as
  std::string OutputFormat;             // --output-format: extension standard output is written as
  bool OutputToStandardOutput = false;  // --output -
  bool KeepGoing = false;               // --keep-going: an unreadable picture is skipped
  bool NoBanner = false;                // --no-banner
  bool HasBackground = false;           // --background: alpha is composited over it
  uint8_t Background[3] = {0, 0, 0};    // red, green, blue

  // The file names as the user wrote them (case kept, an added extension in
  // lower case, backslashes like the DOS forms above), for messages only.
  std::string InputSpecWritten;
  std::string OutputSpecWritten;
  std::string HistogramReadFileWritten;
  std::string HistogramWriteFileWritten;

  bool operator==(const Settings&) const = default;
};

// What the record asks of each picture's conversion. With both -hr and
// -hn/-ha given (refused at the first picture) the read file wins, as the
// plan always took it.
ConversionSettings ConversionSettingsOf(const Settings& settings);
