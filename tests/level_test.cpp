// The level protocol: telling the input's kind, the level search over WAD
// and patch files as a caller sees it, and installing a rebuilt lump.

#include "levelio/level.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "levelio/file_image.h"
#include "levelio/wad.h"
#include "levelio/workspace.h"
#include "support/fixture.h"
#include "wadfile.h"

namespace {

using namespace std::string_literals;

FileImage image_of(const std::string& bytes, const char* name = "input") {
  return FileImage(name, Bytes(bytes.begin(), bytes.end()));
}

template <class Record>
bool same_records(const std::vector<Record>& a, const std::vector<Record>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Record)) == 0);
}

class LevelProtocol : public testing::Test {
 protected:
  void SetUp() override { level_begin_search(); }
  void TearDown() override { level_begin_search(); }
};

TEST_F(LevelProtocol, InputKindFromTheFirstBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    InputKind kind;
  };
  const Case cases[] = {
      {"a PWAD", "PWAD\x01\0\0\0\x0c\0\0\0"s, InputKind::kWad},
      {"only the four bytes IWAD", "IWAD", InputKind::kWad},
      {"three bytes of one", "PWA", InputKind::kNeither},
      {"the id in lower case", "pwad\0\0\0\0\0\0\0\0"s, InputKind::kNeither},
      {"a patch header", "0 0 1 1.00\n000 0040 ffc0 090 0001 07\n", InputKind::kPatch},
      {"two integers alone", "0 0", InputKind::kPatch},
      {"white space and lines before and between", " \n\t3\r\n-4 x", InputKind::kPatch},
      {"signed numbers", "+5 -7 junk", InputKind::kPatch},
      {"one integer", "12 x", InputKind::kNeither},
      {"text", "hello world\n", InputKind::kNeither},
      {"the text ends at a zero byte", "1\0 2"s, InputKind::kNeither},
      {"an empty file", "", InputKind::kNeither},
  };
  for (const Case& c : cases) EXPECT_EQ(level_input_kind(image_of(c.bytes)), c.kind) << c.what;
}

// A WAD of a lump that is not a level, E1M1 and E2M3: the search as each
// request takes it, with what each step gives.
TEST_F(LevelProtocol, SearchThroughAWad) {
  const FixtureLevel first = fixture_square_room("E1M1");
  const FixtureLevel second = fixture_two_rooms("E2M3");
  const Bytes bytes = fixture_wad({first, second}, {wadfile_lump("PLAYPAL", {1, 2, 3})});
  struct Case {
    LevelRequest request;
    std::vector<std::string> found;
    LevelNext last;
  };
  const Case cases[] = {
      {{0, 0}, {"E1M1", "E2M3"}, LevelNext::kNoMore},
      {{2, 3}, {"E2M3"}, LevelNext::kNoMore},
      {{1, 2}, {}, LevelNext::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.episode * 10 + c.request.mission);
    level_begin_search();
    FileImage image("maps.wad", bytes);
    for (const std::string& name : c.found) {
      Level level;
      ASSERT_EQ(level_next(image, InputKind::kWad, c.request, &level), LevelNext::kFound);
      EXPECT_EQ(level.name, name);
      const FixtureLevel& want = name == "E1M1" ? first : second;
      EXPECT_EQ(level.episode, name[1] - '0');
      EXPECT_EQ(level.mission, name[3] - '0');
      EXPECT_TRUE(same_records(level.lines, want.lines));
      EXPECT_TRUE(same_records(level.vertices, want.vertices));
    }
    Level level;
    ReadReport report;
    EXPECT_EQ(level_next(image, InputKind::kWad, c.request, &level, &report), c.last);
    EXPECT_TRUE(report.error.empty());
  }
}

// Records beyond the count a reader gave (a partial record at the end of
// LINEDEFS) are not the level's.
TEST_F(LevelProtocol, OnlyWholeRecordsAreTheLevels) {
  WadFile wad;
  wad.lumps = fixture_level_lumps(fixture_square_room("E1M1"));
  wad.lumps[kPosLinedefs].data.push_back(0x55);
  wad.lumps[kPosVertexes].data.pop_back();
  FileImage image("cut.wad", wadfile_bytes(wad));
  Level level;
  ASSERT_EQ(level_next(image, InputKind::kWad, LevelRequest{}, &level), LevelNext::kFound);
  EXPECT_EQ(level.lines.size(), 4u);
  EXPECT_EQ(level.vertices.size(), 3u);
}

TEST_F(LevelProtocol, ARefusedWadIsNoLevelWithItsReason) {
  Bytes bytes = fixture_wad({fixture_square_room("E1M1")});
  fixture_put_le32(bytes, 4, -3);
  FileImage image("bad.wad", bytes);
  Level level;
  ReadReport report;
  EXPECT_EQ(level_next(image, InputKind::kWad, LevelRequest{}, &level, &report), LevelNext::kNone);
  EXPECT_NE(report.error.find("bad.wad: "), std::string::npos) << report.error;
}

// A patch file holds one level; a request it does not match ends the search
// as "no more levels" does, not as a file without levels.
TEST_F(LevelProtocol, SearchThroughAPatchFile) {
  const std::string text = "1 2 4 1.00\n000 0001 0002\n001 0003 0004\n%\n1 2 2 1.00\n000 0000 0001 0001 0 0 0 ffff\n";
  struct Case {
    LevelRequest request;
    bool found;
  };
  for (const Case& c : {Case{{0, 0}, true}, Case{{2, 3}, true}, Case{{3, 2}, false}}) {
    level_begin_search();
    FileImage image = image_of(text, "level.txt");
    Level level;
    if (c.found) {
      ASSERT_EQ(level_next(image, InputKind::kPatch, c.request, &level), LevelNext::kFound);
      EXPECT_EQ(level.name, "E2M3");
      EXPECT_TRUE(same_records(level.vertices, std::vector<Vertex>{{1, 2}, {3, 4}}));
      EXPECT_TRUE(same_records(level.lines, std::vector<LineDef>{{0, 1, 1, 0, 0, 0, -1}}));
    }
    EXPECT_EQ(level_next(image, InputKind::kPatch, c.request, &level), LevelNext::kNoMore);
  }
}

// Numbers that no header gives come from the start of the file, as the
// recognition scan reads it (here across lines, before any header).
TEST_F(LevelProtocol, APatchLevelsNumbersStartAsTheFileBegins) {
  FileImage image = image_of("\n4 6\n", "level.txt");
  ASSERT_EQ(level_input_kind(image), InputKind::kPatch);
  Level level;
  ASSERT_EQ(level_next(image, InputKind::kPatch, LevelRequest{}, &level), LevelNext::kFound);
  EXPECT_EQ(level.name, "E5M7");
}

// An installed lump is the level's from then on: its records, its count,
// its directory size, and the writer writes it from memory.
TEST_F(LevelProtocol, InstallMakesTheRecordsTheLevelsLump) {
  WadFile wad;
  wad.lumps.push_back(wadfile_lump("PLAYPAL", {9, 9}));
  const std::vector<WadLump> lumps = fixture_level_lumps(fixture_square_room("E1M1"));
  wad.lumps.insert(wad.lumps.end(), lumps.begin(), lumps.end());
  FileImage image("room.wad", wadfile_bytes(wad));
  Level level;
  ASSERT_EQ(level_next(image, InputKind::kWad, LevelRequest{}, &level), LevelNext::kFound);

  const std::vector<Vertex> vertices = {{1, 2}, {3, 4}, {-5, 6}};
  const std::vector<uint16_t> words = {7, 8, 9, 10, 11};
  level_install(kPosVertexes, vertices.data(), vertices.size());
  level_install(kPosBlockmap, words.data(), words.size());
  struct Want {
    LevelPosition position;
    Bytes bytes;
    int32_t count;
  };
  for (const Want& w : {Want{kPosVertexes, fixture_bytes(vertices), 3}, Want{kPosBlockmap, fixture_bytes(words), 5}}) {
    const size_t e = static_cast<size_t>(1 + w.position);
    ASSERT_TRUE(WInfo.lump_data[e].has_value());
    EXPECT_EQ(*WInfo.lump_data[e], w.bytes);
    EXPECT_EQ(WInfo.entry_count[e], w.count);
    EXPECT_EQ(WInfo.dir_out[e].size, static_cast<int32_t>(w.bytes.size()));
    EXPECT_EQ(WInfo.lump_changed[e], 1);
  }

  ASSERT_TRUE(wad_write(image, image, true));
  WadFile written;
  std::string error;
  ASSERT_TRUE(wadfile_parse(image.bytes(), &written, &error)) << error;
  EXPECT_EQ(written.lumps[1 + kPosVertexes].data, fixture_bytes(vertices));
  EXPECT_EQ(written.lumps[1 + kPosBlockmap].data, fixture_bytes(words));
  EXPECT_EQ(written.lumps[1 + kPosLinedefs].data, lumps[kPosLinedefs].data);
}

}  // namespace
