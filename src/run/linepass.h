#pragma once
// One pass over the output lines of a picture: count, assign, write, show.
// The driver runs it once or twice; a pass is its start, its lines and its end.
#include <cstdint>

#include "pipeline/linefetch.h"
#include "reduce/assign.h"
#include "run/line_handoff.h"

#include <memory>

struct ConversionState;

// What a pass sets up at its start and uses on every line.
struct LinePass {
  LineContext Line;
  AssignContext Assign;
  bool Assigns = false;       // the last pass of a picture that needs a palette it does not keep
  bool Writes = false;        // a writer exists and this is the last pass
  bool ShowsPreview = false;  // the preview is on and this is the last pass
  bool ShowsCounter = false;  // not quiet and no preview
  // Several lines at a time, on this thread (AssignLineGroup).
  bool AssignsGroups = false;
  // Set when the writer encodes on a thread of its own.
  std::unique_ptr<LineHandOff> HandOff;
  // Set when the first pass counts on a thread of its own.
  std::unique_ptr<LineHandOff> CountAhead;
  // Set when, on one thread, the writer codes a group's lines beside the
  // next group's assignment; the lines wait in Held until then.
  GifFeed* Feed = nullptr;
  std::vector<uint8_t> Held[GroupLines];
  int HeldCount = 0;
};

// Lets the series keep its counts, builds the palette, tells the header,
// makes the writer and starts the preview, as the pass needs.
void StartLinePass(ConversionState& state, LinePass& pass);
// Produces, counts, assigns, writes and shows output line y. False when the
// histogram has run full, which ends the pass.
bool RunLine(ConversionState& state, LinePass& pass, uint16_t y);
// Ends the counter line, takes the picture's end time and waits after a preview.
void EndLinePass(ConversionState& state, LinePass& pass);

void RunLinePass(ConversionState& state);
