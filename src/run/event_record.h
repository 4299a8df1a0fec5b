#pragma once
// A conversion's events kept in order, to be told again later to another
// sink: a picture converted on a worker of a parallel batch is rendered by
// the main thread in its turn. Beside the events the record keeps the
// points where the picture's output was finished and its histogram saved.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "run/conversion.h"

class EventRecord : public ConversionEvents {
 public:
  // Whether a preview can be shown at all, asked before the workers start.
  explicit EventRecord(bool previewWorks) : PreviewWorks(previewWorks) {}

  void Text(ConversionText kind, std::string_view text) override;
  bool Progress(const LineProgress& progress) override;
  void PassEnded(const LineProgress& progress) override;
  void PaletteStep(PaletteEvent event, int steps, int colors) override;
  bool EnterPreview() override;
  void PreviewPalette(const Palette& palette) override;
  void PreviewLine(const uint8_t* indexes, uint16_t count, uint16_t y) override;
  void WaitAfterPreview() override;
  void LeavePreview() override;

  void Commit(const std::string& name);  // the output is finished
  void MarkSave();                       // the histogram's save belongs here

  // Events recorded later that belong here: what comes between BeginSlot
  // and EndSlot goes to the place of the last MarkSlot.
  void MarkSlot();
  void BeginSlot();
  void EndSlot();

  // Tells the events again, in order; commits and saves go to their own
  // callbacks. A preview that will not open after all is left out.
  void Play(ConversionEvents& to, const std::function<void(const std::string&)>& commit,
            const std::function<void()>& save) const;

 private:
  enum class Kind : uint8_t { Text, Progress, PassEnded, PaletteStep, Enter, Colours, Line, Wait, Leave, Commit, Save, Slot };
  struct Event {
    Kind What;
    std::string Bytes;  // text, name, palette or line
    ConversionText TextKind = ConversionText::Message;
    LineProgress Where{};
    PaletteEvent Step = PaletteEvent::Step;
    int Steps = 0;
    int Colors = 0;
  };
  bool PreviewWorks;
  std::vector<Event> Events;
  size_t Slot = 0;
  std::vector<Event> Later;
};
