/*
 * Checks that histograms survive a trip through their file format and that damaged files are
 * refused. WriteHistogramImage and ReadHistogramImage run on memory streams, SaveHistogramFile and
 * LoadHistogramFile on a temporary directory. Version 1 packs 64 planes of byte counts, with
 * overflow and high-count tables for larger values; version 2 lists the non-empty cells with
 * counts of variable length. Valid files are built by hand in ValidParts and WideFile and then
 * damaged case by case. A refused load must leave the histogram as it was, which the tests see by
 * filling it first and comparing Snapshots around the load.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reduce/histogram_file.h"
#include "../support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A histogram with its own planes, independent of the allocation routine.
struct OwnedHistogram {
  // Planes holds pointers into Storage, 4096 cells apart, so Storage has to be set before they are
  // computed and must not be replaced alone.
  OwnedHistogram() {
    H = std::make_unique<Histogram>();
    H->Storage.reset(static_cast<uint8_t*>(std::malloc(HistogramPlanes * PlaneCells)));
    std::memset(H->Storage.get(), 0, HistogramPlanes * PlaneCells);
    for (int r = 0; r < HistogramPlanes; ++r) H->Planes[r] = H->Storage.get() + r * PlaneCells;
  }
  Histogram& operator*() { return *H; }
  Histogram* operator->() { return H.get(); }
  std::unique_ptr<Histogram> H;
};

// Everything a load may change, for before/after comparisons.
struct Snapshot {
  // Copies only the table entries in use, as counted by OverflowCount and HighCountCount.
  // WideCounts is left out, so version 2 tests have to look at those counts themselves.
  explicit Snapshot(const Histogram& h)
      : Cells(h.Storage.get(), h.Storage.get() + HistogramPlanes * PlaneCells),
        OverflowCount(h.OverflowCount),
        HighCountCount(h.HighCountCount),
        LookupHint(h.LookupHint),
        Version(h.Version),
        Total(h.HistogramTotal) {
    for (int i = 0; i < OverflowCount; ++i) Overflow.push_back({h.Overflow[i].CellNumber, h.Overflow[i].Control});
    for (int i = 0; i < HighCountCount; ++i) High.push_back({h.HighCounts[i].Reference, h.HighCounts[i].HighCount});
  }
  bool operator==(const Snapshot&) const = default;
  Bytes Cells;
  uint16_t OverflowCount, HighCountCount, LookupHint;
  int Version;
  int64_t Total;
  std::vector<std::pair<uint16_t, uint16_t>> Overflow, High;
};

// Something recognisable, so a refused load can be seen to change nothing.
void FillDistinctive(Histogram& h) {
  for (int r = 0; r < HistogramPlanes; ++r)
    for (int c = 0; c < PlaneCells; ++c) h.Planes[r][c] = static_cast<uint8_t>((r + c) % 7);
  h.Overflow[0] = {1, 2};
  h.Overflow[1] = {3, 4};
  h.OverflowCount = 2;
  h.HighCounts[0] = {6214, 9};
  h.HighCountCount = 1;
  h.LookupHint = 1;
  h.HistogramTotal = 4242;
}

// A group is a zero run, a literal count and the literals. 16 x 255 + 16 = 4096 zeros; the last
// run fills the plane, so no literal count follows it, and the length is 33 bytes.
Bytes ZeroPlane() {  // 16 groups 255, 0 and a final 16
  Bytes packed;
  for (int i = 0; i < 16; ++i) packed.insert(packed.end(), {255, 0});
  packed.push_back(16);
  return packed;
}

// The leading group has no zeros and one literal. The runs after it cover 16 x 255 + 15 = 4095
// cells, for 36 bytes in all.
Bytes FirstCellPlane(uint8_t value) {  // cell 0 = value, 4095 zeros
  Bytes packed = {0, 1, value};
  for (int i = 0; i < 16; ++i) packed.insert(packed.end(), {255, 0});
  packed.push_back(15);
  return packed;
}

void Put16(Bytes& bytes, uint16_t value) { testing_support::PutU16(bytes, value); }

// A file put together field by field, so that single fields can be damaged.
struct FileParts {
  std::vector<Bytes> Planes = std::vector<Bytes>(HistogramPlanes, ZeroPlane());
  std::vector<OverflowEntry> Overflow;
  std::vector<HighCountEntry> High;
  int32_t Total = 0;
  int OverflowCountField = -1;  // -1: the real count
  int HighCountField = -1;
  int LengthOfPlane7 = -1;
  std::string Tag = "KVT1";

  // Writes the version 1 order: tag, 64 plane lengths, the two table counts, packed planes,
  // overflow entries, high counts, total. A count field that is not negative replaces the real
  // count, so a file can claim more entries than it holds.
  Bytes Build() const {
    Bytes file(Tag.begin(), Tag.end());
    for (int r = 0; r < HistogramPlanes; ++r)
      Put16(file, static_cast<uint16_t>(r == 7 && LengthOfPlane7 >= 0 ? LengthOfPlane7 : Planes[r].size()));
    Put16(file, static_cast<uint16_t>(OverflowCountField >= 0 ? OverflowCountField : Overflow.size()));
    Put16(file, static_cast<uint16_t>(HighCountField >= 0 ? HighCountField : High.size()));
    for (const Bytes& plane : Planes) file.insert(file.end(), plane.begin(), plane.end());
    for (const OverflowEntry& e : Overflow) {
      Put16(file, e.CellNumber);
      Put16(file, e.Control);
    }
    for (const HighCountEntry& e : High) {
      Put16(file, e.Reference);
      Put16(file, e.HighCount);
    }
    testing_support::PutU32(file, static_cast<uint32_t>(Total));
    return file;
  }
};

// Red 0: cell 0 holds 10. Red 2: cell 0 holds 3 x 128 + 2 = 386.
// Red 5: cell 0 holds 2 x 65536 = 131072. Sum 131468.
FileParts ValidParts() {
  FileParts parts;
  parts.Planes[0] = FirstCellPlane(10);
  parts.Planes[2] = FirstCellPlane(0x82);
  parts.Planes[5] = FirstCellPlane(0x80);
  // The low six bits of Control are the red level, 64 marks an entry that has a high count, and
  // the bits from 7 up count multiples of 128.
  parts.Overflow = {{0, 2 | (3 << 7)}, {0, 5 | 64}};
  // A reference is 6214 plus 4 for each overflow entry before the one meant, so 6218 belongs to
  // entry 1 and adds 2 x 65536.
  parts.High = {{6214 + 4 * 1, 2}};
  parts.Total = 131468;
  return parts;
}

HistogramImageResult ReadBytes(const Bytes& file, Histogram& histogram) {
  MemoryStream stream(file);
  return ReadHistogramImage(stream, histogram);
}

}  // namespace

// ---- Plane packing ----

TEST(HistogramFilePacking, SparsePlanePacksIntoThirtySevenBytes) {
  uint8_t plane[PlaneCells] = {};
  plane[3] = 5;
  plane[4] = 7;
  uint8_t packed[PackBufferSize];
  ASSERT_EQ(PackPlane(plane, packed), 37u);
  // Three zeros, two literals, 16 x 255 zeros and 11 more make 4096 cells, in 4 + 32 + 1 = 37
  // bytes.
  Bytes expected = {3, 2, 5, 7};
  for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {255, 0});
  expected.push_back(11);
  EXPECT_EQ(Bytes(packed, packed + 37), expected);
}

TEST(HistogramFilePacking, PackedLengthsAndRoundTrip) {
  struct Case {
    const char* What;
    std::function<uint8_t(int)> Cell;
    size_t Length;
  };
  // Without zeros, 16 groups of 2 + 255 bytes and one of 2 + 16 give 4130. Alternating, 2048
  // non-zero cells cost 3 bytes apiece and the final zero one more: 6145. For the last cell alone,
  // 16 x 2 bytes are followed by 15, 1, 1.
  const Case cases[] = {
      {"all zero", [](int) { return uint8_t{0}; }, 33},
      {"no zero", [](int c) { return static_cast<uint8_t>(c % 255 + 1); }, 4130},
      {"alternating, the longest", [](int c) { return static_cast<uint8_t>(c % 2 == 0 ? 200 : 0); }, 6145},
      {"last cell only", [](int c) { return static_cast<uint8_t>(c == 4095 ? 1 : 0); }, 35},
  };
  for (const Case& c : cases) {
    uint8_t plane[PlaneCells];
    for (int i = 0; i < PlaneCells; ++i) plane[i] = c.Cell(i);
    uint8_t packed[PackBufferSize];
    size_t length = PackPlane(plane, packed);
    EXPECT_EQ(length, c.Length) << c.What;
    uint8_t unpacked[PlaneCells];
    // The fill makes a zero cell that unpacking skipped show up in the comparison.
    std::memset(unpacked, 0xAA, sizeof unpacked);
    EXPECT_TRUE(UnpackPlane(packed, length, unpacked)) << c.What;
    EXPECT_EQ(std::memcmp(plane, unpacked, PlaneCells), 0) << c.What;
  }
}

TEST(HistogramFilePacking, NoZeroPlaneIsSixteenFullGroupsAndSixteen) {
  uint8_t plane[PlaneCells];
  std::memset(plane, 9, sizeof plane);
  uint8_t packed[PackBufferSize];
  ASSERT_EQ(PackPlane(plane, packed), 4130u);
  for (int g = 0; g < 16; ++g) {
    EXPECT_EQ(packed[257 * g], 0);
    EXPECT_EQ(packed[257 * g + 1], 255);
  }
  EXPECT_EQ(packed[4112], 0);
  EXPECT_EQ(packed[4113], 16);
}

TEST(HistogramFilePacking, UnpackRefusesWhatIsNotExactlyOnePlane) {
  Bytes overrun = ZeroPlane();
  overrun.back() = 17;  // 4097 zeros
  Bytes literalOverrun = ZeroPlane();
  literalOverrun.back() = 0;
  literalOverrun.push_back(17);  // 17 literals where 16 cells remain
  literalOverrun.insert(literalOverrun.end(), 17, 1);
  Bytes short32 = ZeroPlane();
  short32.pop_back();  // 4080 cells, then nothing
  struct Case {
    const char* What;
    Bytes Packed;
  };
  // Groups of nothing are well formed but never advance, so the input runs out with the plane
  // still unfilled.
  const Case cases[] = {
      {"empty", {}},
      {"zero run beyond the plane", overrun},
      {"literals beyond the plane", literalOverrun},
      {"ends after a zero run", short32},
      {"ends after literals", {3, 2, 5, 7}},
      {"literal count beyond the data", {0, 5, 1, 2}},
      {"groups of nothing", {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Sixteen guard bytes behind the plane reveal a write past its end; the plane's own cells are
    // not compared after a refusal.
    Bytes plane(PlaneCells + 16, 0xEE);
    EXPECT_FALSE(UnpackPlane(c.Packed.data(), c.Packed.size(), plane.data())) << c.What;
    EXPECT_TRUE(std::all_of(plane.begin() + PlaneCells, plane.end(), [](uint8_t b) { return b == 0xEE; }))
        << c.What;
  }
}

// ---- File contents, through a memory stream ----

TEST(HistogramFileImage, LayoutWithoutEscapes) {
  OwnedHistogram h;
  h->Planes[0][3] = 5;
  h->Planes[0][4] = 7;
  h->HistogramTotal = 12;
  MemoryStream stream;
  ASSERT_TRUE(WriteHistogramImage(stream, *h));
  const Bytes& file = stream.Bytes;
  // 136 is the tag of 4 bytes, 64 lengths of 2 and two counts of 2. Then come one plane of 37, 63
  // empty ones of 33 and the total of 4.
  ASSERT_EQ(file.size(), 136u + 37 + 63 * 33 + 4);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{'K', 'V', 'T', '1'}));
  EXPECT_EQ(file[4] | (file[5] << 8), 37);
  for (int r = 1; r < HistogramPlanes; ++r) EXPECT_EQ(file[4 + 2 * r] | (file[5 + 2 * r] << 8), 33) << r;
  EXPECT_EQ(Bytes(file.begin() + 132, file.begin() + 136), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Bytes(file.begin() + 136, file.begin() + 140), (Bytes{3, 2, 5, 7}));
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), (Bytes{12, 0, 0, 0}));
}

TEST(HistogramFileImage, LayoutMatchesTheHandBuiltFile) {
  OwnedHistogram h;
  h->Planes[0][0] = 10;
  h->Planes[2][0] = 0x82;
  h->Planes[5][0] = 0x80;
  h->Overflow[0] = {0, 2 | (3 << 7)};
  h->Overflow[1] = {0, 5 | 64};
  h->OverflowCount = 2;
  h->HighCounts[0] = {6218, 2};
  h->HighCountCount = 1;
  h->HistogramTotal = 131468;
  MemoryStream stream;
  ASSERT_TRUE(WriteHistogramImage(stream, *h));
  EXPECT_EQ(stream.Bytes, ValidParts().Build());
}

TEST(HistogramFileImage, SavedThenLoadedIsIdentical) {
  OwnedHistogram saved;
  // The step grows with red, from every cell on red 0 to every 64th on red 63, which gives zero
  // runs of many lengths. Values stay within 1 to 127, below the 128 that calls for a table entry.
  for (int r = 0; r < HistogramPlanes; ++r)
    for (int c = 0; c < PlaneCells; c += 1 + r) saved->Planes[r][c] = static_cast<uint8_t>(1 + (r * 7 + c) % 127);
  saved->Planes[63][4095] = 0xFF;  // 3 x 128 + 127, one 65536
  saved->Planes[1][64] = 0x80;     // 128
  saved->Overflow[0] = {4095, 63 | 64 | (3 << 7)};
  saved->Overflow[1] = {64, 1 | (1 << 7)};
  saved->OverflowCount = 2;
  saved->HighCounts[0] = {6214, 1};
  saved->HighCountCount = 1;
  uint64_t sum = 0;
  // Cells of 128 and more are left out of the loop, because their real counts are spread over the
  // tables. The two of them are added by hand below: 65536 + 384 + 127 and 128.
  for (int r = 0; r < HistogramPlanes; ++r)
    for (int c = 0; c < PlaneCells; ++c)
      if (saved->Planes[r][c] < 128) sum += saved->Planes[r][c];
  sum += 65536 + 3 * 128 + 127 + 128;
  saved->HistogramTotal = static_cast<int32_t>(sum);

  MemoryStream stream;
  ASSERT_TRUE(WriteHistogramImage(stream, *saved));
  OwnedHistogram loaded;
  FillDistinctive(*loaded);
  stream.Seek(0);
  ASSERT_EQ(ReadHistogramImage(stream, *loaded), HistogramImageResult::Ok);
  saved->LookupHint = 0;  // a load starts its lookups afresh
  EXPECT_TRUE(Snapshot(*loaded) == Snapshot(*saved));
}

TEST(HistogramFileImage, TotalIsTakenFromTheCounts) {
  struct Case {
    const char* What;
    int32_t Stored;
  };
  const Case cases[] = {{"equal", 131468}, {"above the counts", 999999}, {"below", 5}, {"zero", 0}};
  for (const Case& c : cases) {
    FileParts parts = ValidParts();
    // The stored total is not held against the file: 10 + 386 + 131072 = 131468 comes out of the
    // cells in each case.
    parts.Total = c.Stored;
    OwnedHistogram h;
    ASSERT_EQ(ReadBytes(parts.Build(), *h), HistogramImageResult::Ok) << c.What;
    EXPECT_EQ(h->HistogramTotal, 131468) << c.What;
    EXPECT_EQ(h->OverflowCount, 2) << c.What;
    EXPECT_EQ(h->HighCountCount, 1) << c.What;
    EXPECT_EQ(h->Planes[2][0], 0x82) << c.What;
  }
}

TEST(HistogramFileImage, TagAndVersion) {
  struct Case {
    std::string Tag;
    HistogramImageResult Result;
  };
  // The exact letters KVT with digit 3 or 9 mean a later version; digit 0, other letters and lower
  // case mean damage.
  const Case cases[] = {
      {"KVT3", HistogramImageResult::LaterVersion}, {"KVT9", HistogramImageResult::LaterVersion},
      {"KVT0", HistogramImageResult::Corrupt},      {"KVX1", HistogramImageResult::Corrupt},
      // A version 2 tag before a version 1 body.
      {"KVT2", HistogramImageResult::Corrupt},
      {"kvt1", HistogramImageResult::Corrupt},      {"ABC2", HistogramImageResult::Corrupt},
  };
  for (const Case& c : cases) {
    FileParts parts = ValidParts();
    parts.Tag = c.Tag;
    OwnedHistogram h;
    FillDistinctive(*h);
    Snapshot before(*h);
    EXPECT_EQ(ReadBytes(parts.Build(), *h), c.Result) << c.Tag;
    EXPECT_TRUE(Snapshot(*h) == before) << c.Tag;
  }
  OwnedHistogram h;
  EXPECT_EQ(ReadBytes({}, *h), HistogramImageResult::Corrupt) << "empty file";
}

TEST(HistogramFileImage, DamageIsRefusedAndChangesNothing) {
  struct Case {
    const char* What;
    std::function<void(FileParts&)> Damage;
    size_t CutBytes = 0;  // taken off the end of the file
  };
  Bytes zeroOverrun = ZeroPlane();
  zeroOverrun.back() = 17;
  Bytes literalOverrun = ZeroPlane();
  literalOverrun.back() = 0;
  literalOverrun.push_back(17);
  literalOverrun.insert(literalOverrun.end(), 17, 1);
  // ValidParts has two overflow entries, so good references are 6214 and 6218: 6222 points past
  // them, 6215 falls between and 6210 lies below. Dropping the high count leaves entry 1 with its
  // bit 64 set and nothing to go with it.
  const Case cases[] = {
      {"zero run beyond 4096 cells", [&](FileParts& p) { p.Planes[7] = zeroOverrun; }},
      {"literals beyond 4096 cells", [&](FileParts& p) { p.Planes[7] = literalOverrun; }},
      {"plane ends early", [](FileParts& p) { p.Planes[7] = {255, 0}; }},
      {"packed length above 8193",
       [](FileParts& p) {
         p.Planes[7] = ZeroPlane();
         p.Planes[7].resize(8194, 0);
       }},
      {"overflow count above 10241", [](FileParts& p) { p.OverflowCountField = 10242; }},
      {"high-count count above 500", [](FileParts& p) { p.HighCountField = 501; }},
      {"reference past the entries", [](FileParts& p) { p.High[0].Reference = 6214 + 4 * 2; }},
      {"reference between entries", [](FileParts& p) { p.High[0].Reference = 6215; }},
      {"reference below the base", [](FileParts& p) { p.High[0].Reference = 6210; }},
      {"cell of 128 without an entry", [](FileParts& p) { p.Planes[9] = FirstCellPlane(200); }},
      {"entry on another red level", [](FileParts& p) { p.Overflow[0].Control = 3 | (3 << 7); }},
      {"entry for another cell", [](FileParts& p) { p.Overflow[0].CellNumber = 1; }},
      {"high count claimed but missing", [](FileParts& p) { p.High.clear(); }},
      {"file ends in the total", [](FileParts&) {}, 1},
      {"file ends in the tables", [](FileParts&) {}, 6},
      {"file ends in the planes", [](FileParts&) {}, 2000},
  };
  for (const Case& c : cases) {
    FileParts parts = ValidParts();
    c.Damage(parts);
    Bytes file = parts.Build();
    // The file ends with 8 bytes of overflow entries, 4 of high count and 4 of total. Cutting 1
    // stops inside the total, 6 inside the high count, and 2000 inside the packed planes, which
    // take 2121 bytes.
    file.resize(file.size() - c.CutBytes);
    OwnedHistogram h;
    FillDistinctive(*h);
    Snapshot before(*h);
    EXPECT_EQ(ReadBytes(file, *h), HistogramImageResult::Corrupt) << c.What;
    EXPECT_TRUE(Snapshot(*h) == before) << c.What;
  }
}

TEST(HistogramFileImage, FullTablesAreAccepted) {
  // 10241 entries and 500 high counts, all consistent: the limits themselves are not damage.
  FileParts parts;
  Bytes plane(PlaneCells, 0);
  // Entry i stands for red i / 4096, cell i % 4096, and adds 1 x 128. The 10241 entries fill two
  // planes and 2049 cells of a third.
  for (int i = 0; i < OverflowCapacity; ++i) {
    int red = i / PlaneCells, cell = i % PlaneCells;
    parts.Overflow.push_back({static_cast<uint16_t>(cell), static_cast<uint16_t>(red | (1 << 7))});
  }
  for (int i = 0; i < HighCountCapacity; ++i) {
    // The first 500 entries also claim a high count of 1; their references rise by 4 up to 6214 +
    // 4 x 499 = 8210.
    parts.Overflow[i].Control |= 64;
    parts.High.push_back({static_cast<uint16_t>(6214 + 4 * i), 1});
  }
  for (int red = 0; red < 3; ++red) {
    Bytes cells(PlaneCells, 0);
    int first = red * PlaneCells;
    // 0x80 is a cell with no remainder of its own: its whole count comes from the tables.
    for (int i = first; i < std::min(first + PlaneCells, OverflowCapacity); ++i) cells[i - first] = 0x80;
    uint8_t packed[PackBufferSize];
    size_t length = PackPlane(cells.data(), packed);
    parts.Planes[red] = Bytes(packed, packed + length);
  }
  OwnedHistogram h;
  ASSERT_EQ(ReadBytes(parts.Build(), *h), HistogramImageResult::Ok);
  EXPECT_EQ(h->OverflowCount, OverflowCapacity);
  EXPECT_EQ(h->HighCountCount, HighCountCapacity);
  EXPECT_EQ(h->HistogramTotal, static_cast<int32_t>(OverflowCapacity * 128 + HighCountCapacity * 65536));
}

TEST(HistogramFileImage, WriteReportsAFailingStream) {
  OwnedHistogram h;
  // An empty version 1 image takes 136 + 64 x 33 + 4 = 2252 bytes, so a limit of 500 stops the
  // writer partway.
  std::unique_ptr<MemoryStream> stream = MemoryStream::WithLimit(500);
  EXPECT_FALSE(WriteHistogramImage(*stream, *h));
}

// ---- Files on disk: these need the real file layer ----

namespace {

// The file layer is given names with backslashes and capitals, while the tests look for the files
// on disk in lower case: H.KVT made by this function and h.kvt in the directory are the same file.
std::string DosName(const std::filesystem::path& path) {
  std::string name = path.string();
  for (char& c : name) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

}  // namespace

TEST(HistogramFileOnDisk, MissingFileLeavesTheHistogramAlone) {
  testing_support::TempDir dir;
  OwnedHistogram h;
  FillDistinctive(*h);
  Snapshot before(*h);
  EXPECT_EQ(LoadHistogramFile(*h, DosName(dir / "MISSING.KVT")), HistogramLoadResult::Missing);
  EXPECT_TRUE(Snapshot(*h) == before);
}

TEST(HistogramFileOnDisk, UncreatableFile) {
  testing_support::TempDir dir;
  OwnedHistogram h;
  EXPECT_EQ(SaveHistogramFile(*h, DosName(dir / "NODIR" / "H.KVT")), HistogramSaveResult::CantCreate);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(HistogramFileOnDisk, SaveThenLoad) {
  testing_support::TempDir dir;
  const std::string name = DosName(dir / "H.KVT");
  OwnedHistogram saved;
  saved->Planes[4][100] = 3;
  saved->HistogramTotal = 3;
  ASSERT_EQ(SaveHistogramFile(*saved, name), HistogramSaveResult::Saved);

  OwnedHistogram loaded;
  ASSERT_EQ(LoadHistogramFile(*loaded, name), HistogramLoadResult::Loaded);
  EXPECT_TRUE(Snapshot(*loaded) == Snapshot(*saved));

  // Only the histogram file is left in the directory.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"h.kvt"});
}

TEST(HistogramFileOnDisk, SaveReplacesAnOlderFile) {
  testing_support::TempDir dir;
  // The old file is longer than the new image of 2256 bytes, so a tail left in place would show.
  testing_support::WriteFileBytes(dir / "h.kvt", Bytes(10000, 0x77));
  OwnedHistogram h;
  h->Planes[0][3] = 5;
  h->Planes[0][4] = 7;
  h->HistogramTotal = 12;
  ASSERT_EQ(SaveHistogramFile(*h, DosName(dir / "H.KVT")), HistogramSaveResult::Saved);
  MemoryStream expected;
  WriteHistogramImage(expected, *h);
  EXPECT_EQ(testing_support::ReadFileBytes(dir / "h.kvt"), expected.Bytes);
}

TEST(HistogramFileOnDisk, RefusedFilesSayWhyAndChangeNothing) {
  struct Case {
    std::string Tag;
    HistogramLoadResult Result;
  };
  const Case cases[] = {
      {"KVT3", HistogramLoadResult::LaterVersion},
      {"KVX1", HistogramLoadResult::Corrupt},
      {"KVT2", HistogramLoadResult::Corrupt},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    FileParts parts = ValidParts();
    parts.Tag = c.Tag;
    testing_support::WriteFileBytes(dir / "h.kvt", parts.Build());
    OwnedHistogram h;
    FillDistinctive(*h);
    Snapshot before(*h);
    EXPECT_EQ(LoadHistogramFile(*h, DosName(dir / "H.KVT")), c.Result);
    EXPECT_TRUE(Snapshot(*h) == before);
  }
}

// ---- Version 2 ----

namespace {

// Red 0 cells 5 (1 pixel) and 6 (300), red 63 cell 4095 (2^40).
constexpr uint64_t Big = uint64_t{1} << 40;
constexpr uint64_t WideTotal = Big + 301;

// The header is 16 bytes: tag, total in eight bytes and cell count in four, low byte first. A cell
// is then the gap since the index after the previous cell, followed by its count less one. Both
// are written seven bits a byte, lowest first, with 0x80 set on all but the last byte.
Bytes WideFile() {
  Bytes file = {'K', 'V', 'T', '2'};
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<uint8_t>(WideTotal >> (8 * i)));
  file.insert(file.end(), {3, 0, 0, 0});
  file.insert(file.end(), {5, 0});                                  // index 5, count 1
  // Directly after cell 5 the gap is 0. 300 - 1 = 299 = 2 x 128 + 43, so the count bytes are 43 +
  // 0x80 = 0xAB and 0x02.
  file.insert(file.end(), {0, 0xAB, 0x02});                         // index 6, count 300
  file.insert(file.end(), {0xF8, 0xFF, 0x0F});                      // index 262143 = 7 + 262136
  // 2^40 - 1 is forty one-bits: five full bytes hold 35 and 0x1F the other five.
  file.insert(file.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F});    // count 2^40
  return file;
}

void SetWideCells(Histogram& h) {
  // Comes first: it turns the histogram to version 2, whose counts live in WideCounts and not in
  // Planes.
  HistogramStart(h, 2);
  h.WideCounts[5] = 1;
  h.WideCounts[6] = 300;
  h.WideCounts[CubeIndex(63, 4095)] = Big;
  h.HistogramTotal = static_cast<int64_t>(WideTotal);
}

}  // namespace

TEST(HistogramFileWide, LayoutMatchesTheHandBuiltFile) {
  OwnedHistogram h;
  SetWideCells(*h);
  MemoryStream stream;
  ASSERT_TRUE(WriteHistogramImage(stream, *h));
  EXPECT_EQ(testing_support::Mismatch(stream.Bytes, WideFile()), "");

  // An empty histogram: the header alone.
  HistogramClear(*h);
  // HistogramClear has emptied the counts but kept the version, so the tag is still KVT2.
  MemoryStream empty;
  ASSERT_TRUE(WriteHistogramImage(empty, *h));
  EXPECT_EQ(empty.Bytes, (Bytes{'K', 'V', 'T', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The total written is the sum of the counts, whatever memory claims.
  SetWideCells(*h);
  h->HistogramTotal += 1228800;
  MemoryStream over;
  ASSERT_TRUE(WriteHistogramImage(over, *h));
  EXPECT_EQ(over.Bytes, WideFile());
}

TEST(HistogramFileWide, LoadGivesTheCountsAndTheVersion) {
  OwnedHistogram h;
  FillDistinctive(*h);
  ASSERT_EQ(ReadBytes(WideFile(), *h), HistogramImageResult::Ok);
  EXPECT_EQ(h->Version, 2);
  EXPECT_EQ(h->HistogramTotal, static_cast<int64_t>(WideTotal));
  uint64_t sum = 0;
  int cells = 0;
  for (uint32_t i = 0; i < CubeCells; ++i) {
    sum += h->WideCounts[i];
    cells += h->WideCounts[i] != 0;
  }
  EXPECT_EQ(sum, WideTotal);
  EXPECT_EQ(cells, 3);
  EXPECT_EQ(CellCount(*h, 0, 6), 300u);
  EXPECT_EQ(CellCount(*h, 63, 4095), Big);

  // A version 1 file makes it version 1 again.
  ASSERT_EQ(ReadBytes(ValidParts().Build(), *h), HistogramImageResult::Ok);
  EXPECT_EQ(h->Version, 1);
  EXPECT_EQ(CellCount(*h, 5, 0), 131072u);
}

// Every cell of the cube, with counts of every length, through a file and back.
TEST(HistogramFileWide, SavedThenLoadedIsIdenticalAndWritesTheSameBytes) {
  OwnedHistogram saved;
  HistogramStart(*saved, 2);
  uint64_t seed = 7;
  uint64_t total = 0;
  for (uint32_t i = 0; i < CubeCells; ++i) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    // The top six bits pick a shift of 0 to 27, and the count is a number of that many bits plus
    // one, hence 1 to 2^27. A cell is empty when the top three bits are 0, about one in eight.
    const int shift = static_cast<int>(seed >> 58) % 28;  // counts of 1 to 28 bits, some cells empty
    const uint64_t count = (seed >> 61) == 0 ? 0 : ((seed >> 20) & ((uint64_t{1} << shift) - 1)) + 1;
    saved->WideCounts[i] = count;
    total += count;
  }
  for (uint32_t i : {0u, 4096u, CubeCells - 1}) {  // and a few of 43 bits
    // The old count has to be taken from the total before the next line overwrites it.
    total += (uint64_t{1} << 42) - saved->WideCounts[i];
    saved->WideCounts[i] = uint64_t{1} << 42;
  }
  // The reader refuses totals above 2^44. Three cells of 2^42 use up three quarters of that, so
  // the rest must stay within 2^42.
  ASSERT_LE(total, uint64_t{1} << 44);
  saved->HistogramTotal = static_cast<int64_t>(total);
  MemoryStream first;
  ASSERT_TRUE(WriteHistogramImage(first, *saved));

  OwnedHistogram loaded;
  ASSERT_EQ(ReadBytes(first.Bytes, *loaded), HistogramImageResult::Ok);
  EXPECT_EQ(loaded->HistogramTotal, saved->HistogramTotal);
  EXPECT_TRUE(std::equal(saved->WideCounts.get(), saved->WideCounts.get() + CubeCells, loaded->WideCounts.get()));
  MemoryStream second;
  ASSERT_TRUE(WriteHistogramImage(second, *loaded));
  EXPECT_EQ(testing_support::Mismatch(second.Bytes, first.Bytes), "");
}

struct WideDamage {
  const char* What;
  std::function<void(Bytes&)> Damage;
};

TEST(HistogramFileWide, DamageIsRefusedAndChangesNothing) {
  auto setTotal = [](Bytes& file, uint64_t total) {
    for (int i = 0; i < 8; ++i) file[4 + i] = static_cast<uint8_t>(total >> (8 * i));
  };
  // In the 30 bytes, 12 to 15 hold the cell count, 16 and 17 cell 5, 18 to 20 cell 6, 21 to 23 the
  // last gap and 24 to 29 the last count. Claiming 1, 0, 4 means 262145 cells, one more than the
  // cube has; 0x10 in byte 23 raises the gap to 278520. The gap 0x85, 0x80, 0x80, 0x00 is still 5
  // and the count 0x80, 0x00 still 0, so it is their length that is refused.
  const WideDamage cases[] = {
      {"header cut short", [](Bytes& f) { f.resize(15); }},
      {"last byte missing", [](Bytes& f) { f.pop_back(); }},
      {"a byte after the last cell", [](Bytes& f) { f.push_back(0); }},
      {"one cell fewer claimed", [](Bytes& f) { f[12] = 2; }},
      {"one cell more claimed", [](Bytes& f) { f[12] = 4; }},
      {"more cells claimed than the cube has", [](Bytes& f) { f[12] = 1; f[13] = 0; f[14] = 4; }},
      {"every cell claimed by a small file", [](Bytes& f) { f[12] = 0; f[13] = 0; f[14] = 4; }},
      {"total one more", [&](Bytes& f) { setTotal(f, WideTotal + 1); }},
      {"total one less", [&](Bytes& f) { setTotal(f, WideTotal - 1); }},
      {"total beyond 2^44", [&](Bytes& f) { setTotal(f, (uint64_t{1} << 44) + 1); }},
      {"a cell beyond the cube", [](Bytes& f) { f[23] = 0x10; }},
      {"a gap of four bytes", [](Bytes& f) { f[16] = 0x85; f.insert(f.begin() + 17, {0x80, 0x80, 0x00}); }},
      {"a count not in its shortest form", [](Bytes& f) { f[17] = 0x80; f.insert(f.begin() + 18, 0x00); }},
      {"a count of eight bytes", [](Bytes& f) { f[29] = 0x9F; f.insert(f.end(), {0x80, 0x01}); }},
      {"a count running past the end", [](Bytes& f) { f.back() = 0x9F; }},
  };
  for (const WideDamage& c : cases) {
    Bytes file = WideFile();
    c.Damage(file);
    // Both starting versions are tried, since a good load changes the version too and a refused
    // one must not.
    for (int version : {1, 2}) {
      OwnedHistogram h;
      if (version == 2) HistogramStart(*h, 2);
      FillDistinctive(*h);
      Snapshot before(*h);
      EXPECT_EQ(ReadBytes(file, *h), HistogramImageResult::Corrupt) << c.What;
      EXPECT_TRUE(Snapshot(*h) == before) << c.What;
      if (version == 2) {
        // Snapshot does not cover WideCounts. Cell 6 would read 300 here if counts had been stored
        // before the damage was noticed.
        EXPECT_EQ(CellCount(*h, 0, 6), 0u) << c.What;
      }
    }
  }
}

TEST(HistogramFileWide, SaveThenLoadOnDisk) {
  testing_support::TempDir dir;
  OwnedHistogram h;
  SetWideCells(*h);
  ASSERT_EQ(SaveHistogramFile(*h, DosName(dir / "W.KVT")), HistogramSaveResult::Saved);
  EXPECT_EQ(testing_support::ReadFileBytes(dir / "w.kvt"), WideFile());
  OwnedHistogram loaded;
  ASSERT_EQ(LoadHistogramFile(*loaded, DosName(dir / "W.KVT")), HistogramLoadResult::Loaded);
  EXPECT_EQ(loaded->Version, 2);
  EXPECT_EQ(CellCount(*loaded, 63, 4095), Big);
}
