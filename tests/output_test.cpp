// Where a run's levels go: the image each level is read from, and when the
// disk changes. (Which kind of output a run has is the driver's decision:
// driver_test.)

#include "wad/output.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "file/file_image.h"
#include "formats/doom.h"
#include "wad/level.h"
#include "wad/workspace.h"
#include "support/fixture.h"
#include "support/temp_dir.h"
#include "wadfile.h"

namespace {

namespace fs = std::filesystem;

using Output = testing::Test;

// Rebuilds the level in hand the simplest way: one NODES record of its own.
void rebuild(LevelSearch& search, Level& level, int16_t mark) {
  const Node node{mark, mark, 1, 0, {}, {}, kSubsectorFlag, kSubsectorFlag};
  search.install(level, doom_lump("NODES", std::vector<Node>{node}));
}

LevelNext next_of(LevelSearch& search, FileImage& source, Level* level) {
  size_t index = 0;
  return search.next(source, level, &index);
}

// A separate output collects every level: once it holds one, the search
// reads it back; the input is never changed, and the disk only at commit.
TEST_F(Output, SeparateOutputCollectsEveryLevel) {
  TempDir dir;
  const Bytes original = fixture_wad({fixture_square_room("E1M1"), fixture_two_rooms("E1M2")});
  FileImage input(dir.file("in.wad").string(), original);
  LevelOutput output(LevelOutput::Kind::kWadSeparate, input, dir.file("out.wad").string());
  LevelWorkspace winfo;
  LevelSearch search(input, InputKind::kWad, LevelRequest{}, winfo);
  int16_t mark = 100;
  for (;;) {
    Level level;
    EXPECT_EQ(&output.source() == &input, mark == 100);
    const LevelNext next = next_of(search, output.source(), &level);
    if (next != LevelNext::kFound) {
      EXPECT_EQ(next, LevelNext::kNoMore);
      break;
    }
    rebuild(search, level, mark++);
    std::string error;
    ASSERT_TRUE(output.write(winfo, level, &error)) << error;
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
  LevelOutput output(LevelOutput::Kind::kWadInPlace, input, input.name());
  LevelWorkspace winfo;
  LevelSearch search(input, InputKind::kWad, LevelRequest{}, winfo);
  Level level;
  ASSERT_EQ(next_of(search, output.source(), &level), LevelNext::kFound);
  EXPECT_EQ(&output.source(), &input);
  rebuild(search, level, 7);
  std::string error;
  ASSERT_TRUE(output.write(winfo, level, &error)) << error;
  EXPECT_EQ(&output.source(), &input);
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
    FileImage input(dir.file("in.wad").string(), bytes);
    const std::string name = named ? dir.file("out.wad").string() : input.name();
    LevelOutput output(named ? LevelOutput::Kind::kWadSeparate : LevelOutput::Kind::kWadInPlace, input, name);
    LevelWorkspace winfo;
    LevelSearch search(input, InputKind::kWad, LevelRequest{}, winfo);
    Level level;
    ASSERT_EQ(next_of(search, output.source(), &level), LevelNext::kFound);
    // A file whose TAIL ends near 2 GiB is too large to make here: the
    // directory read is made to say so. NODES growing pushes TAIL out of reach.
    const size_t tail = winfo.dir_in.size() - 1;
    winfo.dir_in[tail].size = winfo.dir_out[tail].size = INT32_MAX - 200;
    search.install(level, doom_lump("NODES", std::vector<Node>(8)));
    std::string error;
    EXPECT_FALSE(output.write(winfo, level, &error));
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
  LevelOutput output(LevelOutput::Kind::kPatch, input, dir.file("out.txt").string());
  LevelWorkspace winfo;
  LevelSearch search(input, InputKind::kPatch, LevelRequest{}, winfo);
  Level level;
  ASSERT_EQ(next_of(search, output.source(), &level), LevelNext::kFound);
  std::string error;
  ASSERT_TRUE(output.write(winfo, level, &error)) << error;
  const std::string written = dir.read_text("out.txt");
  EXPECT_NE(written.find("0 0 4 1.00\n000 0001 0002\n%\n0 0 5 1.00\n"), std::string::npos) << written;
  ASSERT_TRUE(output.commit(&error)) << error;
  EXPECT_EQ(dir.read_text("out.txt"), written);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"out.txt"});
}

}  // namespace
