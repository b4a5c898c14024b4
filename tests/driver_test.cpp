// The program as a user runs it: arguments, console bytes, exit statuses and
// what reaches the disk.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "levelio/records.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tolvabsp-driver-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the program with argv[0] = "tolvabsp" in the test's folder.
  Outcome run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv_text = {"tolvabsp"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = 0;
    Outcome result;
    if (posix_spawn(&pid, TOLVABSP_BIN, &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = slurp(out);
    result.err = slurp(err);
    fs::remove(out);
    fs::remove(err);
    return result;
  }

  fs::path dir_;
};

// --- Small WAD files built in code. ---

struct LevelLines {
  std::string marker;
  std::vector<Vertex> vertices;
  std::vector<LineDef> lines;
};

template <class T>
std::string bytes_of(const std::vector<T>& records) {
  return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(T));
}

LineDef line(int16_t v1, int16_t v2, int16_t left_side = -1) {
  return LineDef{v1, v2, 1, 0, 0, 0, left_side};
}

// A square room of four one-sided walls facing inward: a convex level.
LevelLines square_room(const std::string& marker, int16_t x = 0, int16_t size = 256) {
  const int16_t far = static_cast<int16_t>(x + size);
  return {marker,
          {{x, 0}, {x, size}, {far, size}, {far, 0}},
          {line(0, 1), line(1, 2), line(2, 3), line(3, 0)}};
}

// Two rooms side by side joined by a two-sided line: not convex.
LevelLines two_rooms(const std::string& marker) {
  return {marker,
          {{0, 0}, {0, 128}, {128, 128}, {128, 0}, {256, 128}, {256, 0}},
          {line(0, 1), line(1, 2), line(2, 4), line(4, 5), line(5, 3), line(3, 0), line(3, 2, 1)}};
}

struct Lump {
  std::string name;
  std::string data;
};

std::vector<Lump> level_lumps(const LevelLines& level) {
  std::vector<SideDef> sides(level.lines.size() * 2);
  for (SideDef& s : sides) std::memcpy(s.middle_texture, "WALL", 4);
  std::vector<Sector> sectors(1);
  sectors[0].ceiling_height = 128;
  std::vector<Thing> things = {Thing{32, 32, 90, 1, 7}};
  return {{level.marker, ""},
          {"THINGS", bytes_of(things)},
          {"LINEDEFS", bytes_of(level.lines)},
          {"SIDEDEFS", bytes_of(sides)},
          {"VERTEXES", bytes_of(level.vertices)},
          {"SEGS", ""},
          {"SSECTORS", ""},
          {"NODES", ""},
          {"SECTORS", bytes_of(sectors)},
          {"REJECT", std::string(1, '\0')},
          {"BLOCKMAP", ""}};
}

// A PWAD: header, lumps back to back from offset 12, directory at the end.
std::string wad_file(const std::vector<Lump>& lumps) {
  std::string data;
  std::vector<DirEntry> dir;
  for (const Lump& lump : lumps) {
    DirEntry e{};
    e.offset = static_cast<int32_t>(12 + data.size());
    e.size = static_cast<int32_t>(lump.data.size());
    std::memcpy(e.name, lump.name.data(), std::min<size_t>(8, lump.name.size()));
    dir.push_back(e);
    data += lump.data;
  }
  WadHeader h{{'P', 'W', 'A', 'D'}, static_cast<int32_t>(lumps.size()), static_cast<int32_t>(12 + data.size())};
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + data + bytes_of(dir);
}

std::string wad_of(const std::vector<LevelLines>& levels, const std::vector<Lump>& extra = {}) {
  std::vector<Lump> lumps = extra;
  for (const LevelLines& level : levels) {
    std::vector<Lump> l = level_lumps(level);
    lumps.insert(lumps.end(), l.begin(), l.end());
  }
  return wad_file(lumps);
}

// The lumps of a WAD file by directory entry: name and bytes.
std::vector<Lump> read_wad(const std::string& file) {
  std::vector<Lump> lumps;
  WadHeader h{};
  if (file.size() < sizeof h) return lumps;
  std::memcpy(&h, file.data(), sizeof h);
  for (int32_t i = 0; i < h.lump_count; ++i) {
    DirEntry e{};
    std::memcpy(&e, file.data() + h.dir_offset + 16 * i, sizeof e);
    lumps.push_back({std::string(e.name, strnlen(e.name, 8)), file.substr(static_cast<size_t>(e.offset), static_cast<size_t>(e.size))});
  }
  return lumps;
}

const std::string kBanner =
    "\n\t\t\t\tTOLVA Node Builder\n\tVersion 1.050 of May 1994 by the tolvabsp developers\n";

std::string usage_text() {
  return kBanner +
         "\ntolvabsp [-e#m#] <input file> [output file]\n\n"
         "         -e#m#          specify level to process;\n"
         "                        otherwise does all levels\n"
         "         <input file>   PWAD, IWAD, or TOLVA patch file\n"
         "         <output file>  output file; if none specified,\n"
         "                        input file is rewritten\n";
}

// What one convex square room prints from its building message on.
std::string square_room_build(const std::string& level) {
  return "Building BSP Tree for level " + level +
         "...4 sides ==>  \\\b/\b\\\b/\b*\b\b\n<<error, going on with Partition Line 0==>1>>\n*\b\b"
         "1 nodes, 4 segs          \n"
         "Building BLOCKMAP for level " + level + "...done\n";
}

TEST_F(DriverTest, UsageErrorsPrintTheUsageAndOpenNothing) {
  spit(path("room.wad"), wad_of({square_room("E1M1")}));
  const std::string before = slurp(path("room.wad"));
  const std::vector<std::vector<std::string>> cases = {
      {},                           // no arguments
      {"-e1m1"},                    // an option but no file
      {"-e1", "room.wad"},          // an incomplete option
      {"-x", "room.wad"},           // an unknown option
      {"room.wad", "-em1"},         // the option may follow the file
      {"-x", "missing.wad"},        // the file is never opened
  };
  for (const auto& args : cases) {
    const Outcome r = run(args);
    EXPECT_EQ(r.out, usage_text()) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_EQ(slurp(path("room.wad")), before);
}

TEST_F(DriverTest, RefusedInputs) {
  spit(path("text.txt"), "hello world\n");
  spit(path("iwad4"), "IWAD");
  spit(path("nolevel.wad"), wad_file({{"PLAYPAL", std::string(768, 'x')}}));
  struct Case {
    std::string file;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"missing.wad", kBanner, "\nunable to open missing.wad for reading\n", 1},
      {"text.txt", kBanner, "\ntext.txt is not a PWAD, IWAD, nor TOLVA patch file\n", 1},
      {"iwad4", kBanner + "\nReading WAD file iwad4...failed\n", "", 0},
      {"nolevel.wad", kBanner + "\nReading WAD file nolevel.wad...failed\n", "", 0},
  };
  for (const Case& c : cases) {
    const Outcome r = run({c.file, "out.wad"});
    EXPECT_EQ(r.out, c.out) << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_FALSE(fs::exists(path("out.wad"))) << c.file;
  }
}

TEST_F(DriverTest, TwoLevelsInPlace) {
  spit(path("two.wad"), wad_of({square_room("E1M1"), square_room("E1M2", 512)}));
  const Outcome r = run({"two.wad"});
  const std::string pass1 = "\nReading WAD file two.wad...done\n" + square_room_build("E1M1") + "Writing WAD file two.wad...done\n";
  const std::string pass2 = "\nReading WAD file two.wad...done\n" + square_room_build("E1M2") + "Writing WAD file two.wad...done\n";
  EXPECT_EQ(r.out, kBanner + pass1 + pass2 + "\nReading WAD file two.wad...no more levels\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::vector<Lump> lumps = read_wad(slurp(path("two.wad")));
  ASSERT_EQ(lumps.size(), 22u);
  for (int level : {0, 11}) {
    EXPECT_EQ(lumps[level + 5].data.size(), 4u * 12) << "SEGS";
    EXPECT_EQ(lumps[level + 6].data.size(), 2u * 4) << "SSECTORS";
    EXPECT_EQ(lumps[level + 7].data.size(), 28u) << "NODES";
    EXPECT_GT(lumps[level + 10].data.size(), 8u) << "BLOCKMAP";
  }
}

TEST_F(DriverTest, RequestedLevelAndOptionForms) {
  const std::string file = wad_of({square_room("E1M1"), square_room("E2M3", 512)});
  struct Case {
    std::string option;
    std::vector<std::string> built;
  };
  const std::vector<Case> cases = {
      {"-e2m3", {"E2M3"}},
      {"-e2m35", {"E2M3"}},  // one digit each; the rest is ignored
      {"-e0m0", {"E1M1", "E2M3"}},
      {"-e1m2", {}},
  };
  for (const Case& c : cases) {
    spit(path("in.wad"), file);
    const Outcome r = run({c.option, "in.wad"});
    std::string expected = kBanner;
    for (const std::string& level : c.built)
      expected += "\nReading WAD file in.wad...done\n" + square_room_build(level) + "Writing WAD file in.wad...done\n";
    expected += c.built.empty() ? "\nReading WAD file in.wad...failed\n" : "\nReading WAD file in.wad...no more levels\n";
    EXPECT_EQ(r.out, expected) << c.option;
    EXPECT_EQ(r.status, 0) << c.option;
  }
}

TEST_F(DriverTest, SeparateOutputCollectsEveryLevelAndLeavesTheInput) {
  const std::string file = wad_of({two_rooms("E1M1"), square_room("E1M2", 512)}, {{"PLAYPAL", "colours"}});
  spit(path("in.wad"), file);
  spit(path("copy.wad"), file);
  // Three positional arguments: the third is the output and the second is never opened.
  const Outcome separate = run({"in.wad", "never.wad", "out.wad"});
  EXPECT_EQ(separate.status, 0);
  EXPECT_EQ(separate.err, "");
  EXPECT_EQ(slurp(path("in.wad")), file);
  EXPECT_FALSE(fs::exists(path("never.wad")));
  const Outcome in_place = run({"copy.wad"});
  EXPECT_EQ(in_place.status, 0);
  // Both ways give every lump the same bytes, both levels rebuilt.
  const std::vector<Lump> a = read_wad(slurp(path("out.wad")));
  const std::vector<Lump> b = read_wad(slurp(path("copy.wad")));
  ASSERT_EQ(a.size(), 23u);
  ASSERT_EQ(b.size(), 23u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].data, b[i].data) << a[i].name << " at entry " << i;
  }
  EXPECT_FALSE(a[1 + 7].data.empty());
  EXPECT_FALSE(a[12 + 7].data.empty());
}

TEST_F(DriverTest, OutputNamingTheInputIsTheInputRewritten) {
  const std::string file = wad_of({square_room("E1M1")});
  spit(path("a.wad"), file);
  spit(path("b.wad"), file);
  fs::create_hard_link(path("b.wad"), path("b-link.wad"));
  const Outcome reference = run({"a.wad"});
  const Outcome same_name = run({"b.wad", "./b.wad"});
  EXPECT_EQ(same_name.status, 0);
  EXPECT_EQ(slurp(path("b.wad")), slurp(path("a.wad")));
  EXPECT_EQ(slurp(path("b-link.wad")), slurp(path("a.wad")));  // written through the shared inode
  const Outcome by_link = run({"b.wad", "b-link.wad"});
  EXPECT_EQ(by_link.status, 0);
  EXPECT_EQ(by_link.out.find("Writing WAD file b-link.wad...done\n") != std::string::npos, true);
}

TEST_F(DriverTest, UnwritableOutputKeepsEarlierPasses) {
  spit(path("in.wad"), wad_of({square_room("E1M1")}));
  const Outcome r = run({"in.wad", "no/such/folder/out.wad"});
  EXPECT_EQ(r.out, kBanner + "\nReading WAD file in.wad...done\n" + square_room_build("E1M1"));
  EXPECT_EQ(r.err, "unable to open no/such/folder/out.wad for writing\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(DriverTest, FailedWriteIsReportedAndLeavesNoPartialFile) {
  const std::string file = wad_of({square_room("E1M1")});
  spit(path("in.wad"), file);
  const Outcome r = run({"in.wad", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path("in.wad")), file);
}

// A patch file that cannot be written: the writing message ends in "failed",
// the status is 1, and the input is left alone.
TEST_F(DriverTest, PatchWriteFailureIsReported) {
  const std::string room =
      "0 0 2 1.00\n000 0000 0001 0001 0000 0000 0000 ffff\n001 0001 0002 0001 0000 0000 0000 ffff\n"
      "002 0002 0003 0001 0000 0000 0000 ffff\n003 0003 0000 0001 0000 0000 0000 ffff\n%\n"
      "0 0 4 1.00\n000 0000 0000\n001 0000 0100\n002 0100 0100\n003 0100 0000\n";
  spit(path("room.txt"), room);
  const Outcome r = run({"room.txt", "/dev/full"});
  EXPECT_EQ(r.out, kBanner + "\nReading patch file room.txt...done\n" + square_room_build("E1M1") +
                       "Writing patch file /dev/full...failed\n");
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(path("room.txt")), room);
}

TEST_F(DriverTest, AbsurdHeaderIsRefusedAndNothingWritten) {
  std::string file = wad_of({square_room("E1M1")});
  const int32_t huge = 1 << 28;
  std::memcpy(file.data() + 4, &huge, 4);  // far more entries than the file holds
  spit(path("bad.wad"), file);
  const Outcome r = run({"bad.wad"});
  EXPECT_EQ(r.out, kBanner + "\nReading WAD file bad.wad...failed\n");
  EXPECT_NE(r.err.find("bad.wad"), std::string::npos);
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(path("bad.wad")), file);
}

TEST_F(DriverTest, LevelThatCannotBeBuiltIsLeftAsItWas) {
  LevelLines broken = square_room("E1M1");
  broken.lines[2].v2 = 9;  // no such vertex
  const std::string file = wad_of({broken, square_room("E1M2", 512)});
  spit(path("in.wad"), file);
  const Outcome r = run({"in.wad", "out.wad"});
  EXPECT_EQ(r.out, kBanner + "\nReading WAD file in.wad...done\nBuilding BSP Tree for level E1M1...failed\n" +
                       "\nReading WAD file in.wad...done\n" + square_room_build("E1M2") +
                       "Writing WAD file out.wad...done\n\nReading WAD file in.wad...no more levels\n");
  EXPECT_NE(r.err.find("in.wad"), std::string::npos);
  EXPECT_NE(r.err.find("E1M1"), std::string::npos);
  EXPECT_NE(r.err.find("linedef 2"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  const std::vector<Lump> in = read_wad(file);
  const std::vector<Lump> out = read_wad(slurp(path("out.wad")));
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(out[i].data, in[i].data) << "entry " << i;
  EXPECT_NE(out[11 + 7].data, in[11 + 7].data);
}

// A level the BLOCKMAP header cannot place (its origin would lie below
// -32768) is still rebuilt, with an empty BLOCKMAP and a warning.
TEST_F(DriverTest, UnplaceableBlockmapIsLeftEmptyWithAWarning) {
  spit(path("edge.wad"), wad_of({square_room("E1M1", -32765, 200)}));
  const Outcome r = run({"edge.wad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("1 nodes, 4 segs          \nBuilding BLOCKMAP for level E1M1...done\n"), std::string::npos);
  EXPECT_NE(r.err.find("edge.wad: level E1M1 gets an empty BLOCKMAP"), std::string::npos) << r.err;
  const std::vector<Lump> lumps = read_wad(slurp(path("edge.wad")));
  ASSERT_EQ(lumps.size(), 11u);
  EXPECT_EQ(lumps[10].data.size(), 0u);
  EXPECT_EQ(lumps[7].data.size(), 28u);
}

TEST_F(DriverTest, PermissionBitsAndLinksSurviveTheRewrite) {
  spit(path("real.wad"), wad_of({square_room("E1M1")}));
  fs::permissions(path("real.wad"), fs::perms(0640));
  fs::create_symlink("real.wad", path("link.wad"));
  const Outcome r = run({"link.wad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_symlink(path("link.wad")));
  EXPECT_EQ(fs::status(path("real.wad")).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(read_wad(slurp(path("real.wad")))[7].data.size(), 28u);
}

}  // namespace
