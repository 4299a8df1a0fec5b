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

// Version 2: tag, total (8 bytes), number of cells (4), then the cells.
constexpr uint32_t WideHeaderBytes = 16;
// A cell takes a gap of 1 to 3 bytes and a count of 1 to 7 (44 bits).
constexpr uint32_t WideGapBytes = 3;
constexpr uint32_t WideCountBytes = 7;
constexpr uint32_t WideCellBytesMin = 2;
constexpr uint32_t WideCellBytesMax = WideGapBytes + WideCountBytes;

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

uint64_t GetQuadWord(const uint8_t* bytes) {
  return uint64_t{GetDoubleWord(bytes)} | uint64_t{GetDoubleWord(bytes + 4)} << 32;
}

void PutQuadWord(uint8_t* bytes, uint64_t value) {
  PutDoubleWord(bytes, static_cast<uint32_t>(value));
  PutDoubleWord(bytes + 4, static_cast<uint32_t>(value >> 32));
}

// Seven bits a byte, lowest first, the top bit set on every byte but the
// last: the counts of a histogram are mostly small, its gaps mostly 0.
void PutVarint(std::vector<uint8_t>& bytes, uint64_t value) {
  while (value >= 0x80) {
    bytes.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<uint8_t>(value));
}

// False for a number longer than maxBytes, one that runs past the end, or
// one not in its shortest form (a last byte 0 after others), so that a
// histogram has exactly one file.
bool GetVarint(const uint8_t* bytes, size_t size, size_t& position, uint32_t maxBytes, uint64_t& value) {
  value = 0;
  for (uint32_t i = 0; i < maxBytes; ++i) {
    if (position >= size) return false;
    const uint8_t byte = bytes[position++];
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if (byte < 0x80) return byte != 0 || i == 0;
  }
  return false;
}

// Walks the cells of a version 2 file's body, handing each index and count
// to cell. False when the body is not exactly count well-formed cells in
// ascending order whose counts add up to total.
template <class CellFunction>
bool WalkWideCells(const std::vector<uint8_t>& body, uint32_t count, uint64_t total, CellFunction cell) {
  size_t position = 0;
  uint64_t next = 0;  // the lowest index the next cell may have
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t gap = 0;
    uint64_t less = 0;
    if (!GetVarint(body.data(), body.size(), position, WideGapBytes, gap) ||
        !GetVarint(body.data(), body.size(), position, WideCountBytes, less))
      return false;
    const uint64_t index = next + gap;
    if (index >= CubeCells || less >= static_cast<uint64_t>(WideTotalLimit)) return false;
    sum += less + 1;
    if (sum > total) return false;
    cell(static_cast<uint32_t>(index), less + 1);
    next = index + 1;
  }
  return position == body.size() && sum == total;
}

HistogramImageResult ReadWideImage(DataStream& stream, Histogram& histogram) {
  uint8_t header[WideHeaderBytes - 4];
  stream.Read(header, sizeof header);
  if (stream.Status != StreamOk) return HistogramImageResult::Corrupt;
  const uint64_t total = GetQuadWord(header);
  const uint32_t count = GetDoubleWord(header + 8);
  if (total > static_cast<uint64_t>(WideTotalLimit) || count > CubeCells) return HistogramImageResult::Corrupt;
  // The body is taken only as large as the file is and its cells can be.
  const int64_t position = stream.GetPos();
  const int64_t size = stream.GetSize();
  if (position < 0 || size < position) return HistogramImageResult::Corrupt;
  const uint64_t bodyBytes = static_cast<uint64_t>(size - position);
  if (bodyBytes < uint64_t{count} * WideCellBytesMin || bodyBytes > uint64_t{count} * WideCellBytesMax)
    return HistogramImageResult::Corrupt;
  std::vector<uint8_t> body(bodyBytes);
  stream.Read(body.data(), static_cast<uint32_t>(bodyBytes));
  if (stream.Status != StreamOk) return HistogramImageResult::Corrupt;
  if (!WalkWideCells(body, count, total, [](uint32_t, uint64_t) {})) return HistogramImageResult::Corrupt;

  HistogramStart(histogram, 2);
  uint64_t* counts = histogram.WideCounts.get();
  WalkWideCells(body, count, total, [counts](uint32_t index, uint64_t n) { counts[index] = n; });
  histogram.HistogramTotal = static_cast<int64_t>(total);
  return HistogramImageResult::Ok;
}

bool WriteWideImage(DataStream& stream, const Histogram& histogram) {
  const uint64_t* counts = histogram.WideCounts.get();
  std::vector<uint8_t> bytes(WideHeaderBytes);
  std::memcpy(bytes.data(), "KVT2", 4);
  // The total written is the sum of the counts, so that a load can check
  // the cells against it (a picture broken off in its count leaves the
  // total in memory above them).
  uint64_t total = 0;
  uint32_t cells = 0;
  uint32_t next = 0;
  for (uint32_t index = 0; index < CubeCells; ++index) {
    if (counts[index] == 0) continue;
    PutVarint(bytes, index - next);
    PutVarint(bytes, counts[index] - 1);
    total += counts[index];
    ++cells;
    next = index + 1;
  }
  PutQuadWord(bytes.data() + 4, total);
  PutDoubleWord(bytes.data() + 12, cells);
  stream.Seek(0);
  stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  stream.Flush();
  return stream.Status == StreamOk;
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
  if (tag[3] == '2') return ReadWideImage(stream, histogram);
  if (tag[3] > '2') return HistogramImageResult::LaterVersion;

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
  histogram.Version = 1;
  histogram.FreshPlanes = false;
  histogram.Overflow.fill({});
  std::copy(image.Overflow.begin(), image.Overflow.end(), histogram.Overflow.begin());
  histogram.OverflowCount = overflowCount;
  histogram.HighCounts.fill({});
  std::copy(image.HighCounts.begin(), image.HighCounts.end(), histogram.HighCounts.begin());
  histogram.HighCountCount = highCountCount;
  histogram.LookupHint = 0;
  histogram.EntryIndexValid = false;
  histogram.HistogramTotal = static_cast<int32_t>(sum);
  return HistogramImageResult::Ok;
}

bool WriteHistogramImage(DataStream& stream, const Histogram& histogram) {
  if (histogram.Version == 2) return WriteWideImage(stream, histogram);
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
