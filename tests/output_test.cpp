// Where a run's levels go: the kind of output chosen from the names, the
// image each level search reads, and when the disk changes.

#include "wad/output.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "file/file_image.h"
#include "wad/level.h"
#include "support/fixture.h"
#include "support/temp_dir.h"
#include "wadfile.h"

namespace {

namespace fs = std::filesystem;

class Output : public testing::Test {
 protected:
  void SetUp() override { level_begin_search(); }
  void TearDown() override { level_begin_search(); }
};

// Rebuilds the level in hand the simplest way: one NODES record of its own.
void rebuild(int16_t mark) {
  const Node node{mark, mark, 1, 0, {}, {}, kSubsectorFlag, kSubsectorFlag};
  level_install(kPosNodes, &node, 1);
}

TEST_F(Output, KindFromTheInputAndTheNames) {
  TempDir dir;
  dir.write("in.wad", Bytes{1});
  dir.write("other.wad", Bytes{1});
  fs::create_hard_link(dir.file("in.wad"), dir.file("hard.wad"));
  fs::create_symlink("in.wad", dir.file("soft.wad"));
  FileImage input(dir.file("in.wad").string(), {});
  struct Case {
    InputKind input;
    std::string output;  // empty: none named
    LevelOutput::Kind kind;
  };
  const Case cases[] = {
      {InputKind::kWad, "", LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "in.wad", LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "./in.wad", LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "hard.wad", LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "soft.wad", LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "other.wad", LevelOutput::Kind::kWadSeparate},
      {InputKind::kWad, "new.wad", LevelOutput::Kind::kWadSeparate},
      {InputKind::kPatch, "", LevelOutput::Kind::kPatch},
      {InputKind::kPatch, "out.txt", LevelOutput::Kind::kPatch},
  };
  for (const Case& c : cases) {
    const std::string name = c.output.empty() ? input.name() : (dir.path() / c.output).string();
    const LevelOutput output(c.input, input, name, !c.output.empty());
    EXPECT_EQ(output.kind(), c.kind) << c.output;
  }
}

// A separate output collects every level: once it holds one, the search
// reads it back; the input is never changed, and the disk only at commit.
TEST_F(Output, SeparateOutputCollectsEveryLevel) {
  TempDir dir;
  const Bytes original = fixture_wad({fixture_square_room("E1M1"), fixture_two_rooms("E1M2")});
  FileImage input(dir.file("in.wad").string(), original);
  LevelOutput output(InputKind::kWad, input, dir.file("out.wad").string(), true);
  int16_t mark = 100;
  for (;;) {
    Level level;
    const LevelNext next = level_next(output.source(), InputKind::kWad, LevelRequest{}, &level);
    if (next != LevelNext::kFound) {
      EXPECT_EQ(next, LevelNext::kNoMore);
      break;
    }
    EXPECT_EQ(&output.source() == &input, mark == 100) << level.name;
    rebuild(mark++);
    std::string error;
    ASSERT_TRUE(output.write(&error)) << error;
  }
  EXPECT_EQ(mark, 102);
  EXPECT_FALSE(fs::exists(dir.file("out.wad")));
  std::string error;
  ASSERT_TRUE(output.commit(&error)) << error;
  EXPECT_EQ(input.bytes(), original);

  WadFile written;
  ASSERT_TRUE(wadfile_parse(dir.read("out.wad"), &written, &error)) << error;
  ASSERT_EQ(written.lumps.size(), 22u);
  for (size_t level = 0; level < 2; ++level) {
    const Node node{static_cast<int16_t>(100 + level), static_cast<int16_t>(100 + level), 1, 0, {}, {},
                    kSubsectorFlag, kSubsectorFlag};
    EXPECT_EQ(written.lumps[11 * level + kPosNodes].data, fixture_bytes(std::vector<Node>{node})) << level;
  }
}

// In place, the input's image is written, and the file changes at commit.
TEST_F(Output, InPlaceWritesTheInputImageAndCommitsIt) {
  TempDir dir;
  const Bytes original = fixture_wad({fixture_square_room("E1M1")});
  dir.write("in.wad", original);
  FileImage input(dir.file("in.wad").string(), original);
  LevelOutput output(InputKind::kWad, input, input.name(), false);
  Level level;
  ASSERT_EQ(level_next(output.source(), InputKind::kWad, LevelRequest{}, &level), LevelNext::kFound);
  rebuild(7);
  std::string error;
  ASSERT_TRUE(output.write(&error)) << error;
  EXPECT_NE(input.bytes(), original);
  EXPECT_EQ(dir.read("in.wad"), original);
  ASSERT_TRUE(output.commit(&error)) << error;
  EXPECT_EQ(dir.read("in.wad"), input.bytes());
}

// A level that does not fit in a WAD file: the reason names the output, and
// the commit leaves the disk alone.
TEST_F(Output, ALevelThatDoesNotFitWritesNothing) {
  TempDir dir;
  WadFile wad;
  wad.lumps = fixture_level_lumps(fixture_square_room("E1M1"));
  wad.lumps.push_back(wadfile_lump("TAIL", {1, 2, 3}));
  const Bytes bytes = wadfile_bytes(wad);
  dir.write("in.wad", bytes);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "separate" : "in place");
    level_begin_search();
    FileImage input(dir.file("in.wad").string(), bytes);
    const std::string name = named ? dir.file("out.wad").string() : input.name();
    LevelOutput output(InputKind::kWad, input, name, named);
    Level level;
    ASSERT_EQ(level_next(output.source(), InputKind::kWad, LevelRequest{}, &level), LevelNext::kFound);
    // A file whose TAIL ends near 2 GiB is too large to make here: the
    // directory read is made to say so. NODES growing pushes TAIL out of reach.
    const size_t tail = WInfo.dir_in.size() - 1;
    WInfo.dir_in[tail].size = WInfo.dir_out[tail].size = INT32_MAX - 200;
    const std::vector<Node> nodes(8);
    level_install(kPosNodes, nodes.data(), nodes.size());
    std::string error;
    EXPECT_FALSE(output.write(&error));
    EXPECT_EQ(error, name + ": the level does not fit in a WAD file; nothing is written");
    EXPECT_TRUE(output.commit(&error));
    EXPECT_EQ(dir.read("in.wad"), bytes);
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.wad"});
  }
}

// A patch file is put on disk by its write; the commit has nothing left to do.
TEST_F(Output, APatchFileIsOnDiskOnceWritten) {
  TempDir dir;
  const std::string text = "0 0 4 1.00\n000 0001 0002\n";
  FileImage input(dir.file("in.txt").string(), Bytes(text.begin(), text.end()));
  LevelOutput output(InputKind::kPatch, input, dir.file("out.txt").string(), true);
  Level level;
  ASSERT_EQ(level_next(output.source(), InputKind::kPatch, LevelRequest{}, &level), LevelNext::kFound);
  std::string error;
  ASSERT_TRUE(output.write(&error)) << error;
  const std::string written = dir.read_text("out.txt");
  EXPECT_NE(written.find("0 0 4 1.00\n000 0001 0002\n%\n0 0 5 1.00\n"), std::string::npos) << written;
  ASSERT_TRUE(output.commit(&error)) << error;
  EXPECT_EQ(dir.read_text("out.txt"), written);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"out.txt"});
}

}  // namespace
