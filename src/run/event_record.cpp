/*
 * Turns each event call into one entry at the end of a list, and Play later walks that list from
 * the front and makes the same calls on another sink. Text, names, palettes and lines are copied
 * into the entry's byte string, so nothing refers to the caller's buffers afterwards. The list can
 * also be filled out of order through a slot: MarkSlot, then BeginSlot, the late events, then
 * EndSlot.
 */
#include "run/event_record.h"

#include <algorithm>

void EventRecord::Text(ConversionText kind, std::string_view text) {
  Event event{Kind::Text, std::string(text)};
  event.TextKind = kind;
  Events.push_back(std::move(event));
}

// Nobody can ask for a break while recording, so the answer is true and the conversion goes on.
bool EventRecord::Progress(const LineProgress& progress) {
  Event event{Kind::Progress, {}};
  event.Where = progress;
  Events.push_back(std::move(event));
  return true;
}

void EventRecord::PassEnded(const LineProgress& progress) {
  Event event{Kind::PassEnded, {}};
  event.Where = progress;
  Events.push_back(std::move(event));
}

void EventRecord::PaletteStep(PaletteEvent step, int steps, int colors) {
  Event event{Kind::PaletteStep, {}};
  event.Step = step;
  event.Steps = steps;
  event.Colors = colors;
  Events.push_back(std::move(event));
}

// A refusal records nothing, so Play has no preview to open either.
bool EventRecord::EnterPreview() {
  if (!PreviewWorks) return false;
  Events.push_back({Kind::Enter, {}});
  return true;
}

void EventRecord::PreviewPalette(const Palette& palette) {
  Events.push_back({Kind::Colours, std::string(palette.begin(), palette.end())});
}

// The width is kept as the length of the bytes, and the row travels in Where.Done.
void EventRecord::PreviewLine(const uint8_t* indexes, uint16_t count, uint16_t y) {
  Event event{Kind::Line, std::string(indexes, indexes + count)};
  event.Where.Done = y;
  Events.push_back(std::move(event));
}

void EventRecord::WaitAfterPreview() { Events.push_back({Kind::Wait, {}}); }
void EventRecord::LeavePreview() { Events.push_back({Kind::Leave, {}}); }
void EventRecord::Commit(const std::string& name) { Events.push_back({Kind::Commit, name}); }
void EventRecord::MarkSave() { Events.push_back({Kind::Save, {}}); }

void EventRecord::MarkSlot() {
  Slot = Events.size();
  Events.push_back({Kind::Slot, {}});
}

void EventRecord::BeginSlot() {
  Later = std::move(Events);
  // A moved-from vector has no promised content, so it is emptied before the late events go in.
  Events.clear();
}

// Needs a MarkSlot and a BeginSlot before it, as Slot indexes the list set aside. With A, slot, B
// and Slot 1, late events X and Y give A, B after the erase and A, X, Y, B after the insert. With
// no late events the placeholder just goes.
void EventRecord::EndSlot() {
  std::vector<Event> filled = std::move(Events);
  Events = std::move(Later);
  Events.erase(Events.begin() + static_cast<std::ptrdiff_t>(Slot));
  Events.insert(Events.begin() + static_cast<std::ptrdiff_t>(Slot), std::make_move_iterator(filled.begin()),
                std::make_move_iterator(filled.end()));
}

void EventRecord::Play(ConversionEvents& to, const std::function<void(const std::string&)>& commit,
                       const std::function<void()>& save) const {
  bool previewShown = false;
  for (const Event& event : Events) {
    switch (event.What) {
      case Kind::Text:
        to.Text(event.TextKind, event.Bytes);
        break;
      case Kind::Progress:
        to.Progress(event.Where);  // a break shows at the next console text
        break;
      case Kind::PassEnded:
        to.PassEnded(event.Where);
        break;
      case Kind::PaletteStep:
        to.PaletteStep(event.Step, event.Steps, event.Colors);
        break;
      case Kind::Enter:
        // The sink's present answer decides, not the one given while recording.
        previewShown = to.EnterPreview();
        break;
      case Kind::Colours:
        if (previewShown) {
          Palette palette{};
          std::copy(event.Bytes.begin(), event.Bytes.end(), palette.begin());
          to.PreviewPalette(palette);
        }
        break;
      case Kind::Line:
        if (previewShown)
          to.PreviewLine(reinterpret_cast<const uint8_t*>(event.Bytes.data()),
                         static_cast<uint16_t>(event.Bytes.size()), event.Where.Done);
        break;
      case Kind::Wait:
        if (previewShown) to.WaitAfterPreview();
        break;
      case Kind::Leave:
        if (previewShown) to.LeavePreview();
        previewShown = false;
        break;
      case Kind::Commit:
        commit(event.Bytes);
        break;
      case Kind::Save:
        save();
        break;
      // A slot that was never filled plays as nothing.
      case Kind::Slot:
        break;
    }
  }
}
