// The WAD reader and writer: the level search, what a read loads, and how
// the writer lays out the file in place and into a separate output.

#include "levelio/wad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "levelio/file_image.h"
#include "levelio/level.h"
#include "levelio/records.h"
#include "levelio/workspace.h"
#include "support/fixture.h"
#include "wadfile.h"

namespace {

constexpr int32_t kLoadMask = 0x14;  // LINEDEFS and VERTEXES, as the driver asks
constexpr int32_t kAllLumps = 0x7FF;

// The bytes of a lump as a reader sees them: what the image holds from
// `offset`, zeros where the lump runs past its end.
Bytes bytes_at(const Bytes& image, int64_t offset, int64_t size) {
  Bytes out(static_cast<size_t>(size), 0);
  for (int64_t k = 0; k < size; ++k) {
    if (offset + k < static_cast<int64_t>(image.size())) out[static_cast<size_t>(k)] = image[static_cast<size_t>(offset + k)];
  }
  return out;
}

// The file as an independent reader sees it.
WadFile parsed(const Bytes& image) {
  WadFile wad;
  std::string error;
  EXPECT_TRUE(wadfile_parse(image, &wad, &error)) << error;
  return wad;
}

// A lump before the level, level E1M1 at index 1, a size-0 entry and a lump
// after it: 14 entries.
const std::vector<std::pair<std::string, int32_t>> kFixture = {
    {"HEAD", 8},      {"E1M1", 0},     {"THINGS", 20}, {"LINEDEFS", 28}, {"SIDEDEFS", 60},
    {"VERTEXES", 16}, {"SEGS", 48},    {"SSECTORS", 8}, {"NODES", 56},    {"SECTORS", 208},
    {"REJECT", 4},    {"BLOCKMAP", 12}, {"F_END", 0},   {"TAIL", 150}};
constexpr int32_t kFixtureLevel = 1;
constexpr int32_t kFEnd = 12;

// 'R': back to back. 'G': 4 bytes after every lump, an IWAD. 'Z': as 'R'
// with the size-0 entry after the BLOCKMAP at offset 0.
PlacedWad fixture(char kind) {
  if (kind == 'G') return fixture_packed(kFixture, 4, "IWAD");
  PlacedWad wad = fixture_packed(kFixture);
  if (kind == 'Z') {
    wad.lumps[kFEnd].offset = 0;
    wad.bytes = fixture_assemble(wad.lumps, wad.dir_offset);
  }
  return wad;
}

template <class Record>
void install_as(LevelPosition position, const Bytes& bytes) {
  ASSERT_EQ(bytes.size() % sizeof(Record), 0u) << "whole records only";
  std::vector<Record> records(bytes.size() / sizeof(Record));
  if (!bytes.empty()) std::memcpy(records.data(), bytes.data(), bytes.size());
  level_install(position, records.data(), records.size());
}

// Installs `bytes` as the rebuilt lump at `position`, read as that
// position's records.
void install(LevelPosition position, const Bytes& bytes) {
  switch (position) {
    case kPosVertexes: return install_as<Vertex>(position, bytes);
    case kPosSegs: return install_as<Seg>(position, bytes);
    case kPosSsectors: return install_as<SSector>(position, bytes);
    case kPosNodes: return install_as<Node>(position, bytes);
    case kPosBlockmap: return install_as<uint16_t>(position, bytes);
    default: FAIL() << "position " << position << " is not rebuilt";
  }
}

class Wad : public testing::Test {
 protected:
  void SetUp() override { level_begin_search(); }
  void TearDown() override { level_begin_search(); }
};

// ---------------------------------------------------------------- wad_read

// A file of `count` entries of two bytes each, markers of size 0 at the
// given indices.
PlacedWad with_markers(int32_t count, const std::vector<std::pair<int32_t, std::string>>& markers) {
  std::vector<std::pair<std::string, int32_t>> entries;
  for (int32_t i = 0; i < count; ++i) entries.push_back({"LUMP" + std::to_string(i), 2});
  for (const auto& [index, name] : markers) entries[static_cast<size_t>(index)] = {name, 0};
  return fixture_packed(entries);
}

TEST_F(Wad, ReadSearchesMarkersInDirectoryOrder) {
  struct Found {
    int32_t level, episode, mission;
  };
  struct Case {
    const char* what;
    int32_t count;
    std::vector<std::pair<int32_t, std::string>> markers;
    int32_t episode, mission;  // requested
    std::vector<Found> found;  // by successive calls; the call after them returns 0
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"entry 0 is E1M1", 11, {{0, "E1M1"}}, 0, 0, {{0, 1, 1}}, 0},
      {"E1M1 is skipped for E2M1", 11, {{0, "E1M1"}}, 2, 1, {}, 0},
      {"markers at 0 and 11, third call starts at 22", 22, {{0, "E1M1"}, {11, "E1M2"}}, 0, 0, {{0, 1, 1}, {11, 1, 2}}, 0},
      {"the next search starts 11 after the level", 23, {{1, "E1M1"}, {12, "E2M3"}}, 0, 0, {{1, 1, 1}, {12, 2, 3}}, 0},
      {"the request picks its level", 33, {{0, "E1M1"}, {11, "E1M2"}, {22, "E1M3"}}, 1, 2, {{11, 1, 2}}, 0},
      {"E0M0 without a request", 11, {{0, "E0M0"}}, 0, 0, {{0, 0, 0}}, 0},
      {"E0M0 is not E1M1", 11, {{0, "E0M0"}}, 1, 1, {}, 0},
      {"a marker among the last ten entries", 16, {{0, "E1M1"}, {11, "E1M2"}}, 0, 0, {{0, 1, 1}}, 1},
      {"a marker holding another among its ten", 16, {{0, "E1M1"}, {5, "E1M2"}}, 0, 0, {{5, 1, 2}}, 1},
      {"a marker in the tenth entry, where BLOCKMAP belongs", 21, {{0, "E1M1"}, {10, "E1M2"}}, 0, 0, {{10, 1, 2}}, 1},
      {"the requested marker holds another", 16, {{0, "E1M1"}, {5, "E1M2"}}, 1, 1, {}, 1},
      {"a marker not requested is not judged", 16, {{0, "E1M1"}, {5, "E1M2"}}, 1, 2, {{5, 1, 2}}, 0},
      {"no directory entries", 0, {}, 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    level_begin_search();
    FileImage image("search.wad", with_markers(c.count, c.markers).bytes);
    ReadReport report;
    for (const Found& f : c.found) {
      ASSERT_TRUE(wad_read(image, c.episode, c.mission, kLoadMask, &report));
      EXPECT_EQ(WInfo.level, f.level);
      EXPECT_EQ(WInfo.episode, f.episode);
      EXPECT_EQ(WInfo.mission, f.mission);
      WInfo.release();
    }
    const int32_t last = c.found.empty() ? kNoLevel : c.found.back().level;
    EXPECT_FALSE(wad_read(image, c.episode, c.mission, kLoadMask, &report));
    EXPECT_EQ(WInfo.level, last);
    EXPECT_EQ(WInfo.dir_out.size(), static_cast<size_t>(c.count));  // fresh arrays stay
    EXPECT_EQ(report.warnings.size(), c.warnings);
    EXPECT_TRUE(report.error.empty());
  }
}

TEST_F(Wad, MarkerTestReadsTheNameAsText) {
  struct Case {
    const char name[8];
    bool level;
    int32_t episode, mission;
  };
  const Case cases[] = {
      {"E1M1", true, 1, 1},     {"E1M1X", true, 1, 1},   {"E1M10", true, 1, 1},
      {"E 1M 2", true, 1, 2},   {"E9M8", true, 9, 8},    {"E0M0", true, 0, 0},
      {"E1M", false, 0, 0},     {"e1m1", false, 0, 0},   {"E12M3", false, 0, 0},
      {"EXM1", false, 0, 0},    {"E-1M1", false, 0, 0},  {" E1M1", false, 0, 0},
      {"E1 M1", false, 0, 0},   {"E1\0M1", false, 0, 0}, {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, strnlen(c.name, 8)));
    level_begin_search();
    PlacedWad wad = with_markers(11, {});
    wad.lumps[0].name.assign(c.name, 8);
    FileImage image("names.wad", fixture_assemble(wad.lumps, wad.dir_offset));
    ASSERT_EQ(wad_read(image, 0, 0, kLoadMask), c.level);
    if (c.level) {
      EXPECT_EQ(WInfo.episode, c.episode);
      EXPECT_EQ(WInfo.mission, c.mission);
    }
  }
  // Eight name bytes with no NUL: the text ends with the field.
  level_begin_search();
  PlacedWad wad = with_markers(11, {});
  wad.lumps[0].name = "E3M7ABCD";
  wad.lumps[1].name = "99999999";  // the bytes that follow the name in memory
  FileImage image("names.wad", fixture_assemble(wad.lumps, wad.dir_offset));
  ASSERT_TRUE(wad_read(image, 3, 7, kLoadMask));
}

TEST_F(Wad, ReadLoadsTheMaskedLumpsAndCountsEveryEntry) {
  const std::vector<std::pair<std::string, int32_t>> entries = {
      {"HEAD", 5},     {"E2M4", 0},   {"THINGS", 100}, {"LINEDEFS", 141}, {"SIDEDEFS", 61}, {"VERTEXES", 10},
      {"SEGS", 25},    {"SSECTORS", 9}, {"NODES", 57},  {"SECTORS", 27},   {"REJECT", 7},    {"BLOCKMAP", 13},
      {"TAIL", 3}};
  const PlacedWad wad = fixture_packed(entries);
  FileImage image("counts.wad", wad.bytes);
  ASSERT_TRUE(wad_read(image, 0, 0, kLoadMask));
  ASSERT_EQ(WInfo.level, 1);
  const std::array<int32_t, 13> counts = {0, 0, 10, 10, 2, 2, 2, 2, 2, 1, 7, 6, 0};
  for (size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(WInfo.entry_count[i], counts[i]);
    EXPECT_EQ(WInfo.lump_changed[i], 0);
    EXPECT_EQ(WInfo.dir_in[i].offset, wad.lumps[i].offset);
    EXPECT_EQ(WInfo.dir_out[i].size, wad.lumps[i].size);
    if (i == 3 || i == 5) {
      ASSERT_TRUE(WInfo.lump_data[i].has_value());
      EXPECT_EQ(*WInfo.lump_data[i], wad.lumps[i].data);  // all 141 bytes of LINEDEFS
    } else {
      EXPECT_FALSE(WInfo.lump_data[i].has_value());
    }
  }
  EXPECT_EQ(WInfo.header.lump_count, 13);
  EXPECT_EQ(WInfo.header.dir_offset, wad.dir_offset);

  // Every position: the marker of size 0 becomes an empty buffer.
  level_begin_search();
  ASSERT_TRUE(wad_read(image, 2, 4, kAllLumps));
  for (size_t i = 1; i <= 11; ++i) {
    ASSERT_TRUE(WInfo.lump_data[i].has_value());
    EXPECT_EQ(*WInfo.lump_data[i], wad.lumps[i].data);
  }
  EXPECT_TRUE(WInfo.lump_data[1]->empty());
  EXPECT_FALSE(WInfo.lump_data[0].has_value());
  EXPECT_FALSE(WInfo.lump_data[12].has_value());
}

TEST_F(Wad, ReadZeroFillsALumpThatRunsPastTheEnd) {
  // Directory first, then the level; the file ends 10 bytes into VERTEXES.
  PlacedWad wad = fixture_packed(kFixture);
  int32_t at = 12 + 16 * static_cast<int32_t>(wad.lumps.size());
  for (PlacedLump& lump : wad.lumps) {
    lump.offset = at;
    at += lump.size;
  }
  Bytes bytes = fixture_assemble(wad.lumps, 12);
  const int32_t vertexes = wad.lumps[5].offset;
  bytes.resize(static_cast<size_t>(vertexes + 10));
  FileImage image("short.wad", bytes);
  ASSERT_TRUE(wad_read(image, 0, 0, kLoadMask));
  Bytes want = wad.lumps[5].data;
  std::fill(want.begin() + 10, want.end(), 0);
  EXPECT_EQ(*WInfo.lump_data[5], want);
  EXPECT_EQ(*WInfo.lump_data[3], wad.lumps[3].data);
  EXPECT_EQ(WInfo.entry_count[5], 4);
}

// A header or directory that cannot be trusted refuses the file with a
// reason; an empty directory is simply no level.
TEST_F(Wad, ReadRefusesImpossibleHeadersAndEntries) {
  struct Case {
    const char* what;
    int32_t lump_count;
    int32_t dir_offset;
    size_t file_size;
    int32_t entry_offset;  // of the one entry at offset 12, when the file holds it
    int32_t entry_size;
    bool refused;
  };
  const Case cases[] = {
      {"negative lump count", -1, 12, 28, 0, 0, true},
      {"directory before the file", 1, -4, 28, 0, 0, true},
      {"directory past the end", 2, 12, 28, 0, 0, true},
      {"absurd count and offset", INT32_MAX, INT32_MAX, 28, 0, 0, true},
      {"count that overflows 32 bits", 0x10000001, 12, 28, 0, 0, true},
      {"negative entry offset", 1, 12, 28, -1, 0, true},
      {"negative entry size", 1, 12, 28, 12, -5, true},
      {"directory ending at the end", 1, 12, 28, 0, 0, false},
      {"empty directory before the file", 0, -7, 12, 0, 0, false},
      {"empty directory far past the end", 0, INT32_MAX, 12, 0, 0, false},
      {"only the four bytes IWAD", 0, 0, 4, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    level_begin_search();
    Bytes bytes(std::max<size_t>(c.file_size, 12), 0);
    std::memcpy(bytes.data(), "IWAD", 4);
    fixture_put_le32(bytes, 4, c.lump_count);
    fixture_put_le32(bytes, 8, c.dir_offset);
    if (bytes.size() >= 28) {
      fixture_put_le32(bytes, 12, c.entry_offset);
      fixture_put_le32(bytes, 16, c.entry_size);
    }
    bytes.resize(c.file_size);
    FileImage image("bad.wad", bytes);
    ReadReport report;
    EXPECT_FALSE(wad_read(image, 0, 0, kLoadMask, &report));
    EXPECT_EQ(WInfo.level, kNoLevel);
    if (c.refused) {
      EXPECT_NE(report.error.find("bad.wad: "), std::string::npos) << report.error;
      EXPECT_EQ(report.error.find('\n'), std::string::npos);
      EXPECT_TRUE(WInfo.dir_out.empty());
    } else {
      EXPECT_EQ(report.error, "");
    }
  }
}

TEST_F(Wad, WarningsNameTheFileTheMarkerAndWhy) {
  FileImage image("maps.wad", with_markers(16, {{0, "E1M1"}, {11, "E1M2"}}).bytes);
  ReadReport report;
  ASSERT_TRUE(wad_read(image, 0, 0, kLoadMask, &report));
  WInfo.release();
  EXPECT_FALSE(wad_read(image, 0, 0, kLoadMask, &report));
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(report.warnings[0],
            "maps.wad: entry 11 (E1M2) is not a level: only 4 directory entries follow it, a level needs ten");

  level_begin_search();
  FileImage nested("maps.wad", with_markers(16, {{0, "E1M1"}, {5, "E1M2"}}).bytes);
  ReadReport second;
  ASSERT_TRUE(wad_read(nested, 0, 0, kLoadMask, &second));
  ASSERT_EQ(second.warnings.size(), 1u);
  EXPECT_EQ(second.warnings[0],
            "maps.wad: entry 0 (E1M1) is not a level: entry 5 (E1M2), another level marker, lies among its ten lumps");
}

// ---------------------------------------------------------------- wad_write

constexpr std::array<LevelPosition, 5> kRebuilt = {kPosVertexes, kPosSegs, kPosSsectors, kPosNodes, kPosBlockmap};

struct LayoutCase {
  const char* what;
  char fixture;
  bool in_place;
  std::array<int32_t, 5> sizes;     // new VERTEXES, SEGS, SSECTORS, NODES, BLOCKMAP
  std::array<int32_t, 14> offsets;  // where every entry must be
  int32_t dir_offset;
};

// Input offsets:  R {12,20,20,40,68,128,144,192,200,256,464,468,480,480}, directory 630
//                 G {12,24,24,48,80,144,164,216,228,288,500,508,524,524}, directory 678
const LayoutCase kLayouts[] = {
    {"everything fits", 'R', true, {16, 48, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 480, 480}, 630},
    {"NODES grows by 112: later lumps move up, copied from the end", 'R', true, {16, 48, 8, 168, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 368, 576, 580, 592, 592}, 742},
    {"SEGS shrinks by 24: nothing moves, its old tail stays", 'R', true, {16, 24, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 480, 480}, 630},
    {"everything shrinks: nothing moves", 'R', true, {12, 24, 4, 28, 4},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 480, 480}, 630},
    {"VERTEXES grows into its gap; the directory follows TAIL directly", 'G', true, {20, 48, 8, 56, 12},
     {12, 24, 24, 48, 80, 144, 164, 216, 228, 288, 500, 508, 524, 524}, 674},
    {"NODES grows by 112 past its gap: gaps kept", 'G', true, {16, 48, 8, 168, 12},
     {12, 24, 24, 48, 80, 144, 164, 216, 228, 396, 608, 616, 632, 632}, 782},
    {"size 0 at offset 0 lands behind the BLOCKMAP", 'Z', true, {16, 48, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 480, 480}, 630},
    {"size 0 at offset 0 after a shrunk BLOCKMAP: the next lump stays", 'Z', true, {16, 48, 8, 56, 8},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 256, 464, 468, 476, 480}, 630},
    {"size 0 at offset 0 when NODES grows", 'Z', true, {16, 48, 8, 168, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 368, 576, 580, 592, 592}, 742},
    {"separate output, NODES grows by 112", 'R', false, {16, 48, 8, 168, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 368, 576, 580, 592, 592}, 742},
    {"separate output drops the gaps", 'G', false, {16, 48, 8, 168, 12},
     {12, 20, 20, 40, 68, 128, 144, 192, 200, 368, 576, 580, 592, 592}, 742},
    {"separate output, size 0 at offset 0", 'Z', false, {16, 24, 8, 56, 12},
     {12, 20, 20, 40, 68, 128, 144, 168, 176, 232, 440, 444, 456, 456}, 606},
};

TEST_F(Wad, WriteLaysOutTheFile) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.what);
    level_begin_search();
    const PlacedWad wad = fixture(c.fixture);
    FileImage input("layout.wad", wad.bytes);
    FileImage fresh("out.wad", {});
    FileImage& output = c.in_place ? input : fresh;
    ASSERT_TRUE(wad_read(input, 0, 0, kLoadMask));
    ASSERT_EQ(WInfo.level, kFixtureLevel);

    std::vector<PlacedLump> want = wad.lumps;
    for (size_t k = 0; k < kRebuilt.size(); ++k) {
      const size_t e = static_cast<size_t>(kFixtureLevel + kRebuilt[k]);
      const Bytes data = fixture_pattern(static_cast<size_t>(c.sizes[k]), 1000 + static_cast<uint32_t>(kRebuilt[k]));
      install(kRebuilt[k], data);
      want[e].size = c.sizes[k];
      want[e].data = data;
    }
    for (size_t i = 0; i < want.size(); ++i) want[i].offset = c.offsets[i];

    ASSERT_TRUE(wad_write(input, output, c.in_place));
    // In place the file keeps every byte that nothing was written over.
    const Bytes expected = fixture_assemble(want, c.dir_offset, c.in_place ? wad.bytes : Bytes{}, c.fixture == 'G' ? "IWAD" : "PWAD");
    EXPECT_TRUE(fixture_same_bytes(output.bytes(), expected));
    if (!c.in_place) {
      EXPECT_EQ(input.bytes(), wad.bytes);
    }
    EXPECT_TRUE(WInfo.dir_out.empty() && WInfo.lump_data.empty() && WInfo.lump_changed.empty());
  }
}

TEST_F(Wad, WriteKeepsTheStaleTailOfAShrunkLump) {
  const PlacedWad wad = fixture('R');
  FileImage image("stale.wad", wad.bytes);
  ASSERT_TRUE(wad_read(image, 0, 0, kLoadMask));
  install(kPosSegs, fixture_pattern(24, 77));
  ASSERT_TRUE(wad_write(image, image, true));
  const Bytes& old_segs = wad.lumps[6].data;
  EXPECT_EQ(bytes_at(image.bytes(), 144, 24), fixture_pattern(24, 77));
  EXPECT_EQ(bytes_at(image.bytes(), 168, 24), Bytes(old_segs.begin() + 24, old_segs.end()));
  EXPECT_EQ(parsed(image.bytes()).lumps[6].data.size(), 24u);
}

TEST_F(Wad, InPlacePassesReadTheRewrittenFile) {
  std::vector<std::pair<std::string, int32_t>> entries(kFixture.begin() + 1, kFixture.begin() + 12);
  const std::vector<std::pair<std::string, int32_t>> second(entries);
  entries.insert(entries.end(), second.begin(), second.end());
  entries[11].first = "E1M2";
  const PlacedWad wad = fixture_packed(entries);
  FileImage image("two.wad", wad.bytes);

  ASSERT_TRUE(wad_read(image, 0, 0, kLoadMask));
  install(kPosNodes, fixture_pattern(252, 5));  // everything after it moves up by 196
  ASSERT_TRUE(wad_write(image, image, true));
  ASSERT_TRUE(wad_read(image, 0, 0, kLoadMask));
  EXPECT_EQ(WInfo.level, 11);
  EXPECT_EQ(WInfo.mission, 2);
  EXPECT_EQ(WInfo.dir_in[13].offset, wad.lumps[13].offset + 196);
  EXPECT_EQ(*WInfo.lump_data[13], wad.lumps[13].data);
  EXPECT_EQ(*WInfo.lump_data[15], wad.lumps[15].data);
  ASSERT_TRUE(wad_write(image, image, true));
  EXPECT_FALSE(wad_read(image, 0, 0, kLoadMask));
  EXPECT_EQ(WInfo.level, 11);
}

TEST_F(Wad, WriteRefusesOffsetsBeyondThirtyTwoBits) {
  // TAIL claims almost 2 GiB past the end of the file; NODES growing pushes it out of reach.
  PlacedWad wad = fixture('R');
  wad.lumps[13].size = INT32_MAX - 480 - 50;
  wad.bytes = fixture_assemble(wad.lumps, wad.dir_offset);
  FileImage image("huge.wad", wad.bytes);
  ASSERT_TRUE(wad_read(image, 0, 0, kLoadMask));
  install(kPosNodes, fixture_pattern(168, 9));
  EXPECT_FALSE(wad_write(image, image, true));
  EXPECT_EQ(image.bytes(), wad.bytes);
  FileImage fresh("out.wad", {});
  EXPECT_FALSE(wad_write(image, fresh, false));
  EXPECT_EQ(fresh.size(), 0);
}

// Irregular inputs: whatever their layout, every lump ends up where the
// directory says with the bytes it had (or its new bytes), no lump moves
// below its input offset in place or into the header, and in place the file
// never shrinks.
struct Irregular {
  const char* what;
  PlacedWad wad;
};

std::vector<Irregular> irregular_inputs() {
  std::vector<Irregular> out;
  const PlacedWad base = fixture_packed(kFixture);
  auto rebuild = [](PlacedWad wad, int32_t dir_offset, size_t cut = 0) {
    wad.dir_offset = dir_offset;
    wad.bytes = fixture_assemble(wad.lumps, dir_offset);
    if (cut != 0) wad.bytes.resize(cut);
    return wad;
  };
  {
    // Entry 0 at offset 0 over the header, the marker at 0, THINGS at 12,
    // and a size-0 entry at 0 after the BLOCKMAP.
    PlacedWad wad = base;
    wad.lumps[0].offset = 0;
    wad.lumps[0].data.clear();
    wad.lumps[1].offset = 0;
    int32_t at = 12;
    for (size_t i = 2; i < wad.lumps.size(); ++i) {
      wad.lumps[i].offset = at;
      at += wad.lumps[i].size;
    }
    wad.lumps[kFEnd].offset = 0;
    out.push_back({"zero offsets", rebuild(wad, at)});
  }
  {
    PlacedWad wad = base;
    const int32_t gaps[] = {0, 100, 3, 0, 7, 1, 0, 1000, 2, 5, 0, 0, 64, 9};
    int32_t at = 12;
    for (size_t i = 0; i < wad.lumps.size(); ++i) {
      wad.lumps[i].offset = at;
      at += wad.lumps[i].size + gaps[i];
    }
    out.push_back({"gaps", rebuild(wad, at)});
  }
  {
    // SSECTORS shares HEAD's bytes, a second TAIL shares TAIL's.
    PlacedWad wad = base;
    wad.lumps[7].offset = wad.lumps[0].offset;
    wad.lumps[7].data = wad.lumps[0].data;
    PlacedLump copy = wad.lumps[13];
    copy.name = "TAIL2";
    wad.lumps.push_back(copy);
    out.push_back({"shared data", rebuild(wad, base.dir_offset)});
  }
  {
    PlacedWad wad = base;
    int32_t at = 12;
    for (size_t i = wad.lumps.size(); i-- > 0;) {
      wad.lumps[i].offset = at;
      at += wad.lumps[i].size;
    }
    out.push_back({"lumps in reverse order", rebuild(wad, at)});
  }
  {
    PlacedWad wad = base;
    int32_t at = 12;
    for (PlacedLump& lump : wad.lumps) {
      lump.offset = at;
      at += std::max(lump.size - 4, 0);
    }
    out.push_back({"each lump overlaps the next", rebuild(wad, at + 4)});
  }
  {
    // The directory first, the file cut inside SECTORS.
    PlacedWad wad = base;
    int32_t at = 12 + 16 * static_cast<int32_t>(wad.lumps.size());
    for (PlacedLump& lump : wad.lumps) {
      lump.offset = at;
      at += lump.size;
    }
    out.push_back({"truncated", rebuild(wad, 12, static_cast<size_t>(wad.lumps[9].offset + 50))});
  }
  return out;
}

TEST_F(Wad, WriteKeepsEveryLumpOfIrregularInputs) {
  struct Change {
    const char* what;
    std::array<int32_t, 5> sizes;  // new VERTEXES, SEGS, SSECTORS, NODES, BLOCKMAP; -1 keeps it
  };
  const Change changes[] = {
      {"grow and shrink", {24, 36, 8, 168, 8}},
      {"all shrink", {12, 24, 4, 28, 4}},
      {"nothing rebuilt", {-1, -1, -1, -1, -1}},
  };
  for (const Irregular& input : irregular_inputs()) {
    for (const Change& change : changes) {
      for (const bool in_place : {true, false}) {
        SCOPED_TRACE(std::string(input.what) + ", " + change.what + (in_place ? ", in place" : ", separate"));
        level_begin_search();
        const Bytes& original = input.wad.bytes;
        FileImage image("irregular.wad", original);
        FileImage fresh("out.wad", {});
        FileImage& output = in_place ? image : fresh;
        ASSERT_TRUE(wad_read(image, 0, 0, kLoadMask));
        ASSERT_EQ(WInfo.level, kFixtureLevel);
        const std::vector<DirEntry> in = WInfo.dir_in;
        std::vector<Bytes> want;
        for (const DirEntry& entry : in) want.push_back(bytes_at(original, entry.offset, entry.size));
        for (size_t k = 0; k < kRebuilt.size(); ++k) {
          if (change.sizes[k] < 0) continue;
          const Bytes data = fixture_pattern(static_cast<size_t>(change.sizes[k]), 500 + static_cast<uint32_t>(k));
          install(kRebuilt[k], data);
          want[static_cast<size_t>(kFixtureLevel + kRebuilt[k])] = data;
        }

        ASSERT_TRUE(wad_write(image, output, in_place));
        const Bytes& result = output.bytes();
        ASSERT_GE(result.size(), 12u);
        EXPECT_EQ(std::memcmp(result.data(), original.data(), 4), 0);
        const WadFile listed = parsed(result);
        ASSERT_EQ(listed.lumps.size(), in.size());
        const int64_t dir = listed.dir_offset;
        int64_t end = 12;
        for (size_t i = 0; i < listed.lumps.size(); ++i) {
          const WadLump& lump = listed.lumps[i];
          SCOPED_TRACE(lump.name);
          EXPECT_EQ(lump.name, std::string(in[i].name, strnlen(in[i].name, 8)));
          EXPECT_EQ(lump.data, want[i]);
          EXPECT_GE(lump.offset, 12);
          if (in_place) {
            EXPECT_GE(lump.offset, in[i].offset);
          } else {
            EXPECT_EQ(lump.offset, i == 0 ? std::max(in[0].offset, 12) : end);
          }
          end = static_cast<int64_t>(lump.offset) + static_cast<int64_t>(lump.data.size());
          EXPECT_LE(end, dir);  // the directory lies behind every lump
        }
        if (in_place) {
          EXPECT_GE(result.size(), original.size());
        } else {
          EXPECT_EQ(dir, end);
          EXPECT_EQ(result.size(), static_cast<size_t>(dir) + 16 * listed.lumps.size());
        }
      }
    }
  }
}

// ---------------------------------------------------------------- real data

const char* const kFreedoom1 = "/usr/share/games/doom/freedoom1.wad";

TEST_F(Wad, Freedoom1LevelsAreFoundInOrderAndAnUnchangedWriteIsExact) {
  FileImage image;
  std::string error;
  if (!FileImage::load(kFreedoom1, &image, &error)) {
    GTEST_SKIP() << kFreedoom1 << ": " << error;
  }
  const Bytes original = image.bytes();
  std::vector<std::string> found;
  ReadReport report;
  while (wad_read(image, 0, 0, kLoadMask, &report)) {
    found.push_back("E" + std::to_string(WInfo.episode) + "M" + std::to_string(WInfo.mission));
    ASSERT_FALSE(WInfo.lump_data[static_cast<size_t>(WInfo.level + kPosLinedefs)]->empty());
    ASSERT_TRUE(wad_write(image, image, true));
  }
  std::vector<std::string> want;
  for (int e = 1; e <= 4; ++e) {
    for (int m = 1; m <= 9; ++m) want.push_back("E" + std::to_string(e) + "M" + std::to_string(m));
  }
  EXPECT_EQ(found, want);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_TRUE(report.error.empty());
  EXPECT_TRUE(fixture_same_bytes(image.bytes(), original));
}

TEST_F(Wad, Freedoom1GrownVertexesMoveEverythingAfterThem) {
  FileImage image;
  std::string error;
  if (!FileImage::load(kFreedoom1, &image, &error)) {
    GTEST_SKIP() << kFreedoom1 << ": " << error;
  }
  const Bytes original = image.bytes();
  const WadFile before = parsed(original);
  ASSERT_TRUE(wad_read(image, 0, 0, kLoadMask));
  const size_t vertexes = static_cast<size_t>(WInfo.level + kPosVertexes);
  Bytes grown = *WInfo.lump_data[vertexes];
  grown.insert(grown.end(), {0x10, 0x00, 0xF0, 0xFF});  // one more vertex
  install(kPosVertexes, grown);
  ASSERT_TRUE(wad_write(image, image, true));

  const WadFile after = parsed(image.bytes());
  ASSERT_EQ(after.lumps.size(), before.lumps.size());
  for (size_t i = 0; i < after.lumps.size(); ++i) {
    SCOPED_TRACE(before.lumps[i].name);
    if (i == vertexes) {
      EXPECT_EQ(after.lumps[i].data, grown);
      continue;
    }
    EXPECT_EQ(after.lumps[i].offset, before.lumps[i].offset + (i > vertexes ? 4 : 0));
    ASSERT_EQ(after.lumps[i].data, before.lumps[i].data);
  }
}

}  // namespace
