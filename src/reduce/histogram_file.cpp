#include "reduce/histogram_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/little_endian.h"

namespace {

constexpr uint32_t DirectoryOffset = 4;
constexpr uint32_t DirectoryBytes = 2 * HistogramPlanes + 4;
constexpr uint32_t PlanesOffset = DirectoryOffset + DirectoryBytes;  // 136
constexpr uint32_t CubeCells = HistogramPlanes * PlaneCells;


uint32_t CubeIndex(int red, uint32_t cell) { return static_cast<uint32_t>(red) * PlaneCells + cell; }

// A file's contents, held apart until all of it has been checked, so that a
// damaged file changes nothing in memory.
struct HistogramImage {
  std::vector<uint8_t> Cells = std::vector<uint8_t>(CubeCells);
  std::vector<OverflowEntry> Overflow;
  std::vector<HighCountEntry> HighCounts;
};

// Checks that every count the histogram code will look up exists (cells of
// 128 and more, high counts of entries that claim one), and gives the sum
// of all counts. False when something is missing.
bool CheckImage(const HistogramImage& image, uint32_t& sum) {
  const size_t entries = image.Overflow.size();
  std::vector<int16_t> entryOfCell(CubeCells, -1);  // first match, as the lookups find it
  for (size_t i = 0; i < entries; ++i) {
    const OverflowEntry& entry = image.Overflow[i];
    if (entry.CellNumber >= PlaneCells) continue;
    int16_t& slot = entryOfCell[CubeIndex(entry.Control & 63, entry.CellNumber)];
    if (slot < 0) slot = static_cast<int16_t>(i);
  }
  std::vector<int16_t> highOfEntry(entries, -1);
  for (size_t j = 0; j < image.HighCounts.size(); ++j) {
    uint16_t reference = image.HighCounts[j].Reference;
    if (reference < HighCountReferenceBase || (reference - HighCountReferenceBase) % 4 != 0) return false;
    size_t index = (reference - HighCountReferenceBase) / 4u;
    if (index >= entries) return false;
    if (highOfEntry[index] < 0) highOfEntry[index] = static_cast<int16_t>(j);
  }
  for (size_t i = 0; i < entries; ++i)
    if ((image.Overflow[i].Control & 64) && highOfEntry[i] < 0) return false;

  uint64_t total = 0;
  for (uint32_t index = 0; index < CubeCells; ++index) {
    uint8_t byte = image.Cells[index];
    if (byte < 128) {
      total += byte;
      continue;
    }
    int16_t entry = entryOfCell[index];
    if (entry < 0) return false;
    uint16_t control = image.Overflow[entry].Control;
    total += (control & 0xFF80u) + (byte & 0x7Fu);
    if (control & 64) total += uint64_t{image.HighCounts[highOfEntry[entry]].HighCount} << 16;
  }
  sum = static_cast<uint32_t>(total);  // the total is a 32-bit count, as when counting
  return true;
}

}  // namespace

size_t PackPlane(const uint8_t* plane, uint8_t* packed) {
  size_t length = 0;
  uint32_t cell = 0;
  for (;;) {
    uint32_t limit = std::min<uint32_t>(PlaneCells - cell, 255);
    uint32_t zeros = 0;
    while (zeros < limit && plane[cell + zeros] == 0) ++zeros;
    packed[length++] = static_cast<uint8_t>(zeros);
    cell += zeros;
    if (cell == PlaneCells) return length;
    limit = std::min<uint32_t>(PlaneCells - cell, 255);
    uint32_t literals = 0;
    while (literals < limit && plane[cell + literals] != 0) ++literals;
    packed[length++] = static_cast<uint8_t>(literals);
    std::memcpy(packed + length, plane + cell, literals);
    length += literals;
    cell += literals;
    if (cell == PlaneCells) return length;
  }
}

bool UnpackPlane(const uint8_t* packed, size_t length, uint8_t* plane) {
  size_t position = 0;
  uint32_t remaining = PlaneCells;
  for (;;) {
    if (position >= length) return false;
    uint8_t zeros = packed[position++];
    if (zeros > remaining) return false;
    std::memset(plane, 0, zeros);
    plane += zeros;
    remaining -= zeros;
    if (remaining == 0) return true;
    if (position >= length) return false;
    uint8_t literals = packed[position++];
    if (literals > remaining || literals > length - position) return false;
    std::memcpy(plane, packed + position, literals);
    position += literals;
    plane += literals;
    remaining -= literals;
    if (remaining == 0) return true;
  }
}

HistogramImageResult ReadHistogramImage(DataStream& stream, Histogram& histogram) {
  uint8_t tag[4];
  stream.Read(tag, sizeof tag);
  if (std::memcmp(tag, "KVT", 3) != 0 || tag[3] < '1') return HistogramImageResult::Corrupt;
  if (tag[3] > '1') return HistogramImageResult::LaterVersion;

  uint8_t directory[DirectoryBytes];
  stream.Read(directory, DirectoryBytes);
  uint16_t overflowCount = GetWord(directory + 2 * HistogramPlanes);
  uint16_t highCountCount = GetWord(directory + 2 * HistogramPlanes + 2);
  if (overflowCount > OverflowCapacity || highCountCount > HighCountCapacity) return HistogramImageResult::Corrupt;

  HistogramImage image;
  uint8_t packed[PackBufferSize];
  for (int red = 0; red < HistogramPlanes; ++red) {
    uint16_t length = GetWord(directory + 2 * red);
    if (length > PackBufferSize) return HistogramImageResult::Corrupt;
    stream.Read(packed, length);
    if (!UnpackPlane(packed, length, image.Cells.data() + CubeIndex(red, 0))) return HistogramImageResult::Corrupt;
  }

  std::vector<uint8_t> tables(4u * overflowCount + 4u * highCountCount + 4);
  stream.Read(tables.data(), static_cast<uint32_t>(tables.size()));
  // A file that ends early is damaged too: what is missing would read as zeros.
  if (stream.Status != StreamOk) return HistogramImageResult::Corrupt;
  const uint8_t* bytes = tables.data();
  for (uint32_t i = 0; i < overflowCount; ++i, bytes += 4) image.Overflow.push_back({GetWord(bytes), GetWord(bytes + 2)});
  for (uint32_t i = 0; i < highCountCount; ++i, bytes += 4)
    image.HighCounts.push_back({GetWord(bytes), GetWord(bytes + 2)});
  // The stored total is not used: a total above the counts (a histogram
  // that filled up) would upset the palette construction, which relies on
  // the two being equal.

  uint32_t sum = 0;
  if (!CheckImage(image, sum)) return HistogramImageResult::Corrupt;

  for (int red = 0; red < HistogramPlanes; ++red)
    std::memcpy(histogram.Planes[red], image.Cells.data() + CubeIndex(red, 0), PlaneCells);
  histogram.FreshPlanes = false;
  histogram.Overflow.fill({});
  std::copy(image.Overflow.begin(), image.Overflow.end(), histogram.Overflow.begin());
  histogram.OverflowCount = overflowCount;
  histogram.HighCounts.fill({});
  std::copy(image.HighCounts.begin(), image.HighCounts.end(), histogram.HighCounts.begin());
  histogram.HighCountCount = highCountCount;
  histogram.LookupHint = 0;
  histogram.HistogramTotal = static_cast<int32_t>(sum);
  return HistogramImageResult::Ok;
}

bool WriteHistogramImage(DataStream& stream, const Histogram& histogram) {
  stream.Seek(0);
  stream.Write("KVT1", 4);
  // The directory holds the packed lengths, known only once the planes are out.
  stream.Seek(PlanesOffset);
  uint8_t directory[DirectoryBytes];
  uint8_t packed[PackBufferSize];
  for (int red = 0; red < HistogramPlanes; ++red) {
    size_t length = PackPlane(histogram.Planes[red], packed);
    stream.Write(packed, static_cast<uint32_t>(length));
    PutWord(directory + 2 * red, static_cast<uint32_t>(length));
  }
  std::vector<uint8_t> tables(4u * histogram.OverflowCount + 4u * histogram.HighCountCount + 4);
  uint8_t* bytes = tables.data();
  for (uint32_t i = 0; i < histogram.OverflowCount; ++i, bytes += 4) {
    PutWord(bytes, histogram.Overflow[i].CellNumber);
    PutWord(bytes + 2, histogram.Overflow[i].Control);
  }
  for (uint32_t i = 0; i < histogram.HighCountCount; ++i, bytes += 4) {
    PutWord(bytes, histogram.HighCounts[i].Reference);
    PutWord(bytes + 2, histogram.HighCounts[i].HighCount);
  }
  uint32_t total = static_cast<uint32_t>(histogram.HistogramTotal);
  PutWord(bytes, total & 0xFFFF);
  PutWord(bytes + 2, total >> 16);
  stream.Write(tables.data(), static_cast<uint32_t>(tables.size()));
  PutWord(directory + 2 * HistogramPlanes, histogram.OverflowCount);
  PutWord(directory + 2 * HistogramPlanes + 2, histogram.HighCountCount);
  stream.Seek(DirectoryOffset);
  stream.Write(directory, DirectoryBytes);
  stream.Flush();
  return stream.Status == StreamOk;
}

HistogramLoadResult LoadHistogramFile(Histogram& histogram, const std::string& name) {
  std::unique_ptr<DataStream> stream = OpenInputFile(name, false);
  if (!stream || stream->Status != StreamOk) return HistogramLoadResult::Missing;
  switch (ReadHistogramImage(*stream, histogram)) {
    case HistogramImageResult::Ok:
      return HistogramLoadResult::Loaded;
    case HistogramImageResult::LaterVersion:
      return HistogramLoadResult::LaterVersion;
    case HistogramImageResult::Corrupt:
      break;
  }
  return HistogramLoadResult::Corrupt;
}

HistogramSaveResult SaveHistogramFile(const Histogram& histogram, const std::string& name) {
  // The old file stays until the new one is complete: a failed save must
  // not cost the histogram that was there.
  bool written = false;
  {
    std::unique_ptr<DataStream> stream = CreateOutputFile(name, false);
    if (!stream || stream->Status != StreamOk) return HistogramSaveResult::CantCreate;
    written = WriteHistogramImage(*stream, histogram);
  }
  if (!written) {
    DiscardOutputFile(name);
    return HistogramSaveResult::DiskError;
  }
  if (!CommitOutputFile(name)) return HistogramSaveResult::CantCreate;
  return HistogramSaveResult::Saved;
}
