#pragma once
// The GIF writer's LZW coding, byte by byte, for a loop elsewhere to run
// beside its own work: coding waits on one chain of table loads, and the
// processor can fill that wait with another loop's instructions. A run is
// a stretch of bytes that no rule but the table's can decide; the writer
// decides everything at its ends.
#include <algorithm>
#include <cstdint>

namespace gif_coder {

constexpr uint32_t SlotCount = 16384;
constexpr uint32_t LongestGoingOn = 95;  // a string of 96 bytes is emitted, whether found or not

// The entry key of (prefix id, byte): an entry matches when it differs
// only in its id, below bit 12, and no entry is 0, the empty mark.
inline uint32_t EntryKey(uint32_t prefixId, uint32_t k) { return (prefixId + 1) << 20 | k << 12; }

// mask ? ifSet : ifClear, for a mask of all ones or zeros that is as good
// as random: GCC turns the plain forms into branches or into three
// operations on the chain from code to code.
inline uint32_t Pick(uint32_t mask, uint32_t ifSet, uint32_t ifClear) {
#if defined(__GNUC__) && defined(__x86_64__)
  asm("test %[m], %[m]\n\tcmovnz %[s], %[r]" : [r] "+r"(ifClear) : [m] "r"(mask), [s] "r"(ifSet) : "cc");
  return ifClear;
#else
  return ifClear ^ ((ifSet ^ ifClear) & mask);
#endif
}

// Two picks on one mask.
inline void Pick(uint32_t mask, uint32_t& a, uint32_t ifSetA, uint32_t& b, uint32_t ifSetB) {
#if defined(__GNUC__) && defined(__x86_64__)
  asm("test %[m], %[m]\n\tcmovnz %[sa], %[a]\n\tcmovnz %[sb], %[b]"
      : [a] "+r"(a), [b] "+r"(b)
      : [m] "r"(mask), [sa] "r"(ifSetA), [sb] "r"(ifSetB)
      : "cc");
#else
  a ^= (ifSetA ^ a) & mask;
  b ^= (ifSetB ^ b) & mask;
#endif
}

}  // namespace gif_coder

// A run: the writer's tables, the string so far, and the next byte's
// lookup already begun. It is a plain value so that the loop running it
// keeps it in registers.
struct GifRun {
  bool Active = false;  // false: nothing is left to code
  uint32_t* Slots = nullptr;
  const uint16_t* RootIds = nullptr;
  const uint32_t* KMix = nullptr;
  uint32_t IdFactor = 1;
  uint32_t Prefix = 0;  // the id of the string so far
  uint32_t Length = 0;
  uint32_t NextCode = 0;
  uint16_t* Pending = nullptr;
  const uint8_t* Pixel = nullptr;  // after the byte being looked up
  const uint8_t* Stop = nullptr;
  uint32_t CodeStop = 0;
  uint32_t K = 0;  // the byte being looked up, its entry key, slot and that slot's entry
  uint32_t Key = 0;
  uint32_t Slot = 0;
  uint32_t Entry = 0;
};

// Codes the byte being looked up; false when the run has ended there (the
// writer's Resume then decides what comes next).
[[gnu::always_inline]] inline bool GifStep(GifRun& run) {
  using gif_coder::Pick;
  uint32_t entry = run.Entry;
  uint32_t slot = run.Slot;
  const uint32_t key = run.Key;
  while (std::min(entry ^ key, entry) >= 4096) {
    slot = (slot + 1) & (gif_coder::SlotCount - 1);
    entry = run.Slots[slot];
  }
  // All ones when found: from the sign of a difference, so that the
  // compiler does not branch on it.
  const uint32_t found = static_cast<uint32_t>((static_cast<int64_t>(entry ^ key) - 4096) >> 63);
  *run.Pending = static_cast<uint16_t>(run.Prefix);
  run.Pending += 1 + static_cast<int32_t>(found);
  const uint32_t added = key | (run.NextCode * run.IdFactor & 0xFFF);
  run.Slots[slot] = Pick(found, entry, added);
  run.NextCode += 1 + found;
  run.Length = (run.Length & found) + 1;
  const uint32_t root = run.RootIds[run.K];
  const uint32_t goOn = entry & 0xFFF;
  run.Prefix = Pick(found, goOn, root);
  if (run.Pixel == run.Stop || run.Length > gif_coder::LongestGoingOn || run.NextCode >= run.CodeStop) return false;
  // Both entries the next byte may need, loaded before the choice.
  const uint32_t k = *run.Pixel++;
  const uint32_t mix = run.KMix[k];
  const uint32_t slotOn = goOn ^ mix;
  const uint32_t slotNew = root ^ mix;
  const uint32_t entryOn = run.Slots[slotOn];
  const uint32_t entryNew = run.Slots[slotNew];
  slot = slotNew;
  entry = entryNew;
  Pick(found, slot, slotOn, entry, entryOn);
  run.Slot = slot;
  run.Entry = entry;
  run.Key = gif_coder::EntryKey(run.Prefix, k);
  run.K = k;
  return true;
}

// Lines handed to the GIF writer to be coded by runs: Feed, Begin, then
// GifStep and Resume until the run is not Active; Drain does all that at
// once. The lines must stay as they are until then.
class GifFeed {
 public:
  virtual void Feed(const uint8_t* const lines[], int count) = 0;
  virtual GifRun Begin() = 0;
  virtual GifRun Resume(GifRun ended) = 0;
  void Drain(GifRun run) {
    while (run.Active) {
      while (GifStep(run)) {
      }
      run = Resume(run);
    }
  }

 protected:
  ~GifFeed() = default;
};
