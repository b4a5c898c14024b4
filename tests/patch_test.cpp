// Patch files: what the reader keeps from a text level, and the exact text
// the writer puts out.

#include "formats/patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file/load.h"
#include "wad/level.h"
#include "wad/wad.h"

namespace {

// The level as a user may give it: one thing, one one-sided line with its
// side, two vertices and one sector; the rebuilt sections left out.
const char kSmallLevel[] =
    "0 0 1 1.00\n"
    "000 0040 ffc0 090 0001 07\n"
    "%\n"
    "0 0 2 1.00\n"
    "000 0000 0001 0001 0000 0000 0000 ffff\n"
    "%\n"
    "0 0 3 1.00\n"
    "000 0000 0000 -        -        WALL1    000\n"
    "%\n"
    "0 0 4 1.00\n"
    "000 0000 0000\n"
    "001 0080 0000\n"
    "%\n"
    "0 0 8 1.00\n"
    "000 0000 0080 FLOORA   CEILB    00a0 0000 0000\n";

FileImage image_of(const std::string& text) {
  return FileImage("level.txt", std::vector<uint8_t>(text.begin(), text.end()));
}

// The first read of a level search.
bool read_first(const std::string& text, int32_t episode = 0, int32_t mission = 0) {
  level_begin_search();
  FileImage input = image_of(text);
  return patch_read(input, episode, mission);
}

std::string write_level() {
  FileImage output;
  EXPECT_TRUE(patch_write(output));
  return std::string(output.bytes().begin(), output.bytes().end());
}

// The records stored at a level position, as many as its count says.
template <class Record>
std::vector<Record> stored(int32_t position) {
  std::vector<Record> records = lump_records<Record>(WInfo.lump_data[static_cast<size_t>(position)]);
  const size_t count = static_cast<size_t>(WInfo.entry_count[static_cast<size_t>(position)]);
  EXPECT_LE(count, records.size());
  records.resize(std::min(count, records.size()));
  return records;
}

template <class Record>
void install(LevelPosition position, const std::vector<Record>& records) {
  level_install(position, records.data(), records.size());
}

template <class Record>
std::vector<uint8_t> bytes_of(const std::vector<Record>& records) {
  return lump_bytes(records.data(), records.size());
}

using Points = std::vector<std::pair<int, int>>;

Points stored_vertices() {
  Points points;
  for (const Vertex& v : stored<Vertex>(kPosVertexes)) points.emplace_back(v.x, v.y);
  return points;
}

size_t room(int32_t position) {
  const LumpData& lump = WInfo.lump_data[static_cast<size_t>(position)];
  return lump ? lump->size() / static_cast<size_t>(datasize[position]) : 0;
}

int32_t count_at(int32_t position) { return WInfo.entry_count[static_cast<size_t>(position)]; }

SideDef side_def(uint16_t x, uint16_t y, const char* upper, const char* lower, const char* middle, uint16_t sector) {
  SideDef s{};
  s.x_offset = x;
  s.y_offset = y;
  std::memcpy(s.upper_texture, upper, std::min<size_t>(8, std::strlen(upper)));
  std::memcpy(s.lower_texture, lower, std::min<size_t>(8, std::strlen(lower)));
  std::memcpy(s.middle_texture, middle, std::min<size_t>(8, std::strlen(middle)));
  s.sector = sector;
  return s;
}

// ---------------------------------------------------------------------------

TEST(PatchRead, SmallLevelFillsTheWorkspace) {
  ASSERT_TRUE(read_first(kSmallLevel));
  EXPECT_EQ(WInfo.header.lump_count, 11);
  EXPECT_EQ(WInfo.level, 0);
  EXPECT_EQ(WInfo.episode, 1);
  EXPECT_EQ(WInfo.mission, 1);
  EXPECT_EQ(WInfo.patch_version, 1.0);
  ASSERT_EQ(WInfo.dir_out.size(), 11u);
  ASSERT_EQ(WInfo.lump_data.size(), 11u);
  ASSERT_EQ(WInfo.lump_changed.size(), 11u);
  ASSERT_EQ(WInfo.entry_count.size(), 11u);
  for (const DirEntry& entry : WInfo.dir_out) EXPECT_EQ(entry.offset | entry.size, 0);
  for (int32_t position = 0; position < 11; ++position) {
    const bool kept = position == 1 || position == 2 || position == 3 || position == 4 || position == 8;
    EXPECT_EQ(WInfo.lump_data[static_cast<size_t>(position)].has_value(), kept) << position;
    EXPECT_EQ(WInfo.lump_changed[static_cast<size_t>(position)], 0);
    if (!kept) {
      EXPECT_EQ(count_at(position), 0) << position;
    }
  }

  EXPECT_EQ(bytes_of(stored<Thing>(kPosThings)), bytes_of(std::vector<Thing>{{0x40, 0xffc0, 90, 1, 7}}));
  EXPECT_EQ(bytes_of(stored<LineDef>(kPosLinedefs)), bytes_of(std::vector<LineDef>{{0, 1, 1, 0, 0, 0, -1}}));
  EXPECT_EQ(bytes_of(stored<SideDef>(kPosSidedefs)),
            bytes_of(std::vector<SideDef>{side_def(0, 0, "-       ", "-       ", "WALL1   ", 0)}));
  EXPECT_EQ(stored_vertices(), (Points{{0, 0}, {0x80, 0}}));
  Sector sector{0, 0x80, {'F', 'L', 'O', 'O', 'R', 'A', ' ', ' '}, {'C', 'E', 'I', 'L', 'B', ' ', ' ', ' '}, 0xa0, 0, 0};
  EXPECT_EQ(bytes_of(stored<Sector>(kPosSectors)), bytes_of(std::vector<Sector>{sector}));
}

TEST(PatchRead, OnlyTheFirstCallOfASearchReads) {
  ASSERT_TRUE(read_first(kSmallLevel));
  FileImage input = image_of(kSmallLevel);
  EXPECT_FALSE(patch_read(input, 0, 0));
  EXPECT_EQ(WInfo.level, 0);
  EXPECT_EQ(count_at(kPosThings), 1);  // the level read first is left alone

  // A search that has found nothing has nothing to write.
  level_begin_search();
  FileImage output;
  EXPECT_FALSE(patch_write(output));
  EXPECT_EQ(output.size(), 0);
}

// The written file: all eight sections in order, separators between them,
// the builder's lumps at 4 to 7, and read back to the same level.
TEST(PatchWrite, RoundTripIsByteExact) {
  ASSERT_TRUE(read_first(kSmallLevel));
  const std::vector<uint8_t> things = bytes_of(stored<Thing>(kPosThings));
  const std::vector<uint8_t> lines = bytes_of(stored<LineDef>(kPosLinedefs));
  const std::vector<uint8_t> sides = bytes_of(stored<SideDef>(kPosSidedefs));
  const std::vector<uint8_t> sectors = bytes_of(stored<Sector>(kPosSectors));

  install(kPosVertexes, std::vector<Vertex>{{0, 0}, {0x80, 0}, {-1, -32768}});
  install(kPosSegs, std::vector<Seg>{{0, 1, 0, 0, 0, 0}, {1, 2, 0xc000, 0, 1, -1}});
  install(kPosSsectors, std::vector<SSector>{{1, 0}, {1, 1}});
  install(kPosNodes, std::vector<Node>{{0, 0, 0x80, 0, {0, -16, 0, 128}, {16, 0, 0, 128}, 0x8000, 0x8001}});
  install(kPosBlockmap, std::vector<uint16_t>{1, 2, 3});  // built, but has no place in the file

  const std::string expected =
      "0 0 1 1.00\n"
      "000 0040 ffc0 090 0001 07\n"
      "%\n"
      "0 0 2 1.00\n"
      "000 0000 0001 0001 0000 0000 0000 ffff\n"
      "%\n"
      "0 0 3 1.00\n"
      "000 0000 0000 -        -        WALL1    000\n"
      "%\n"
      "0 0 4 1.00\n"
      "000 0000 0000\n"
      "001 0080 0000\n"
      "002 ffff 8000\n"
      "%\n"
      "0 0 5 1.00\n"
      "000 0000 0001 0000 0000 0000 0000\n"
      "001 0001 0002 c000 0000 0001 ffff\n"
      "%\n"
      "0 0 6 1.00\n"
      "000 0001 0000\n"
      "001 0001 0001\n"
      "%\n"
      "0 0 7 1.00\n"
      "000 0000 0000 0080 0000 0000 fff0 0000 0080 0010 0000 0000 0080 8000 8001\n"
      "%\n"
      "0 0 8 1.00\n"
      "000 0000 0080 FLOORA   CEILB    00a0 0000 0000\n";
  const std::string written = write_level();
  EXPECT_EQ(written, expected);

  // Read back: the carried lumps are unchanged, the vertices are the
  // builder's, and the rebuilt sections are skipped.
  ASSERT_TRUE(read_first(written));
  EXPECT_EQ(WInfo.episode, 1);
  EXPECT_EQ(WInfo.mission, 1);
  EXPECT_EQ(bytes_of(stored<Thing>(kPosThings)), things);
  EXPECT_EQ(bytes_of(stored<LineDef>(kPosLinedefs)), lines);
  EXPECT_EQ(bytes_of(stored<SideDef>(kPosSidedefs)), sides);
  EXPECT_EQ(bytes_of(stored<Sector>(kPosSectors)), sectors);
  EXPECT_EQ(stored_vertices(), (Points{{0, 0}, {0x80, 0}, {-1, -32768}}));
  for (int32_t position : {5, 6, 7}) EXPECT_FALSE(WInfo.lump_data[static_cast<size_t>(position)].has_value());
}

TEST(PatchWrite, EmptySectionsAreTheirHeadersAlone) {
  ASSERT_TRUE(read_first("4 6 4 2.5\n000 0001 0002\n"));
  EXPECT_EQ(WInfo.episode, 5);
  EXPECT_EQ(WInfo.mission, 7);
  EXPECT_EQ(write_level(),
            "4 6 1 2.50\n%\n4 6 2 2.50\n%\n4 6 3 2.50\n%\n4 6 4 2.50\n000 0001 0002\n"
            "%\n4 6 5 2.50\n%\n4 6 6 2.50\n%\n4 6 7 2.50\n%\n4 6 8 2.50\n");
}

// Thing angles in signed decimal, the two-digit Thing flags, hex fields as
// 16-bit values; and what comes back when the line is read again.
TEST(PatchWrite, ThingFieldsAndTheirReadBack) {
  struct Case {
    Thing thing;
    const char* line;
    Thing read_back;
  };
  const Case cases[] = {
      {{0, 0, -90, 1, 7}, "000 0000 0000 -90 0001 07\n", {0, 0, -90, 1, 7}},
      {{0, 0, 5, 1, 7}, "000 0000 0000 005 0001 07\n", {0, 0, 5, 1, 7}},
      {{0, 0, 90, 1, 7}, "000 0000 0000 090 0001 07\n", {0, 0, 90, 1, 7}},
      {{0, 0, -5, 1, 7}, "000 0000 0000 -05 0001 07\n", {0, 0, -5, 1, 7}},
      {{0, 0, 999, 1, 0x1a0}, "000 0000 0000 999 0001 1a0\n", {0, 0, 999, 1, 0x1a0}},
      {{0xffff, 0x8000, -99, 0xabcd, 0xffff}, "000 ffff 8000 -99 abcd ffff\n", {0xffff, 0x8000, -99, 0xabcd, 0xffff}},
      // Four characters or more: the reader takes three and the rest shifts.
      {{0, 0, 1000, 1, 7}, "000 0000 0000 1000 0001 07\n", {0, 0, 100, 0, 1}},
      {{0, 0, -100, 1, 7}, "000 0000 0000 -100 0001 07\n", {0, 0, -10, 0, 1}},
      {{0, 0, -32768, 2, 3}, "000 0000 0000 -32768 0002 03\n", {0, 0, -32, 0x768, 2}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(read_first("0 0 1 1.00\n"));
    install(kPosThings, std::vector<Thing>{c.thing});
    const std::string written = write_level();
    EXPECT_EQ(written.substr(11, written.find('%') - 11), c.line) << c.line;
    ASSERT_TRUE(read_first(written));
    EXPECT_EQ(bytes_of(stored<Thing>(kPosThings)), bytes_of(std::vector<Thing>{c.read_back})) << c.line;
  }
}

TEST(PatchWrite, RecordLines) {
  struct Case {
    LevelPosition position;
    std::function<void(LevelPosition)> install_one;  // installs the one record at the position
    const char* line;
  };
  auto one = [](const auto& record) {
    return [record](LevelPosition position) { level_install(position, &record, 1); };
  };
  Sector sector{};
  std::memcpy(sector.floor_texture, "FLAT5_4\0", 8);
  std::memcpy(sector.ceiling_texture, "CEIL3_55", 8);  // eight characters, no terminating zero
  sector.floor_height = static_cast<uint16_t>(-16);
  sector.light = 255;
  sector.special = 9;
  sector.tag = 0x8000;
  SideDef empty_name = side_def(1, 2, "", "STARTAN3", "-", 0x1ff);
  std::memcpy(empty_name.upper_texture, "\0XYZWVUT", 8);  // ends at its first byte
  const Case cases[] = {
      {kPosLinedefs, one(LineDef{-32768, 32767, 0x1a0, 11, 0xffff, 0, -1}),
       "000 8000 7fff 01a0 000b ffff 0000 ffff\n"},
      {kPosLinedefs, one(LineDef{1, 2, 0, 0, 0, 3, 0x7fff}), "000 0001 0002 0000 0000 0000 0003 7fff\n"},
      {kPosSidedefs, one(side_def(0xfff0, 8, "BIGDOOR2", "A", "WALL1", 5)),
       "000 fff0 0008 BIGDOOR2 A        WALL1    005\n"},
      {kPosSidedefs, one(empty_name), "000 0001 0002          STARTAN3 -        1ff\n"},
      {kPosSidedefs, one(side_def(0, 0, "-", "-", "-", 0xffff)), "000 0000 0000 -        -        -        ffff\n"},
      {kPosSectors, one(sector), "000 fff0 0000 FLAT5_4  CEIL3_55 00ff 0009 8000\n"},
      {kPosSegs, one(Seg{-2, 32767, 0xffff, -32768, 1, -1}), "000 fffe 7fff ffff 8000 0001 ffff\n"},
      {kPosSsectors, one(SSector{-1, 0xfffe}), "000 ffff fffe\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(read_first("0 0 1 1.00\n"));
    c.install_one(c.position);
    const std::string written = write_level();
    const std::string header = "%\n0 0 " + std::to_string(c.position) + " 1.00\n";
    const size_t at = written.find(header);
    ASSERT_NE(at, std::string::npos);
    const size_t begin = at + header.size();
    EXPECT_EQ(written.substr(begin, written.find('\n', begin) + 1 - begin), c.line);
  }
}

// A count beyond the array (never left so by the reader or the driver) is
// not followed past the array's end.
TEST(PatchWrite, StopsAtTheEndOfAnArray) {
  ASSERT_TRUE(read_first("0 0 4 1.00\n"));
  install(kPosVertexes, std::vector<Vertex>{{1, 2}});
  WInfo.entry_count[kPosVertexes] = 3;
  const std::string written = write_level();
  EXPECT_NE(written.find("0 0 4 1.00\n000 0001 0002\n%\n"), std::string::npos);
}

TEST(PatchRead, NamesAreEightCharactersAsTheyStand) {
  // Written names come back space-filled; the zero bytes of a WAD name do not.
  ASSERT_TRUE(read_first("0 0 3 1.00\n"));
  install(kPosSidedefs, std::vector<SideDef>{side_def(0, 0, "SW1\0\0\0\0\0", "BIGDOOR2", "-", 1)});
  ASSERT_TRUE(read_first(write_level()));
  EXPECT_EQ(bytes_of(stored<SideDef>(kPosSidedefs)),
            bytes_of(std::vector<SideDef>{side_def(0, 0, "SW1     ", "BIGDOOR2", "-       ", 1)}));

  // Exactly eight characters after the white space, whatever they are.
  ASSERT_TRUE(read_first("0 0 3 1.00\n000 1 2   ab cd ef  ghij kl\tmn opqr   3\n"));
  EXPECT_EQ(bytes_of(stored<SideDef>(kPosSidedefs)),
            bytes_of(std::vector<SideDef>{side_def(1, 2, "ab cd ef", "ghij kl\t", "mn opqr ", 3)}));
}

// A name whose first byte is zero is written as eight blanks, which the
// reader skips: the line ends the SIDEDEFS section and the next line is read
// as a header, its third number the section type.
TEST(PatchRead, EmptyNameEndsTheSection) {
  ASSERT_TRUE(read_first("0 0 3 1.00\n"));
  const std::vector<SideDef> sides = {side_def(0, 0, "-", "-", "WALL1", 0), side_def(0, 0, "", "-", "WALL1", 0),
                                      side_def(1, 3, "-", "-", "WALL2", 0), side_def(0, 0, "-", "-", "WALL3", 7)};
  install(kPosSidedefs, sides);
  const std::string written = write_level();
  EXPECT_NE(written.find("\n001 0000 0000          -        WALL1    000\n"), std::string::npos);

  ASSERT_TRUE(read_first(written));
  EXPECT_EQ(bytes_of(stored<SideDef>(kPosSidedefs)),
            bytes_of(std::vector<SideDef>{side_def(0, 0, "-       ", "-       ", "WALL1   ", 0),
                                          side_def(0, 0, "-       ", "-       ", "WALL3   ", 7)}));
  EXPECT_EQ(room(kPosSidedefs), 4u);  // counted lines not stored leave room
  EXPECT_EQ(WInfo.episode, 1);        // "002 0001 0003" was a header, overruled by later ones
  EXPECT_EQ(WInfo.mission, 1);
}

TEST(PatchRead, LevelRequest) {
  struct Case {
    const char* text;
    int32_t episode, mission;
    bool result;
  };
  const Case cases[] = {
      {"1 2 4 1.00\n000 0001 0002\n", 2, 3, true},
      {"1 2 4 1.00\n000 0001 0002\n", 3, 2, false},
      {"1 2 4 1.00\n000 0001 0002\n", 2, 2, false},
      {"1 2 4 1.00\n000 0001 0002\n", 1, 2, false},
      {"1 2 4 1.00\n000 0001 0002\n", 0, 3, true},
      {"1 2 4 1.00\n000 0001 0002\n", 2, 0, true},
      {"1 2 4 1.00\n000 0001 0002\n", 0, 0, true},
      // Every header is checked in turn.
      {"1 2 4 1.00\n000 0001 0002\n%\n3 4 8 2.00\n", 2, 3, false},
      {"1 2 4 1.00\n000 0001 0002\n%\n3 4 8 2.00\n", 4, 5, false},
      {"1 2 4 1.00\n%\n5 5 9 1.00\n", 2, 3, false},   // a header of an unknown type too
      {"1 2 9 1.00\n%\n5 5 4 1.00\n", 2, 3, true},   // after it, nothing is a header
      {"1 2 4 1.00\n%\n\n", 2, 3, true},             // a blank header keeps the numbers
      {"1 2 4 1.00\n%\n1\n", 2, 3, true},            // a short one changes what it holds
      {"1 2 4 1.00\n%\n2\n", 2, 3, false},
      {"1 2 4 1.00\n000 0001 0002\n3 4 4 1.00\n", 2, 3, true},  // a record line, not a header
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_first(c.text, c.episode, c.mission), c.result) << c.text << c.episode << c.mission;
    EXPECT_EQ(WInfo.level, 0);
    ASSERT_EQ(WInfo.lump_data.size(), 11u);
    ASSERT_EQ(WInfo.entry_count.size(), 11u);
    ASSERT_EQ(WInfo.dir_out.size(), 11u);
    if (!c.result) {
      for (const LumpData& lump : WInfo.lump_data) EXPECT_FALSE(lump.has_value()) << c.text;
    }
  }
}

// Each accepted header replaces as many of episode, mission, type and
// version as it holds; the last header's numbers are kept.
TEST(PatchRead, HeaderNumbers) {
  struct Case {
    const char* text;
    int32_t episode, mission;
    double version;
    Points vertices;
  };
  const Case cases[] = {
      {"1 2 4 1.00\n000 0001 0002\n%\n3 4 8 2.25\n", 4, 5, 2.25, {{1, 2}}},
      {"0 0 4 1.50\n000 0001 0002\n%\n3 4\n001 0003 0004\n", 4, 5, 1.5, {{1, 2}, {3, 4}}},
      {"0 0 4 1.50\n000 0001 0002\n%\n7\n001 0003 0004\n", 8, 1, 1.5, {{1, 2}, {3, 4}}},
      {"0 0 4 1.50\n000 0001 0002\n%\n2 2 4 x\n001 0003 0004\n", 3, 3, 1.5, {{1, 2}, {3, 4}}},
      {" \t 5  6\t4   3.5\r\n000 0001 0002\n", 6, 7, 3.5, {{1, 2}}},
      {"-1 -2 4 -1\n000 0001 0002\n", 0, -1, -1.0, {{1, 2}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(read_first(c.text)) << c.text;
    EXPECT_EQ(WInfo.episode, c.episode) << c.text;
    EXPECT_EQ(WInfo.mission, c.mission) << c.text;
    EXPECT_EQ(WInfo.patch_version, c.version) << c.text;
    EXPECT_EQ(stored_vertices(), c.vertices) << c.text;
  }
}

// How the two passes walk sections, told by the VERTEXES they leave: the
// records stored and the room the counting pass made.
TEST(PatchRead, SectionsAndMalformedLines) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string text;
    Points vertices;
    size_t room;
  };
  const Case cases[] = {
      {"separators in header state are ignored",
       "0 0 4 1.00\n000 0001 0002\n%\n%\n%\n0 0 4 1.00\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2},
      {"a blank line in header state is a header that changes nothing",
       "0 0 4 1.00\n000 0001 0002\n%\n\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2},
      {"a blank record line is counted and passed over",
       "0 0 4 1.00\n000 0001 0002\n\n001 0003 0004\n", {{1, 2}, {3, 4}}, 3},
      {"a line holding only its index is passed over", "0 0 4 1.00\n000\n001 0003 0004\n", {{3, 4}}, 2},
      {"a partly readable line is passed over", "0 0 4 1.00\n000 0001\n001 0003 0004\n", {{3, 4}}, 2},
      {"an unreadable first field ends the section",
       "0 0 4 1.00\n000 0001 0002\n001 zz 0003\n0 0 4 1.00\n002 0005 0006\n", {{1, 2}, {5, 6}}, 4},
      {"an unreadable index ends the section",
       "0 0 4 1.00\n000 0001 0002\nxyz\n0 0 1 1.00\n002 0005 0006\n", {{1, 2}}, 4},
      {"a line beginning with % ends the section",
       "0 0 4 1.00\n000 0001 0002\n%junk\n0 0 4 1.00\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2},
      {"repeated sections append in file order",
       "0 0 4 1.00\n000 0001 0002\n%\n0 0 2 1.00\n%\n0 0 4 1.00\n000 0003 0004\n", {{1, 2}, {3, 4}}, 2},
      {"rebuilt sections have no effect",
       "0 0 5 1.00\n000 0001 0002 0003 0004 0005 0006\n0 0 4 1.00\n001 0001 0001\n%\n0 0 6 1.00\n%\n"
       "0 0 7 1.00\nzz\n\n%\n0 0 4 1.00\n000 0009 0008\n",
       {{9, 8}}, 1},
      {"a zero byte ends the line's text", "0 0 4 1.00\n000 0001\0 0002\n001 0003 0004\n"s, {{3, 4}}, 2},
      {"fields need no blank between them, and take any case",
       "0 0 4 1.00\n000 ABCDef01\n001\t-1\t+2 \n002 0x12 3\n", {{-21555, -0x10ff}, {-1, 2}, {0x12, 3}}, 3},
      {"a type given before any other: lines after a blank first header are ignored",
       "\n000 0001 0002\n%\n0 0 4 1.00\n000 0003 0004\n", {{3, 4}}, 1},
      {"a type given before any other: lines after a short first header are ignored",
       "0 0\n000 0001 0002\n0 0 4 1.00\n000 0005 0006\n%\n0 0 4 1.00\n000 0003 0004\n", {{3, 4}}, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(read_first(c.text)) << c.what;
    EXPECT_EQ(stored_vertices(), c.vertices) << c.what;
    EXPECT_EQ(room(kPosVertexes), c.room) << c.what;
  }
}

TEST(PatchRead, TypesOutsideOneToEightIgnoreTheRest) {
  for (const char* type : {"0", "9", "-1", "100"}) {
    const std::string text = std::string("0 0 4 1.00\n000 0001 0002\n%\n0 0 ") + type +
                             " 1.00\n000 0003 0004\n%\n0 0 4 2.00\n001 0005 0006\n%\n0 0 1 1.00\n"
                             "000 0001 0002 003 0004 05\n";
    ASSERT_TRUE(read_first(text)) << type;
    EXPECT_EQ(stored_vertices(), (Points{{1, 2}})) << type;
    EXPECT_EQ(room(kPosVertexes), 1u) << type;
    EXPECT_EQ(count_at(kPosThings), 0) << type;
    EXPECT_EQ(WInfo.patch_version, 1.0) << type;
  }
}

// The parsing pass may take as headers lines the counting pass counted as
// records; records beyond the count grow the array and none is lost.
TEST(PatchRead, RecordsBeyondTheCountGrowTheArray) {
  const char text[] =
      "0 0 4 1.00\n"
      "000 0001 0002\n"
      "%\n"
      "0 0 3 1.00\n"
      "000 0000 0000 A B\n"  // ends the SIDEDEFS section when parsed
      "0 0 4\n"              // so this is a header there, a SIDEDEF when counted
      "001 0003 0004\n"
      "002 0005 0006\n";
  ASSERT_TRUE(read_first(text));
  EXPECT_EQ(stored_vertices(), (Points{{1, 2}, {3, 4}, {5, 6}}));
  EXPECT_GE(room(kPosVertexes), 3u);
  EXPECT_EQ(count_at(kPosSidedefs), 0);
  EXPECT_EQ(room(kPosSidedefs), 4u);
}

TEST(PatchRead, CarriageReturnsReadAsWhiteSpace) {
  ASSERT_TRUE(read_first(kSmallLevel));
  std::vector<std::vector<uint8_t>> lf;
  for (int32_t position : {1, 2, 3, 4, 8}) lf.push_back(*WInfo.lump_data[static_cast<size_t>(position)]);

  std::string crlf;
  for (const char* c = kSmallLevel; *c != '\0'; ++c) crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
  ASSERT_TRUE(read_first(crlf));
  size_t i = 0;
  for (int32_t position : {1, 2, 3, 4, 8}) {
    EXPECT_EQ(*WInfo.lump_data[static_cast<size_t>(position)], lf[i++]) << position;
    EXPECT_EQ(count_at(position), 1 + (position == 4));
  }
  EXPECT_EQ(WInfo.episode, 1);
  EXPECT_EQ(WInfo.patch_version, 1.0);
}

// A line is taken at most 255 characters at a time; the rest is a line of
// its own.
TEST(PatchRead, LongLinesComeInPieces) {
  auto padded = [](const std::string& start, size_t length) { return start + std::string(length - start.size(), ' '); };
  struct Case {
    std::string text;
    Points vertices;
    size_t room;
  };
  const Case cases[] = {
      {"0 0 4 1.00\n" + padded("000 0001 0002", 254) + "\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2},
      {"0 0 4 1.00\n" + padded("000 0001 0002", 255) + "\n001 0003 0004\n", {{1, 2}, {3, 4}}, 3},
      {"0 0 4 1.00\n" + padded("000 0001 0002", 255) + "001 0003 0004\n", {{1, 2}, {3, 4}}, 2},
      {"0 0 4 1.00\n" + padded("000 0001", 255) + "0002\n001 0003 0004\n", {{3, 4}}, 3},
      {"0 0 4 1.00\n" + padded("000 0001 0002", 255 * 2) + "\n001 0003 0004\n", {{1, 2}, {3, 4}}, 4},
      {padded("0 0 4 1.00", 255) + "000 0001 0002\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2},
      // The tail of a SIDEDEFS line ends that section; the next line is a header.
      {"0 0 3 1.00\n" + padded("000 0000 0000 A        B        C        000", 300) +
           "\n001 0000 0004 A        B        C        000\n000 0007 0008\n",
       {{7, 8}}, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(read_first(c.text));
    EXPECT_EQ(stored_vertices(), c.vertices) << c.text;
    EXPECT_EQ(room(kPosVertexes), c.room) << c.text;
  }
}

// Every level of a real game, taken through a patch file: the carried lumps
// come back whole, names filled with spaces after their first zero byte.
TEST(PatchWrite, RealLevelsRoundTrip) {
  const char* path = "/usr/share/games/doom/freedoom1.wad";
  FileImage wad;
  std::string error;
  if (!file_load(path, &wad, &error)) GTEST_SKIP() << error;
  const LevelPosition kept[] = {kPosThings, kPosLinedefs, kPosSidedefs, kPosVertexes, kPosSectors};
  int levels = 0;
  for (int32_t episode = 1; episode <= 4; ++episode) {
    for (int32_t mission = 1; mission <= 9; ++mission) {
      level_begin_search();
      const char name[] = {'E', static_cast<char>('0' + episode), 'M', static_cast<char>('0' + mission), '\0'};
      if (!wad_read(wad, name, 0x11E)) continue;
      ++levels;
      std::vector<std::vector<uint8_t>> lumps;
      std::vector<int32_t> counts;
      for (int32_t position : kept) {
        const size_t e = static_cast<size_t>(WInfo.level + position);
        const size_t whole = static_cast<size_t>(WInfo.entry_count[e]) * static_cast<size_t>(datasize[position]);
        lumps.emplace_back(WInfo.lump_data[e]->begin(), WInfo.lump_data[e]->begin() + static_cast<ptrdiff_t>(whole));
        counts.push_back(WInfo.entry_count[e]);
        ASSERT_GT(counts.back(), 0) << "E" << episode << "M" << mission << " lump " << position;
      }
      patch_new_level(episode, mission, 1.0);
      install(kPosThings, lump_records<Thing>(lumps[0]));
      install(kPosLinedefs, lump_records<LineDef>(lumps[1]));
      install(kPosSidedefs, lump_records<SideDef>(lumps[2]));
      install(kPosVertexes, lump_records<Vertex>(lumps[3]));
      install(kPosSectors, lump_records<Sector>(lumps[4]));
      const std::string written = write_level();

      // What the reader is to give back: names end in spaces, not zero bytes.
      auto blank_fill = [](std::vector<uint8_t>& bytes, size_t record, std::initializer_list<size_t> names) {
        for (size_t base = 0; base + record <= bytes.size(); base += record) {
          for (size_t name : names) {
            bool ended = false;
            for (size_t k = 0; k < 8; ++k) {
              uint8_t& c = bytes[base + name + k];
              ended = ended || c == 0;
              if (ended) c = ' ';
            }
          }
        }
      };
      blank_fill(lumps[2], sizeof(SideDef), {4, 12, 20});
      blank_fill(lumps[4], sizeof(Sector), {4, 12});

      ASSERT_TRUE(read_first(written));
      EXPECT_EQ(WInfo.episode, episode);
      EXPECT_EQ(WInfo.mission, mission);
      for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(count_at(kept[i]), counts[i]) << "E" << episode << "M" << mission << " lump " << kept[i];
        EXPECT_TRUE(*WInfo.lump_data[static_cast<size_t>(kept[i])] == lumps[i])
            << "E" << episode << "M" << mission << " lump " << kept[i];
      }
      EXPECT_EQ(write_level(), written);
    }
  }
  EXPECT_EQ(levels, 36);
}

}  // namespace
