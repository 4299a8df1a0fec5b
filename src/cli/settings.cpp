/*
 * Derives the settings for one picture's conversion from the command line's record. Most fields
 * are copied as they stand; the histogram use and the thread count are worked out here. File names
 * stay behind, and the source record is not changed.
 */
#include "cli/settings.h"

#include <algorithm>

#include "platform/processors.h"

// Without a thread count of its own, each picture gets the processors divided by the jobs: 8
// processors and 3 jobs give 2 threads, and 16 jobs give 0, raised to 1.
ConversionSettings ConversionSettingsOf(const Settings& settings) {
  ConversionSettings conversion;
  conversion.OutputTypeFromExtension = settings.OutputTypeFromExtension;
  conversion.GrayOutput = settings.GrayOutput;
  conversion.PalettedOutput = settings.PalettedOutput;
  conversion.OutputBits = settings.OutputBits;
  conversion.PreviewWanted = settings.DisplayWanted;
  conversion.ShrinkFactor = settings.ShrinkFactor;
  conversion.Mirror = settings.Mirror;
  conversion.Flip = settings.Flip;
  conversion.Brightness = settings.Brightness;
  conversion.Contrast = settings.Contrast;
  for (int c = 0; c < 3; ++c) conversion.Gamma[c] = settings.Gamma[c];
  conversion.DepthReduction = settings.DepthReduction;
  conversion.FirstEntry = settings.FirstEntry;
  conversion.MaxColors = settings.MaxColors;
  conversion.AssignMethod = settings.AssignMethod;
  conversion.ErrorLimit = settings.ErrorLimit;
  // The names only decide the kind of use; with neither set, Histogram keeps its default, None.
  if (!settings.HistogramReadFile.empty())
    conversion.Histogram = HistogramUse::BuildFrom;
  else if (!settings.HistogramWriteFile.empty())
    conversion.Histogram = HistogramUse::AddTo;
  conversion.HistogramNew = settings.HistogramNew;
  conversion.HasBackground = settings.HasBackground;
  for (int c = 0; c < 3; ++c) conversion.Background[c] = settings.Background[c];
  // Pictures converted at once share the processors; --threads gives each
  // picture its own count.
  conversion.Threads = settings.Threads != 0
                           ? settings.Threads
                           : static_cast<uint16_t>(std::clamp(ProcessorsAvailable() / std::max<int>(settings.Jobs, 1), 1, 256));
  conversion.MaxPixels = settings.MaxPixels;
  conversion.HistogramVersion = settings.HistogramVersion;
  return conversion;
}
