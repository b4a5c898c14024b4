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
#include "file/file_image.h"
#include "formats/doom.h"
#include "support/fixture.h"
#include "wad/level.h"
#include "wad/levels.h"
#include "wad/workspace.h"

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

template <class Record>
std::vector<uint8_t> bytes_of(const std::vector<Record>& records) {
  return fixture_bytes(records);
}

// The model's records as the Doom format's.
template <class Model>
auto records_of(const std::vector<Model>& models) {
  std::vector<decltype(doom_record(models.front()))> records;
  for (const Model& model : models) records.push_back(doom_record(model));
  return records;
}

using Points = std::vector<std::pair<int, int>>;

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

// A patch level read, and written: the workspace's numbers, the level
// model, and what the counting pass counted.
class Patch : public testing::Test {
 protected:
  // Reads a patch file afresh.
  bool read_first(const std::string& text, int32_t episode = 0, int32_t mission = 0) {
    FileImage input = image_of(text);
    return patch_read(input, episode, mission, winfo_, &level_, &counts_, &skipped_);
  }

  std::string write_level() {
    FileImage output;
    EXPECT_TRUE(patch_write(winfo_, level_, output));
    return std::string(output.bytes().begin(), output.bytes().end());
  }

  // Makes the records the level's lump at `position`, as a build's
  // installed lump, or a test's.
  template <class Record>
  void install(LevelPosition position, const std::vector<Record>& records) {
    doom_decode_lump(level_, kLumpNames[position], doom_bytes(records));
  }

  Points stored_vertices() const {
    Points points;
    for (const MapVertex& v : level_.vertices) points.emplace_back(v.x, v.y);
    return points;
  }

  // The records the level holds at a position.
  size_t count_at(int32_t position) const {
    switch (position) {
      case kPosThings: return level_.things.size();
      case kPosLinedefs: return level_.lines.size();
      case kPosSidedefs: return level_.sides.size();
      case kPosVertexes: return level_.vertices.size();
      case kPosSectors: return level_.sectors.size();
      default: return level_lump(level_, kLumpNames[position]) != nullptr ? 1 : 0;
    }
  }

  // The record lines the counting pass found of a section type.
  size_t room(int32_t position) const { return static_cast<size_t>(counts_.lines[position]); }

  LevelWorkspace winfo_;
  Level level_;
  PatchCounts counts_;
  std::string skipped_;  // what the last read passed over: empty, or the line and why
};

// ---------------------------------------------------------------------------

TEST_F(Patch, ReadSmallLevelFillsTheModel) {
  ASSERT_TRUE(read_first(kSmallLevel));
  EXPECT_EQ(winfo_.level, 0);
  EXPECT_EQ(winfo_.episode, 1);
  EXPECT_EQ(winfo_.mission, 1);
  EXPECT_EQ(winfo_.patch_version, 1.0);
  EXPECT_TRUE(winfo_.dir_out.empty());  // a patch file has no directory
  EXPECT_EQ(level_.name, "E1M1");
  EXPECT_EQ(level_.format, LevelFormat::kDoom);
  EXPECT_TRUE(level_.lumps.empty());  // the rebuilt sections are not kept
  for (int32_t position = 1; position <= 8; ++position) {
    const bool kept = position == 1 || position == 2 || position == 3 || position == 4 || position == 8;
    EXPECT_EQ(room(position), kept ? 1u + (position == 4) : 0u) << position;
    EXPECT_EQ(count_at(position), room(position)) << position;
  }

  EXPECT_EQ(bytes_of(records_of(level_.things)), bytes_of(std::vector<Thing>{{0x40, 0xffc0, 90, 1, 7}}));
  EXPECT_EQ(bytes_of(records_of(level_.lines)), bytes_of(std::vector<LineDef>{{0, 1, 1, 0, 0, 0, -1}}));
  EXPECT_EQ(bytes_of(records_of(level_.sides)),
            bytes_of(std::vector<SideDef>{side_def(0, 0, "-       ", "-       ", "WALL1   ", 0)}));
  EXPECT_EQ(stored_vertices(), (Points{{0, 0}, {0x80, 0}}));
  Sector sector{0, 0x80, {'F', 'L', 'O', 'O', 'R', 'A', ' ', ' '}, {'C', 'E', 'I', 'L', 'B', ' ', ' ', ' '}, 0xa0, 0, 0};
  EXPECT_EQ(bytes_of(records_of(level_.sectors)), bytes_of(std::vector<Sector>{sector}));
}

// Only a workspace that holds a patch level has one to write: not one that
// has read nothing, nor one that holds a WAD's level.
TEST_F(Patch, WriteNeedsAPatchLevel) {
  FileImage output;
  EXPECT_FALSE(patch_write(winfo_, level_, output));
  LevelWorkspace wad;
  wad.allocate(11);
  wad.level = 0;
  EXPECT_FALSE(patch_write(wad, level_, output));
  EXPECT_EQ(output.size(), 0);
  patch_new_level(winfo_, 3, 4, 1.5);
  EXPECT_EQ(write_level(), "2 3 1 1.50\n%\n2 3 2 1.50\n%\n2 3 3 1.50\n%\n2 3 4 1.50\n%\n2 3 5 1.50\n%\n2 3 6 1.50\n"
                           "%\n2 3 7 1.50\n%\n2 3 8 1.50\n");
}

// The written file: all eight sections in order, separators between them,
// the builder's lumps at 4 to 7, and read back to the same level.
TEST_F(Patch, WriteRoundTripIsByteExact) {
  ASSERT_TRUE(read_first(kSmallLevel));
  const std::vector<uint8_t> things = bytes_of(records_of(level_.things));
  const std::vector<uint8_t> lines = bytes_of(records_of(level_.lines));
  const std::vector<uint8_t> sides = bytes_of(records_of(level_.sides));
  const std::vector<uint8_t> sectors = bytes_of(records_of(level_.sectors));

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
  EXPECT_EQ(winfo_.episode, 1);
  EXPECT_EQ(winfo_.mission, 1);
  EXPECT_EQ(bytes_of(records_of(level_.things)), things);
  EXPECT_EQ(bytes_of(records_of(level_.lines)), lines);
  EXPECT_EQ(bytes_of(records_of(level_.sides)), sides);
  EXPECT_EQ(bytes_of(records_of(level_.sectors)), sectors);
  EXPECT_EQ(stored_vertices(), (Points{{0, 0}, {0x80, 0}, {-1, -32768}}));
  EXPECT_TRUE(level_.lumps.empty());
  EXPECT_EQ(skipped_, "");  // a file the writer wrote is read whole
}

TEST_F(Patch, WriteEmptySectionsAreTheirHeadersAlone) {
  ASSERT_TRUE(read_first("4 6 4 2.5\n000 0001 0002\n"));
  EXPECT_EQ(winfo_.episode, 5);
  EXPECT_EQ(winfo_.mission, 7);
  EXPECT_EQ(level_.name, "E5M7");
  EXPECT_EQ(write_level(),
            "4 6 1 2.50\n%\n4 6 2 2.50\n%\n4 6 3 2.50\n%\n4 6 4 2.50\n000 0001 0002\n"
            "%\n4 6 5 2.50\n%\n4 6 6 2.50\n%\n4 6 7 2.50\n%\n4 6 8 2.50\n");
}

// Thing angles in signed decimal, the two-digit Thing flags, hex fields as
// 16-bit values; and what comes back when the line is read again.
TEST_F(Patch, WriteThingFieldsAndTheirReadBack) {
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
    EXPECT_EQ(bytes_of(records_of(level_.things)), bytes_of(std::vector<Thing>{c.read_back})) << c.line;
  }
}

TEST_F(Patch, WriteRecordLines) {
  struct Case {
    LevelPosition position;
    std::function<void(LevelPosition)> install_one;  // installs the one record at the position
    const char* line;
  };
  auto one = [this](const auto& record) {
    return [this, record](LevelPosition position) { install(position, std::vector{record}); };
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

TEST_F(Patch, ReadNamesAreEightCharactersAsTheyStand) {
  // Written names come back space-filled; the zero bytes of a WAD name do not.
  ASSERT_TRUE(read_first("0 0 3 1.00\n"));
  install(kPosSidedefs, std::vector<SideDef>{side_def(0, 0, "SW1\0\0\0\0\0", "BIGDOOR2", "-", 1)});
  ASSERT_TRUE(read_first(write_level()));
  EXPECT_EQ(bytes_of(records_of(level_.sides)),
            bytes_of(std::vector<SideDef>{side_def(0, 0, "SW1     ", "BIGDOOR2", "-       ", 1)}));

  // Exactly eight characters after the white space, whatever they are.
  ASSERT_TRUE(read_first("0 0 3 1.00\n000 1 2   ab cd ef  ghij kl\tmn opqr   3\n"));
  EXPECT_EQ(bytes_of(records_of(level_.sides)),
            bytes_of(std::vector<SideDef>{side_def(1, 2, "ab cd ef", "ghij kl\t", "mn opqr ", 3)}));
}

// A name whose first byte is zero is written as eight blanks, which the
// reader skips: the line ends the SIDEDEFS section and the next line is read
// as a header, its third number the section type.
TEST_F(Patch, ReadEmptyNameEndsTheSection) {
  ASSERT_TRUE(read_first("0 0 3 1.00\n"));
  const std::vector<SideDef> sides = {side_def(0, 0, "-", "-", "WALL1", 0), side_def(0, 0, "", "-", "WALL1", 0),
                                      side_def(1, 3, "-", "-", "WALL2", 0), side_def(0, 0, "-", "-", "WALL3", 7)};
  install(kPosSidedefs, sides);
  const std::string written = write_level();
  EXPECT_NE(written.find("\n001 0000 0000          -        WALL1    000\n"), std::string::npos);

  ASSERT_TRUE(read_first(written));
  EXPECT_EQ(bytes_of(records_of(level_.sides)),
            bytes_of(std::vector<SideDef>{side_def(0, 0, "-       ", "-       ", "WALL1   ", 0),
                                          side_def(0, 0, "-       ", "-       ", "WALL3   ", 7)}));
  EXPECT_EQ(room(kPosSidedefs), 4u);  // lines counted are not all stored
  EXPECT_EQ(winfo_.episode, 1);       // "002 0001 0003" was a header, overruled by later ones
  EXPECT_EQ(winfo_.mission, 1);
}

TEST_F(Patch, ReadLevelRequest) {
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
    EXPECT_EQ(winfo_.level, 0);
    EXPECT_TRUE(winfo_.dir_out.empty());
    if (!c.result) {
      EXPECT_TRUE(level_.vertices.empty() && level_.lines.empty() && level_.name.empty()) << c.text;
    } else {
      EXPECT_EQ(level_.name[0], 'E') << c.text;
    }
  }
}

// Each accepted header replaces as many of episode, mission, type and
// version as it holds; the last header's numbers are kept.
TEST_F(Patch, ReadHeaderNumbers) {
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
    EXPECT_EQ(winfo_.episode, c.episode) << c.text;
    EXPECT_EQ(winfo_.mission, c.mission) << c.text;
    EXPECT_EQ(winfo_.patch_version, c.version) << c.text;
    EXPECT_EQ(stored_vertices(), c.vertices) << c.text;
  }
}

// How the two passes walk sections, told by the VERTEXES they leave: the
// records stored and the lines the counting pass counted (the room it made).
TEST_F(Patch, ReadSectionsAndMalformedLines) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string text;
    Points vertices;
    size_t room;
    const char* skipped;  // the part a rewrite would lose, as the reader names it; "" for none
  };
  const Case cases[] = {
      {"separators in header state are ignored",
       "0 0 4 1.00\n000 0001 0002\n%\n%\n%\n0 0 4 1.00\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2, ""},
      {"a blank line in header state is a header that changes nothing",
       "0 0 4 1.00\n000 0001 0002\n%\n\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2, ""},
      {"a blank record line is counted and passed over",
       "0 0 4 1.00\n000 0001 0002\n\n001 0003 0004\n", {{1, 2}, {3, 4}}, 3, ""},
      {"a line holding only its index is passed over", "0 0 4 1.00\n000\n001 0003 0004\n", {{3, 4}}, 2,
       "line 2 is not a whole VERTEXES record"},
      {"a partly readable line is passed over", "0 0 4 1.00\n000 0001\n001 0003 0004\n", {{3, 4}}, 2,
       "line 2 is not a whole VERTEXES record"},
      {"an unreadable first field ends the section",
       "0 0 4 1.00\n000 0001 0002\n001 zz 0003\n0 0 4 1.00\n002 0005 0006\n", {{1, 2}, {5, 6}}, 4,
       "line 3 is not a VERTEXES record, and the section would end there without its '%' line"},
      {"an unreadable index ends the section",
       "0 0 4 1.00\n000 0001 0002\nxyz\n0 0 1 1.00\n002 0005 0006\n", {{1, 2}}, 4,
       "line 3 is not a VERTEXES record, and the section would end there without its '%' line"},
      {"a line beginning with % ends the section",
       "0 0 4 1.00\n000 0001 0002\n%junk\n0 0 4 1.00\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2, ""},
      {"repeated sections append in file order",
       "0 0 4 1.00\n000 0001 0002\n%\n0 0 2 1.00\n%\n0 0 4 1.00\n000 0003 0004\n", {{1, 2}, {3, 4}}, 2, ""},
      {"rebuilt sections have no effect",
       "0 0 5 1.00\n000 0001 0002 0003 0004 0005 0006\n0 0 4 1.00\n001 0001 0001\n%\n0 0 6 1.00\n%\n"
       "0 0 7 1.00\nzz\n\n%\n0 0 4 1.00\n000 0009 0008\n",
       {{9, 8}}, 1, ""},
      {"a zero byte ends the line's text", "0 0 4 1.00\n000 0001\0 0002\n001 0003 0004\n"s, {{3, 4}}, 2,
       "line 2 is not a whole VERTEXES record"},
      {"fields need no blank between them, and take any case",
       "0 0 4 1.00\n000 ABCDef01\n001\t-1\t+2 \n002 0x12 3\n", {{-21555, -0x10ff}, {-1, 2}, {0x12, 3}}, 3, ""},
      {"a type given before any other: lines after a blank first header are ignored",
       "\n000 0001 0002\n%\n0 0 4 1.00\n000 0003 0004\n", {{3, 4}}, 1,
       "line 2 is a record before any header gives its section type"},
      {"a type given before any other: lines after a short first header are ignored",
       "0 0\n000 0001 0002\n0 0 4 1.00\n000 0005 0006\n%\n0 0 4 1.00\n000 0003 0004\n", {{3, 4}}, 1,
       "line 2 is a record before any header gives its section type"},
      {"a section header without a type after the first",
       "0 0 4 1.00\n000 0001 0002\n%\n0 0\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2,
       "line 4 is a section header without a section type, so the records after it would go on in the section before"},
      {"a line between sections that is neither a header nor a record",
       "0 0 4 1.00\n000 0001 0002\n%\nxyz\n0 0 4 1.00\n001 0003 0004\n", {{1, 2}, {3, 4}}, 2,
       "line 4 is neither a section header nor a record of a section"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(read_first(c.text)) << c.what;
    EXPECT_EQ(stored_vertices(), c.vertices) << c.what;
    EXPECT_EQ(room(kPosVertexes), c.room) << c.what;
    EXPECT_EQ(skipped_, c.skipped) << c.what;
  }
}

TEST_F(Patch, ReadTypesOutsideOneToEightIgnoreTheRest) {
  for (const char* type : {"0", "9", "-1", "100"}) {
    const std::string text = std::string("0 0 4 1.00\n000 0001 0002\n%\n0 0 ") + type +
                             " 1.00\n000 0003 0004\n%\n0 0 4 2.00\n001 0005 0006\n%\n0 0 1 1.00\n"
                             "000 0001 0002 003 0004 05\n";
    ASSERT_TRUE(read_first(text)) << type;
    EXPECT_EQ(stored_vertices(), (Points{{1, 2}})) << type;
    EXPECT_EQ(room(kPosVertexes), 1u) << type;
    EXPECT_EQ(count_at(kPosThings), 0u) << type;
    EXPECT_EQ(winfo_.patch_version, 1.0) << type;
    EXPECT_EQ(skipped_, std::string("line 4 gives section type ") + type +
                            ", which is none of 1 to 8, so every line after it would be lost")
        << type;
  }
}

// The parsing pass may take as headers lines the counting pass counted as
// records; records beyond the count are stored all the same, none lost.
TEST_F(Patch, ReadRecordsBeyondTheCountGrowTheArray) {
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
  EXPECT_EQ(room(kPosVertexes), 1u);
  EXPECT_EQ(count_at(kPosSidedefs), 0u);
  EXPECT_EQ(room(kPosSidedefs), 4u);
}

TEST_F(Patch, ReadCarriageReturnsReadAsWhiteSpace) {
  ASSERT_TRUE(read_first(kSmallLevel));
  const std::vector<NamedLump> lf = doom_encode(level_);

  std::string crlf;
  for (const char* c = kSmallLevel; *c != '\0'; ++c) crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
  ASSERT_TRUE(read_first(crlf));
  const std::vector<NamedLump> read = doom_encode(level_);
  ASSERT_EQ(read.size(), lf.size());
  for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].bytes, lf[i].bytes) << read[i].name;
  for (int32_t position : {1, 2, 3, 4, 8}) EXPECT_EQ(count_at(position), 1u + (position == 4)) << position;
  EXPECT_EQ(winfo_.episode, 1);
  EXPECT_EQ(winfo_.patch_version, 1.0);
}

// A line is taken at most 255 characters at a time; the rest is a line of
// its own.
TEST_F(Patch, ReadLongLinesComeInPieces) {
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
      // The tail of a SIDEDEFS line ends that section; the next line is a
      // header there, where the counting pass counted it and the one after
      // it as SIDEDEFS: no VERTEXES line was counted.
      {"0 0 3 1.00\n" + padded("000 0000 0000 A        B        C        000", 300) +
           "\n001 0000 0004 A        B        C        000\n000 0007 0008\n",
       {{7, 8}}, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(read_first(c.text));
    EXPECT_EQ(stored_vertices(), c.vertices) << c.text;
    EXPECT_EQ(room(kPosVertexes), c.room) << c.text;
  }
}

// Every level of a real game, taken through a patch file: the carried lumps
// come back whole, names filled with spaces after their first zero byte.
TEST_F(Patch, WriteRealLevelsRoundTrip) {
  const char* path = "/usr/share/games/doom/freedoom1.wad";
  FileImage wad;
  std::string error;
  if (!file_load(path, &wad, &error)) GTEST_SKIP() << error;
  const LevelPosition kept[] = {kPosThings, kPosLinedefs, kPosSidedefs, kPosVertexes, kPosSectors};
  int levels = 0;
  LevelWorkspace wad_winfo;
  LevelSearch search(wad, InputKind::kWad, LevelRequest{}, wad_winfo);
  Level found;
  size_t index = 0;
  while (search.next(wad, &found, &index) == LevelNext::kFound) {
    ++levels;
    const std::string what = found.name;
    const int32_t episode = wad_winfo.episode;
    const int32_t mission = wad_winfo.mission;
    std::vector<std::vector<uint8_t>> lumps;
    std::vector<size_t> counts;
    std::vector<NamedLump> named;
    for (int32_t position : kept) {
      const int64_t e = wad_level_lump(wad_winfo, kLumpNames[position]);
      ASSERT_GE(e, 0) << what;
      const std::vector<uint8_t>& bytes = wad_load(wad_winfo, wad, static_cast<size_t>(e));
      const size_t record = static_cast<size_t>(doom_record_size(kLumpNames[position]));
      lumps.emplace_back(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / record * record));
      counts.push_back(bytes.size() / record);
      named.push_back(NamedLump{kLumpNames[position], bytes});
      ASSERT_GT(counts.back(), 0u) << what << " lump " << position;
    }
    search.drop();
    patch_new_level(winfo_, episode, mission, 1.0);
    level_ = doom_decode(what, named);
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
    EXPECT_EQ(skipped_, "") << what;
    EXPECT_EQ(winfo_.episode, episode);
    EXPECT_EQ(winfo_.mission, mission);
    EXPECT_EQ(level_.name, what);
    const std::vector<NamedLump> read = doom_encode(level_);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(count_at(kept[i]), counts[i]) << what << " lump " << kept[i];
      const NamedLump* lump = nullptr;
      for (const NamedLump& l : read) {
        if (l.name == kLumpNames[kept[i]]) lump = &l;
      }
      ASSERT_NE(lump, nullptr);
      EXPECT_TRUE(lump->bytes == lumps[i]) << what << " lump " << kept[i];
    }
    EXPECT_EQ(write_level(), written);
  }
  EXPECT_EQ(levels, 36);
}

}  // namespace
