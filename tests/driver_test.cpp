// The program as a user runs it: arguments, console bytes, exit statuses and
// what reaches the disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/run.h"
#include "wad/records.h"
#include "support/fixture.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "wadfile.h"

namespace {

namespace fs = std::filesystem;

// Runs the whole program through program_run and checks its console bytes, exit status and the
// files it leaves. A test usually writes its inputs with spit, calls run, then reads the results
// back with slurp or read_wad. GoogleTest builds a new fixture object for each test, so no test
// sees another's TempDir object; cases looped inside one test do share it and must restore files
// that a run rewrites. Expected console text is put together from kBanner and square_room_build,
// so a changed message has to be changed there too.
class DriverTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return dir_.file(name); }
  Bytes slurp(const std::string& name) const { return dir_.read(name); }
  void spit(const std::string& name, const Bytes& bytes) const { dir_.write(name, bytes); }
  void spit(const std::string& name, const std::string& text) const { dir_.write(name, text); }

  // Runs the program with argv[0] = "tolvabsp" in the test's folder.
  ProgramRun run(const std::vector<std::string>& args) const { return program_run(args, dir_.path().string()); }

  TempDir dir_;
};

// Reads a file from outside the test's folder. Binary mode keeps line endings untranslated, so the
// text can be compared byte for byte; a file that cannot be opened gives an empty string and no
// exception.
std::string fs_read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lumps of a WAD file in directory order.
std::vector<WadLump> read_wad(const Bytes& file) {
  WadFile wad;
  std::string error;
  // ASSERT_TRUE needs a function returning void, so a failed parse is recorded as a test failure
  // and whatever the WadFile then holds is still returned.
  EXPECT_TRUE(wadfile_parse(file, &wad, &error)) << error;
  return wad.lumps;
}

const std::string kBanner =
    "\n\t\t\t\tTOLVA Node Builder\n\tVersion 1.050 of May 1994 by the tolvabsp developers\n";

// What one convex square room prints from its building message on.
std::string square_room_build(const std::string& level) {
  // The backspaces are compared as plain bytes, since captured output does not act on them. The
  // "<<error" line belongs to a normal build of this room: tests that expect it also expect status
  // 0.
  return "Building BSP Tree for level " + level +
         "...4 sides ==>  \\\b/\b\\\b/\b*\b\b\n<<error, going on with Partition Line 0==>1>>\n*\b\b"
         "1 nodes, 4 segs          \n"
         "Building BLOCKMAP for level " + level + "...done\n";
}

// Where the levels go, decided once from the input's kind and the names: an
// output that names the input file by whatever path or link is the input
// rewritten.
TEST_F(DriverTest, OutputKindFromTheInputAndTheNames) {
#if defined(_WIN32)
  GTEST_SKIP() << "symbolic links are POSIX's here";
#endif
  // The input's kind is given by each case, so one byte of content is enough. The two files hold
  // the same byte, which makes other.wad a check that identity, not content, decides.
  spit("in.wad", Bytes{1});
  spit("other.wad", Bytes{1});
  fs::create_hard_link(path("in.wad"), path("hard.wad"));
  // The link's target is relative and resolves from the link's own folder, so it reaches the
  // in.wad beside it.
  fs::create_symlink("in.wad", path("soft.wad"));
  const std::string input = path("in.wad").string();
  struct Case {
    InputKind input;
    std::string output;  // empty: none named
    bool rewrites;
    LevelOutput::Kind kind;
  };
  // new.wad is never created, so the comparison must also cope with an output that does not exist.
  // A patch input gives kPatch whether or not it is rewritten.
  const Case cases[] = {
      {InputKind::kWad, "", true, LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "in.wad", true, LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "./in.wad", true, LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "hard.wad", true, LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "soft.wad", true, LevelOutput::Kind::kWadInPlace},
      {InputKind::kWad, "other.wad", false, LevelOutput::Kind::kWadSeparate},
      {InputKind::kWad, "new.wad", false, LevelOutput::Kind::kWadSeparate},
      {InputKind::kPatch, "", true, LevelOutput::Kind::kPatch},
      {InputKind::kPatch, "out.txt", false, LevelOutput::Kind::kPatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    // Joining does not normalise: "./in.wad" stays in the path as typed, so its string differs
    // from the input's though both name one file. The string must outlive the c_str pointer taken
    // from it below.
    const std::string named = (dir_.path() / c.output).string();
    const char* output = c.output.empty() ? input.c_str() : named.c_str();
    const bool rewrites = driver_rewrites_input(input.c_str(), output);
    EXPECT_EQ(rewrites, c.rewrites);
    // Takes the computed answer, not the expected one, so this checks the two functions chained
    // together.
    EXPECT_EQ(driver_output_kind(c.input, rewrites), c.kind);
  }
}

TEST_F(DriverTest, RefusedInputs) {
  spit("text.txt", "hello world\n");
  // The four bytes are enough to be taken for a WAD, so this file gets as far as the reading
  // message; text.txt is turned away before it.
  spit("iwad4", "IWAD");
  spit("nolevel.wad", fixture_wad({}, {wadfile_lump("PLAYPAL", Bytes(768, 'x'))}));
  struct Case {
    std::string file;
    std::string out;
    std::string err;
    int status;
  };
  // The first two cases fail with only the banner on standard output, and their error opens with a
  // newline. In the other two the "failed" line has already ended, so the error starts at once.
  const std::vector<Case> cases = {
      {"missing.wad", kBanner, "\nunable to open missing.wad for reading\n", 1},
      {"text.txt", kBanner, "\ntext.txt is not a PWAD, IWAD, nor TOLVA patch file\n", 1},
      {"iwad4", kBanner + "\nReading WAD file iwad4...failed\n", "iwad4: no level found\n", 1},
      {"nolevel.wad", kBanner + "\nReading WAD file nolevel.wad...failed\n", "nolevel.wad: no level found\n", 1},
  };
  for (const Case& c : cases) {
    const ProgramRun r = run({c.file, "out.wad"});
    EXPECT_EQ(r.out, c.out) << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_FALSE(fs::exists(path("out.wad"))) << c.file;
  }
}

TEST_F(DriverTest, TwoLevelsInPlace) {
  spit("two.wad", fixture_wad({fixture_square_room("E1M1"), fixture_square_room("E1M2", 512)}));
  const ProgramRun r = run({"two.wad"});
  // A pass reads the file, builds one level and writes the file before the next pass reads it
  // again. Two levels therefore give three reads, the last of which finds nothing left.
  const std::string pass1 = "\nReading WAD file two.wad...done\n" + square_room_build("E1M1") + "Writing WAD file two.wad...done\n";
  const std::string pass2 = "\nReading WAD file two.wad...done\n" + square_room_build("E1M2") + "Writing WAD file two.wad...done\n";
  EXPECT_EQ(r.out, kBanner + pass1 + pass2 + "\nReading WAD file two.wad...no more levels\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::vector<WadLump> lumps = read_wad(slurp("two.wad"));
  // Two levels of 11 lumps each: the marker and the ten that follow it. The markers stand at
  // entries 0 and 11, and the offsets below count from them.
  ASSERT_EQ(lumps.size(), 22u);
  for (int level : {0, 11}) {
    // Four segs of 12 bytes, 48 in all; a node record takes 28 bytes and a subsector 4.
    EXPECT_EQ(lumps[level + 5].data.size(), 4u * 12) << "SEGS";
    EXPECT_EQ(lumps[level + 6].data.size(), 1u * 4) << "SSECTORS";  // the room's one leaf, on both sides of its node
    EXPECT_EQ(lumps[level + 7].data.size(), 28u) << "NODES";
    // The four 16-bit header fields alone take 8 bytes, so anything larger has block data behind
    // the header.
    EXPECT_GT(lumps[level + 10].data.size(), 8u) << "BLOCKMAP";
  }
}

TEST_F(DriverTest, RequestedLevelAndOptionForms) {
  const Bytes file = fixture_wad({fixture_square_room("E1M1"), fixture_square_room("E2M3", 512)});
  struct Case {
    std::string option;
    std::vector<std::string> built;
    std::string err;
    int status;
  };
  // "-e0m0" builds every level here, as a run without an option would. A level that was asked for
  // but is absent from a WAD fails the run with status 1.
  const std::vector<Case> cases = {
      {"-e2m3", {"E2M3"}, "", 0},
      {"-e0m0", {"E1M1", "E2M3"}, "", 0},
      {"-e1m2", {}, "in.wad: no level E1M2\n", 1},
      {"-map07", {}, "in.wad: no level MAP07\n", 1},
  };
  for (const Case& c : cases) {
    // Written afresh for each case, because the run before may have rebuilt levels in place.
    spit("in.wad", file);
    const ProgramRun r = run({c.option, "in.wad"});
    std::string expected = kBanner;
    for (const std::string& level : c.built)
      expected += "\nReading WAD file in.wad...done\n" + square_room_build(level) + "Writing WAD file in.wad...done\n";
    // The last read says "no more levels" once something was built and "failed" when nothing was.
    // For "-e2m3" that means one full pass, then one more read.
    expected += c.built.empty() ? "\nReading WAD file in.wad...failed\n" : "\nReading WAD file in.wad...no more levels\n";
    EXPECT_EQ(r.out, expected) << c.option;
    EXPECT_EQ(r.err, c.err) << c.option;
    EXPECT_EQ(r.status, c.status) << c.option;
  }
}

TEST_F(DriverTest, SeparateOutputCollectsEveryLevelAndLeavesTheInput) {
  // The extra lump comes first in the directory, which moves the level markers to entries 1 and 12
  // and makes 23 entries in all.
  const Bytes file = fixture_wad({fixture_two_rooms("E1M1"), fixture_square_room("E1M2", 512)}, {wadfile_lump("PLAYPAL", Bytes{'c', 'o', 'l', 'o', 'u', 'r', 's'})});
  spit("in.wad", file);
  spit("copy.wad", file);
  const ProgramRun separate = run({"in.wad", "out.wad"});
  EXPECT_EQ(separate.status, 0);
  EXPECT_EQ(separate.err, "");
  EXPECT_EQ(slurp("in.wad"), file);
  const ProgramRun in_place = run({"copy.wad"});
  EXPECT_EQ(in_place.status, 0);
  // Both ways give every lump the same bytes, both levels rebuilt.
  const std::vector<WadLump> a = read_wad(slurp("out.wad"));
  const std::vector<WadLump> b = read_wad(slurp("copy.wad"));
  ASSERT_EQ(a.size(), 23u);
  ASSERT_EQ(b.size(), 23u);
  // Compared lump by lump, not as whole files, so the two outputs may lay out their data
  // differently.
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].data, b[i].data) << a[i].name << " at entry " << i;
  }
  // Entry 8 is the NODES of E1M1 and entry 19 that of E1M2. The comparison above would also pass
  // if both files had them empty, so they are checked apart.
  EXPECT_FALSE(a[1 + 7].data.empty());
  EXPECT_FALSE(a[12 + 7].data.empty());
}

TEST_F(DriverTest, OutputNamingTheInputIsTheInputRewritten) {
  const Bytes file = fixture_wad({fixture_square_room("E1M1")});
  spit("a.wad", file);
  spit("b.wad", file);
  // A second name for the same file shows how the rewrite is done: replacing b.wad with a new file
  // would leave this name on the old bytes.
  fs::create_hard_link(path("b.wad"), path("b-link.wad"));
  const ProgramRun reference = run({"a.wad"});
  const ProgramRun same_name = run({"b.wad", "./b.wad"});
  EXPECT_EQ(same_name.status, 0);
  EXPECT_EQ(slurp("b.wad"), slurp("a.wad"));
  EXPECT_EQ(slurp("b-link.wad"), slurp("a.wad"));  // written through the shared inode
  const ProgramRun by_link = run({"b.wad", "b-link.wad"});
  EXPECT_EQ(by_link.status, 0);
  // The message must give the output as it was typed, even though it is the input under another
  // name.
  EXPECT_EQ(by_link.out.find("Writing WAD file b-link.wad...done\n") != std::string::npos, true);
}

TEST_F(DriverTest, UnwritableOutputKeepsEarlierPasses) {
  spit("in.wad", fixture_wad({fixture_square_room("E1M1")}));
  // The folder does not exist, so opening the output fails. That comes after the build, and before
  // any "Writing" message is printed.
  const ProgramRun r = run({"in.wad", "no/such/folder/out.wad"});
  EXPECT_EQ(r.out, kBanner + "\nReading WAD file in.wad...done\n" + square_room_build("E1M1"));
  EXPECT_EQ(r.err, "unable to open no/such/folder/out.wad for writing\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(DriverTest, FailedWriteIsReportedAndLeavesNoPartialFile) {
  const Bytes file = fixture_wad({fixture_square_room("E1M1")});
  spit("in.wad", file);
  // On Linux this device opens normally and then refuses writes for lack of space, so the failure
  // comes later than that of a path that cannot be opened.
  const ProgramRun r = run({"in.wad", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
  EXPECT_EQ(slurp("in.wad"), file);
}


// A patch file holds one level: it is rewritten when no output is named,
// written to the output otherwise, and not written when it is not the level
// asked for; the second search ends the run.
TEST_F(DriverTest, PatchFileIsWrittenOnceAndTheRunStops) {
  const std::string building = "\nReading patch file room.txt...done\n" + square_room_build("E1M1");
  const std::string stop = "\nReading patch file room.txt...no more levels\n";
  struct Case {
    std::vector<std::string> args;
    std::string target;  // empty: nothing written
    std::string out;
  };
  // Asking for a level the patch file does not hold ends with status 0 and no error, unlike the
  // same request on a WAD.
  const std::vector<Case> cases = {
      {{"room.txt"}, "room.txt", kBanner + building + "Writing patch file room.txt...done\n" + stop},
      {{"room.txt", "out.txt"}, "out.txt", kBanner + building + "Writing patch file out.txt...done\n" + stop},
      {{"-e2m1", "room.txt"}, "", kBanner + stop},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    spit("room.txt", kFixturePatchRoom);
    // Removing a file that is not there is no error, so the first case passes through here too.
    fs::remove(path("out.txt"));
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, 0) << what;
    // The input must differ from its original exactly when it is the target: both sides are false
    // for the first case and true for the other two.
    EXPECT_EQ(dir_.read_text("room.txt") == kFixturePatchRoom, c.target != "room.txt") << what;
    if (c.target.empty()) {
      EXPECT_FALSE(fs::exists(path("out.txt"))) << what;
      continue;
    }
    // Every section given comes back as it was (the room has no splits, so
    // its vertices too), and the rebuilt ones are there.
    const std::string written = dir_.read_text(c.target);
    size_t from = 0;
    // Cuts the text at its "%" lines and looks for each piece in the output, in whatever order.
    // With "a\n%\nb\n" the pieces are "a\n" and "b\n": the second search finds no separator, min
    // clamps end to the size 6, and from becomes 8, which ends the loop.
    for (size_t end; from < kFixturePatchRoom.size(); from = end + 2) {
      end = std::min(kFixturePatchRoom.find("%\n", from), kFixturePatchRoom.size());
      EXPECT_NE(written.find(kFixturePatchRoom.substr(from, end - from)), std::string::npos) << what;
    }
    // Each string runs on past the header into the line after it, so a header with nothing behind
    // it would not match.
    for (const char* header : {"%\n0 0 5 1.00\n000 ", "%\n0 0 6 1.00\n000 ", "%\n0 0 7 1.00\n000 "}) {
      EXPECT_NE(written.find(header), std::string::npos) << what << header;
    }
  }
}

// A patch file that cannot be written: the writing message ends in "failed",
// the status is 1, and the input is left alone.
TEST_F(DriverTest, PatchWriteFailureIsReported) {
#if defined(_WIN32)
  GTEST_SKIP() << "no /dev/full on Windows";
#endif
  spit("room.txt", kFixturePatchRoom);
  const ProgramRun r = run({"room.txt", "/dev/full"});
  EXPECT_EQ(r.out, kBanner + "\nReading patch file room.txt...done\n" + square_room_build("E1M1") +
                       "Writing patch file /dev/full...failed\n");
  EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir_.read_text("room.txt"), kFixturePatchRoom);
}

// A patch file of which the reader would pass over a part (here a
// mistyped section type, after which every section is skipped) is not
// rewritten, in place or to a separate output: one line names the line and
// why, nothing is written, the status is 1.
TEST_F(DriverTest, PatchFilePartlyReadIsNotRewritten) {
  const std::string text = fs_read_text(fs::path(TOLVABSP_SOURCE_DIR) / "tests/data/patch_unknown_section_type.txt");
  // The number 258 is tied to the data file: adding or removing lines above the bad section there
  // means changing it here.
  const std::string line = "room.txt: line 258 gives section type 88, which is none of 1 to 8, so every line after "
                           "it would be lost; nothing is written\n";
  // The first list spells out its type because the element type of the outer braces is deduced
  // from it; the second then converts to match.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"room.txt"}, {"room.txt", "out.txt"}}) {
    const std::string what = ::testing::PrintToString(args);
    spit("room.txt", text);
    const ProgramRun r = run(args);
    EXPECT_EQ(r.out, kBanner + "\nReading patch file room.txt...failed\n") << what;
    EXPECT_EQ(r.err, line) << what;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(dir_.read_text("room.txt"), text) << what;
    EXPECT_FALSE(fs::exists(path("out.txt"))) << what;
  }
}

TEST_F(DriverTest, AbsurdHeaderIsRefusedAndNothingWritten) {
  Bytes file = fixture_wad({fixture_square_room("E1M1")});
  // Offset 4 holds the entry count. At 16 bytes an entry, 2^28 entries need 2^32 bytes, which
  // wraps to 0 in 32 bits, so a size check made in that width would let this header through.
  fixture_put_le32(file, 4, 1 << 28);  // far more entries than the file holds
  spit("bad.wad", file);
  const ProgramRun r = run({"bad.wad"});
  EXPECT_EQ(r.out, kBanner + "\nReading WAD file bad.wad...failed\n");
  EXPECT_NE(r.err.find("bad.wad"), std::string::npos);
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp("bad.wad"), file);
}

TEST_F(DriverTest, LevelThatCannotBeBuiltIsLeftAsItWas) {
  Level broken = fixture_square_room("E1M1");
  broken.lines[2].v2 = 9;  // no such vertex
  const Bytes file = fixture_wad({broken, fixture_square_room("E1M2", 512)});
  spit("in.wad", file);
  const ProgramRun r = run({"in.wad", "out.wad"});
  // The failed level prints no "Writing" line, and the run goes on to E1M2. The status is still 1
  // at the end, though a file was written.
  EXPECT_EQ(r.out, kBanner + "\nReading WAD file in.wad...done\nBuilding BSP Tree for level E1M1...failed\n" +
                       "\nReading WAD file in.wad...done\n" + square_room_build("E1M2") +
                       "Writing WAD file out.wad...done\n\nReading WAD file in.wad...no more levels\n");
  EXPECT_NE(r.err.find("in.wad"), std::string::npos);
  EXPECT_NE(r.err.find("E1M1"), std::string::npos);
  // The message counts linedefs from 0, so it names the same index that was broken above.
  EXPECT_NE(r.err.find("linedef 2"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 1);
  const std::vector<WadLump> in = read_wad(file);
  const std::vector<WadLump> out = read_wad(slurp("out.wad"));
  ASSERT_EQ(out.size(), in.size());
  // The first 11 entries are all of E1M1, which must reach the output unchanged; entry 18, checked
  // next, is the NODES of E1M2 and must have changed.
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(out[i].data, in[i].data) << "entry " << i;
  EXPECT_NE(out[11 + 7].data, in[11 + 7].data);
}

// A level the BLOCKMAP header cannot place (its origin would lie below
// -32768) is still rebuilt, with an empty BLOCKMAP and a warning.
TEST_F(DriverTest, UnplaceableBlockmapIsLeftEmptyWithAWarning) {
  spit("edge.wad", fixture_wad({fixture_square_room("E1M1", -32765, 200)}));
  const ProgramRun r = run({"edge.wad"});
  EXPECT_EQ(r.status, 0);
  // The console still says "done" for this BLOCKMAP; only the line on standard error tells that it
  // was left empty.
  EXPECT_NE(r.out.find("1 nodes, 4 segs          \nBuilding BLOCKMAP for level E1M1...done\n"), std::string::npos);
  EXPECT_NE(r.err.find("edge.wad: level E1M1 gets an empty BLOCKMAP"), std::string::npos) << r.err;
  const std::vector<WadLump> lumps = read_wad(slurp("edge.wad"));
  ASSERT_EQ(lumps.size(), 11u);
  // Not even a header is written. The nodes do not depend on it, so the single 28-byte record is
  // there all the same.
  EXPECT_EQ(lumps[10].data.size(), 0u);
  EXPECT_EQ(lumps[7].data.size(), 28u);
}

TEST_F(DriverTest, PermissionBitsAndLinksSurviveTheRewrite) {
#if defined(_WIN32)
  GTEST_SKIP() << "permission bits and symbolic links are POSIX's";
#endif
  spit("real.wad", fixture_wad({fixture_square_room("E1M1")}));
  // Set explicitly to a mode that differs from the common default of 0644, so a file created anew
  // under default permissions would normally be noticed.
  fs::permissions(path("real.wad"), fs::perms(0640));
  fs::create_symlink("real.wad", path("link.wad"));
  const ProgramRun r = run({"link.wad"});
  EXPECT_EQ(r.status, 0);
  // A rewrite that put a new file in place of the name it was given would turn the link into a
  // plain file and leave real.wad unbuilt.
  EXPECT_TRUE(fs::is_symlink(path("link.wad")));
  // The mask keeps the nine read, write and execute bits and drops the set-id and sticky bits from
  // the comparison.
  EXPECT_EQ(fs::status(path("real.wad")).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(read_wad(slurp("real.wad"))[7].data.size(), 28u);
}

}  // namespace
