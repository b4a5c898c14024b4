// Level files as people have them, through the whole program: the MAPnn
// levels of real games built as they are (to the same bytes as their E#M#
// builds), levels as an editor saves them, levels in formats this program
// does not build, names that only look like markers, and inputs refused for
// what their directory or their size says. Also the renamer's way back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "levelgen.h"
#include "wad/records.h"
#include "wad/workspace.h"
#include "support/fixture.h"
#include "wad/levels.h"
#include "support/program.h"
#include "support/soundness.h"
#include "support/temp_dir.h"
#include "validate.h"
#include "wadfile.h"

namespace {

namespace fs = std::filesystem;

// What a WAD run that finds no level at all ends with, besides "failed":
// its exit status, and its line on standard error when no warning said why.
constexpr int kNoLevelStatus = 1;
const char* const kNoLevelError = "in.wad: no level found\n";

Bytes data_file(const std::string& name) {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(wadfile_load(std::string(TOLVABSP_SOURCE_DIR) + "/tests/data/" + name, &bytes, &error)) << error;
  return bytes;
}

WadFile parsed(const Bytes& bytes, const std::string& what) {
  WadFile wad;
  std::string error;
  EXPECT_TRUE(wadfile_parse(bytes, &wad, &error)) << what << ": " << error;
  return wad;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Builds `input` in a fresh folder, as in.wad rewritten or into out.wad, and
// returns the run; *built gets what the run left as its result (the input
// file in place, out.wad otherwise, empty when there is none).
ProgramRun build(const Bytes& input, bool in_place, Bytes* built, const std::vector<std::string>& options = {}) {
  TempDir dir;
  dir.write("in.wad", input);
  std::vector<std::string> args = options;
  args.push_back("in.wad");
  if (!in_place) args.push_back("out.wad");
  const ProgramRun run = program_run(args, dir.path().string());
  *built = dir.read(in_place ? "in.wad" : "out.wad");
  if (!in_place) {
    EXPECT_EQ(dir.read("in.wad"), input) << "the input was changed";
  }
  return run;
}

// --- MAPnn levels of real games ---

// freedoom2.wad and freedm.wad built as they are, in both modes: every
// message names the level as the file does, every level is valid, and the
// file is byte for byte the build of the same file with its levels renamed
// E#M#, renamed back.
void build_map_levels(const char* path) {
  if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed";
  Bytes game;
  std::string error;
  ASSERT_TRUE(wadfile_load(path, &game, &error)) << error;
  Bytes renamed = game;
  ASSERT_EQ(32, maprename_apply(&renamed, &error)) << error;
  for (const bool in_place : {true, false}) {
    const std::string what = std::string(path) + (in_place ? " in place" : " to a separate output");
    Bytes built;
    const ProgramRun run = build(game, in_place, &built);
    ASSERT_EQ(0, run.status) << what << ":\n" << run.err;
    EXPECT_EQ("", run.err) << what;
    EXPECT_EQ(32u, count_of(run.out, "Building BSP Tree for level MAP")) << what;
    EXPECT_NE(std::string::npos, run.out.find("Building BSP Tree for level MAP01...")) << what;
    EXPECT_NE(std::string::npos, run.out.find("Building BLOCKMAP for level MAP32...done\n")) << what;
    EXPECT_EQ(std::string::npos, run.out.find("failed")) << what;
    expect_valid(built, 32, what, true);

    Bytes built_renamed;
    const ProgramRun renamed_run = build(renamed, in_place, &built_renamed);
    ASSERT_EQ(0, renamed_run.status) << what << ", renamed:\n" << renamed_run.err;
    EXPECT_EQ(32u, count_of(renamed_run.out, "Building BSP Tree for level E")) << what;
    ASSERT_EQ(32, maprename_back_apply(&built_renamed, &error)) << error;
    EXPECT_TRUE(fixture_same_bytes(built, built_renamed)) << what << ": not the renamed build renamed back";
  }
}

TEST(MapLevels, Freedoom2BuiltAsItIs) { build_map_levels("/usr/share/games/doom/freedoom2.wad"); }
TEST(MapLevels, FreedmBuiltAsItIs) { build_map_levels("/usr/share/games/doom/freedm.wad"); }

// -mapNN and -e#m# are the command line's; the request they make builds
// every level of its name, the played last one too.
TEST(MapLevels, ARequestedNameBuildsEveryLevelOfThatName) {
  std::vector<WadLump> lumps;
  for (const Level& level : {fixture_square_room("E1M1"), fixture_square_room("E1M2", 512),
                                    fixture_square_room("E1M1", 1024)}) {
    const std::vector<WadLump> own = fixture_level_lumps(level);
    lumps.insert(lumps.end(), own.begin(), own.end());
  }
  WadFile wad;
  wad.lumps = lumps;
  const Bytes input = wadfile_bytes(wad);
  Bytes built;
  const ProgramRun run = build(input, false, &built, {"-e1m1"});
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(2u, count_of(run.out, "Building BSP Tree for level E1M1..."));
  EXPECT_EQ(0u, count_of(run.out, "E1M2"));
  const WadFile out = parsed(built, "built");
  ASSERT_EQ(out.lumps.size(), 33u);
  for (const size_t marker : {0u, 22u}) EXPECT_FALSE(out.lumps[marker + kPosNodes].data.empty()) << marker;
  EXPECT_TRUE(out.lumps[11 + kPosNodes].data.empty());
}

// --- Levels under any marker name ---

// A room under a marker of any name, then a second room as E1M2, as the
// editor saved them (`editor`: the five lumps) or with all ten.
Bytes two_rooms(const std::string& first, bool editor) {
  WadFile wad;
  for (const Level& level : {fixture_square_room(first), fixture_square_room("E1M2", 512)}) {
    std::vector<WadLump> own = fixture_level_lumps(level);
    if (editor) {
      std::erase_if(own, [](const WadLump& lump) {
        return lump.name == "SEGS" || lump.name == "SSECTORS" || lump.name == "NODES" || lump.name == "REJECT" ||
               lump.name == "BLOCKMAP";
      });
    }
    wad.lumps.insert(wad.lumps.end(), own.begin(), own.end());
  }
  return wadfile_bytes(wad);
}

// `text` with every "level E1M1" naming `name` instead.
std::string renamed_level(std::string text, const std::string& name) {
  const std::string from = "level E1M1";
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
    text.replace(at, from.size(), "level " + name);
  }
  return text;
}

// A level is built whatever its marker's name, exactly as it is built under
// a standard one: the same bytes but for the marker's name, the same lines
// naming it as the file does (escaped where a byte is not printable).
TEST(LevelsByShape, BuiltUnderAnyNameAsUnderAStandardOne) {
  struct Case {
    std::string name;   // the marker's name bytes
    std::string shown;  // as messages show it
  };
  const Case cases[] = {
      {"E1M1BAK", "E1M1BAK"}, {"E1M10", "E1M10"},     {"MAP100", "MAP100"},       {"TESTMAP", "TESTMAP"},
      {"map01", "map01"},     {"E 1M 1", "E 1M 1"},   {"MAP00", "MAP00"},         {"E1\x7FM1", "E1\\x7FM1"},
      {"A\\B", "A\\x5CB"},
  };
  for (const bool editor : {false, true}) {
    const Bytes standard = two_rooms("E1M1", editor);
    for (const bool in_place : {true, false}) {
      Bytes standard_built;
      const ProgramRun standard_run = build(standard, in_place, &standard_built, {"-q"});
      ASSERT_EQ(0, standard_run.status) << standard_run.err;
      for (const Case& c : cases) {
        const std::string what = c.shown + (editor ? ", as an editor saved it" : "") + (in_place ? ", in place" : "");
        Bytes built;
        const ProgramRun run = build(two_rooms(c.name, editor), in_place, &built, {"-q"});
        EXPECT_EQ(0, run.status) << what;
        EXPECT_EQ(renamed_level(standard_run.out, c.shown), run.out) << what;
        EXPECT_EQ(renamed_level(standard_run.err, c.shown), run.err) << what;
        const WadFile got = parsed(built, what);
        const WadFile want = parsed(standard_built, what);
        ASSERT_EQ(want.lumps.size(), got.lumps.size()) << what;
        EXPECT_EQ(c.name, got.lumps[0].name) << what;
        for (size_t i = 0; i < want.lumps.size(); ++i) {
          if (i > 0) {
            EXPECT_EQ(want.lumps[i].name, got.lumps[i].name) << what << ", entry " << i;
          }
          EXPECT_EQ(want.lumps[i].data, got.lumps[i].data) << what << ", entry " << i;
        }
      }
    }
  }
}

// --- Levels as an editor saves them ---

// Generated levels written with and without the lumps a node builder makes:
// each editor-style level gets one note, the run ends with status 0, every
// level is valid, and the result holds exactly what the build of the whole
// levels holds, but for the REJECT, which is zero-filled at the same size.
TEST(EditorLevels, BuiltAsIfTheyHadEveryLump) {
  struct Case {
    const char* what;
    uint64_t seed;
    int32_t levels;
    int32_t lines;
    bool map_names;
    bool nothing_else;  // the file holds the level's lumps only
  };
  const Case cases[] = {
      {"one level and nothing else", 31, 1, 60, false, true},
      {"one MAPnn level and nothing else", 32, 1, 200, true, true},
      {"several levels between other lumps", 33, 4, 120, false, false},
      {"several MAPnn levels", 34, 3, 300, true, false},
  };
  for (const Case& c : cases) {
    const std::vector<Level> made = levelgen_levels(c.seed, c.levels, c.lines);
    WadFile editor = levelgen_wad(made, c.seed, LevelgenStyle{c.map_names, true});
    WadFile whole = levelgen_wad(made, c.seed, LevelgenStyle{c.map_names, false});
    if (c.nothing_else) {
      auto not_level = [](const WadLump& lump) {
        return lump.name == "GENINFO" || lump.name == "DEMO1" || lump.name == "ENDOOM";
      };
      std::erase_if(editor.lumps, not_level);
      std::erase_if(whole.lumps, not_level);
      ASSERT_EQ(editor.lumps.size(), 6u * made.size());
    }
    std::string notes;
    for (const Level& level : made) {
      const size_t reject = (level.sectors.size() * level.sectors.size() + 7) / 8;
      notes += "in.wad: level " + levelgen_name(level, c.map_names) +
               " lacks SEGS, SSECTORS, NODES, REJECT and BLOCKMAP; added (REJECT zero-filled, " +
               std::to_string(reject) + (reject == 1 ? " byte)\n" : " bytes)\n");
    }
    for (const bool in_place : {true, false}) {
      const std::string what = std::string(c.what) + (in_place ? ", in place" : ", to a separate output");
      Bytes built;
      const ProgramRun run = build(wadfile_bytes(editor), in_place, &built);
      ASSERT_EQ(0, run.status) << what << ":\n" << run.err;
      EXPECT_EQ(notes, run.err) << what;
      EXPECT_EQ(made.size(), count_of(run.out, "...done\nWriting WAD file")) << what;
      expect_valid(built, made.size(), what, false);

      Bytes built_whole;
      ASSERT_EQ(0, build(wadfile_bytes(whole), in_place, &built_whole).status) << what;
      const WadFile got = parsed(built, what);
      const WadFile want = parsed(built_whole, what);
      ASSERT_EQ(got.lumps.size(), want.lumps.size()) << what;
      for (size_t i = 0; i < got.lumps.size(); ++i) {
        SCOPED_TRACE(what + ", entry " + std::to_string(i));
        EXPECT_EQ(got.lumps[i].name, want.lumps[i].name);
        const Bytes expected =
            want.lumps[i].name == "REJECT" ? Bytes(want.lumps[i].data.size(), 0) : want.lumps[i].data;
        EXPECT_EQ(got.lumps[i].data, expected);
      }
      // Built once, the levels are whole: a second run adds nothing.
      Bytes again;
      const ProgramRun second = build(built, in_place, &again);
      EXPECT_EQ(0, second.status) << what;
      EXPECT_EQ("", second.err) << what;
    }
  }
}

// The lines of `text`, each with its newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t end = std::min(text.find('\n', from), text.size() - 1) + 1;
    lines.push_back(text.substr(from, end - from));
    from = end;
  }
  return lines;
}

// An editor's level that cannot be built says so in one line, which does
// not claim the lumps it lacks were added; with both streams in one file
// (a terminal, 2>&1) every standard error line stands on a line of its own
// and standard output reads as it does alone.
TEST(EditorLevels, RefusedOnceAndMessagesOnLinesOfTheirOwn) {
  auto editor_lumps = [](const Level& level) {
    std::vector<WadLump> lumps = fixture_level_lumps(level);
    std::erase_if(lumps, [](const WadLump& lump) {
      return lump.name == "SEGS" || lump.name == "SSECTORS" || lump.name == "NODES" || lump.name == "REJECT" ||
             lump.name == "BLOCKMAP";
    });
    return lumps;
  };
  Level broken = fixture_square_room("E1M2", 512);
  broken.lines[2].v1 = 99;
  WadFile wad;
  for (const Level& level : {fixture_square_room("E1M1"), broken}) {
    const std::vector<WadLump> lumps = editor_lumps(level);
    wad.lumps.insert(wad.lumps.end(), lumps.begin(), lumps.end());
  }
  wad.lumps.push_back(wadfile_lump("E1M5", {}));
  wad.lumps.push_back(wadfile_lump("PLAYPAL", Bytes(768, 1)));
  const Bytes input = wadfile_bytes(wad);
  const std::string err =
      "in.wad: level E1M1 lacks SEGS, SSECTORS, NODES, REJECT and BLOCKMAP; added (REJECT zero-filled, 1 byte)\n"
      "in.wad: level E1M2 is not rebuilt: linedef 2 names vertex 99, but VERTEXES holds 4 vertices; it is left as it "
      "was, without the SEGS, SSECTORS, NODES, REJECT and BLOCKMAP it lacks\n"
      "in.wad: entry 17 (E1M5) is not a level: the entry after it, entry 18 (PLAYPAL), is no level lump\n";
  for (const std::string threads : {"-j1", "-j4"}) {
    for (const std::string quiet : {"-q", "-j1"}) {
      const std::string what = threads + " " + quiet;
      TempDir dir;
      dir.write("in.wad", input);
      const ProgramRun apart = program_run({threads, quiet, "in.wad", "out.wad"}, dir.path().string());
      EXPECT_EQ(1, apart.status) << what;
      EXPECT_EQ(err, apart.err) << what;
      const ProgramRun joined = program_run_other(
          "/bin/sh", "sh", {"-c", "exec \"$0\" " + threads + " " + quiet + " in.wad out2.wad 2>&1", TOLVABSP_BIN},
          dir.path().string());
      EXPECT_EQ(1, joined.status) << what;
      std::string out;
      size_t errors = 0;
      for (const std::string& line : lines_of(joined.out)) {
        if (err.find(line) != std::string::npos && line.starts_with("in.wad: ")) {
          ++errors;
        } else {
          out += line;
        }
      }
      EXPECT_EQ(lines_of(err).size(), errors) << what << "\n" << joined.out;
      std::string apart_out = apart.out;
      for (size_t at; (at = apart_out.find("out.wad")) != std::string::npos;) apart_out.replace(at, 7, "out2.wad");
      EXPECT_EQ(apart_out, out) << what;
    }
  }
}

// --- Inputs that are refused or left alone ---

// A square room's Doom-format records followed by BEHAVIOR: a level in the
// Hexen format by its shape, whose records are none of that format's.
Bytes doom_records_before_behavior() {
  WadFile wad;
  wad.lumps = fixture_level_lumps(fixture_square_room("MAP01"));
  wad.lumps.push_back(wadfile_lump("BEHAVIOR", fixture_pattern(16, 3)));
  return wadfile_bytes(wad);
}

// Names that only scan like markers, each followed by the first four lumps
// of a level (an incomplete one, without SECTORS): ordinary lumps.
Bytes look_alike_markers() {
  WadFile wad;
  for (const char* name : {"E1M1BAK", "E 1M 1", "E1M10", "MAP7", "map01", "MAP00"}) {
    std::vector<WadLump> lumps = fixture_level_lumps(fixture_square_room(name));
    wad.lumps.insert(wad.lumps.end(), lumps.begin(), lumps.begin() + 5);
  }
  return wadfile_bytes(wad);
}

// Every row, in place and to a separate output: its lines on standard
// error, its status, and the entries that are not built come out as they
// went in (a file with nothing built is left exactly as it was, and no
// output file is made for it).
TEST(Refused, EachWithItsReason) {
  struct Case {
    const char* what;
    std::function<Bytes()> input;
    std::string err;  // exactly
    int status;
    size_t built;  // levels built
  };
  const Case cases[] = {
      {"a lump of 2 GB in a file of 4 KB", [] { return data_file("lump_size_2e9.wad"); },
       "in.wad: directory entry 11 (BIGLUMP) says 2000000000 bytes at offset 12, past the end of the file of 4160 "
       "bytes\n",
       1, 0},
      {"a marker followed by unnamed lumps", [] { return data_file("marker_then_unnamed_lumps.wad"); },
       "in.wad: entry 0 (E1M1) is not a level: the entry after it, entry 1 (LUMP00), is no level lump\n",
       kNoLevelStatus, 0},
      {"Doom-format records followed by BEHAVIOR", doom_records_before_behavior,
       "in.wad: level MAP01 is in the Hexen format (BEHAVIOR follows its lumps), but its THINGS of 10 bytes is no "
       "whole number of 20-byte records and its LINEDEFS of 56 bytes is no whole number of 16-byte records; it is "
       "left as it is\n",
       1, 0},
      {"a UDMF level", [] { return data_file("udmf.wad"); },
       "in.wad: level MAP01 is in the UDMF format (TEXTMAP follows its marker), which this program does not build; "
       "it is left as it is\n",
       1, 0},
      {"names that only look like markers, before incomplete levels", look_alike_markers, kNoLevelError,
       kNoLevelStatus, 0},
  };
  for (const Case& c : cases) {
    const Bytes input = c.input();
    for (const bool in_place : {true, false}) {
      const std::string what = std::string(c.what) + (in_place ? ", in place" : ", to a separate output");
      TempDir dir;
      dir.write("in.wad", input);
      const ProgramRun run =
          program_run(in_place ? std::vector<std::string>{"in.wad"} : std::vector<std::string>{"in.wad", "out.wad"},
                      dir.path().string());
      EXPECT_EQ(c.err, run.err) << what;
      EXPECT_EQ(c.status, run.status) << what;
      EXPECT_EQ(c.built, count_of(run.out, "Building BSP Tree")) << what;
      if (c.built == 0) {
        EXPECT_EQ(dir.read("in.wad"), input) << what;
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.wad"}) << what;
        continue;
      }
      // Everything but the Doom level's rebuilt lumps is carried.
      const WadFile before = parsed(input, what);
      const WadFile after = parsed(dir.read(in_place ? "in.wad" : "out.wad"), what);
      ASSERT_EQ(before.lumps.size(), after.lumps.size()) << what;
      for (size_t i = 0; i < 12; ++i) EXPECT_EQ(before.lumps[i].data, after.lumps[i].data) << what << ", entry " << i;
    }
  }
}

// Inputs refused before they are read: larger than a WAD's offsets reach,
// or a pipe that cannot be rewritten. A pipe with a separate output is read.
TEST(Refused, BySizeAndKindOfFile) {
  std::signal(SIGPIPE, SIG_IGN);  // a writer of a pipe the program left
  TempDir dir;
  const std::string big = dir.file("big.wad").string();
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);  // 2 GiB of holes: no disk taken
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);
    ::close(fd);
  }
  const std::string banner = "\n\t\t\t\tTOLVA Node Builder\n\tVersion 1.050 of May 1994 by the tolvabsp developers\n";
  const std::string too_large =
      "\nbig.wad is 2147483648 bytes, more than the 2147483647 bytes that a WAD file's 32-bit offsets can address\n";
  for (const bool in_place : {true, false}) {
    const ProgramRun run = program_run(in_place ? std::vector<std::string>{"big.wad"}
                                                : std::vector<std::string>{"big.wad", "out.wad"},
                                       dir.path().string());
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(banner, run.out);
    EXPECT_EQ(too_large, run.err);
    EXPECT_FALSE(fs::exists(dir.file("out.wad")));
  }

  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  const ProgramRun rewrite = program_run({"pipe"}, dir.path().string());
  EXPECT_EQ(1, rewrite.status);
  EXPECT_EQ(banner, rewrite.out);
  EXPECT_EQ("\npipe is not a regular file (a pipe or a device), so it cannot be rewritten in place; name an output "
            "file\n",
            rewrite.err);

  const Bytes level = fixture_wad({fixture_two_rooms("MAP05")});
  std::thread writer([&] {
    const int fd = ::open(dir.file("pipe").c_str(), O_WRONLY);
    if (fd < 0) return;
    if (::write(fd, level.data(), level.size()) < 0) {
      // the program left early; the test says so below
    }
    ::close(fd);
  });
  const ProgramRun piped = program_run({"pipe", "out.wad"}, dir.path().string());
  writer.join();
  EXPECT_EQ(0, piped.status) << piped.err;
  EXPECT_NE(std::string::npos, piped.out.find("Building BSP Tree for level MAP05..."));
  expect_valid(dir.read("out.wad"), 1, "a level read from a pipe", false);
  // The same bytes as from the file itself, read there only where needed.
  dir.write("level.wad", level);
  ASSERT_EQ(0, program_run({"level.wad", "from-file.wad"}, dir.path().string()).status);
  EXPECT_EQ(dir.read("out.wad"), dir.read("from-file.wad"));

  // An endless stream of neither kind is refused after its first bytes.
  const ProgramRun endless = program_run({"/dev/zero", "zero.wad"}, dir.path().string());
  EXPECT_EQ(1, endless.status);
  EXPECT_EQ("\n/dev/zero is not a PWAD, IWAD, nor TOLVA patch file\n", endless.err);
  EXPECT_FALSE(fs::exists(dir.file("zero.wad")));
}

// --- The renamer ---

TEST(Renamer, BackGivesEveryMapItsNumberAgain) {
  struct Case {
    const char* name;
    const char* forward;  // what maprename makes of it
    const char* back;     // what maprename --back makes of it
  };
  const Case cases[] = {
      {"MAP01", "E1M1", "MAP01"}, {"MAP10", "E2M1", "MAP10"}, {"MAP81", "E9M9", "MAP81"},
      {"MAP82", "MAP82", "MAP82"}, {"E1M1", "E1M1", "MAP01"}, {"E2M1", "E2M1", "MAP10"},
      {"E4M5", "E4M5", "MAP32"},  {"E9M9", "E9M9", "MAP81"},  {"E0M1", "E0M1", "E0M1"},
      {"E1M0", "E1M0", "E1M0"},   {"E1M1BAK", "E1M1BAK", "E1M1BAK"}, {"MAP01X", "MAP01X", "MAP01X"},
      {"THINGS", "THINGS", "THINGS"},
  };
  // Each name marks a level: the renamer renames level markers only.
  const auto add_level = [](WadFile& file, const char* name) {
    file.lumps.push_back(wadfile_lump(name, {9}));
    for (const char* lump : {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SECTORS"}) {
      file.lumps.push_back(wadfile_lump(lump, {}));
    }
  };
  constexpr size_t kEntries = 6;  // a marker and its five lumps
  WadFile wad;
  for (const Case& c : cases) add_level(wad, c.name);
  std::string error;
  Bytes forward = wadfile_bytes(wad);
  Bytes back = forward;
  ASSERT_EQ(3, maprename_apply(&forward, &error)) << error;
  ASSERT_EQ(4, maprename_back_apply(&back, &error)) << error;
  const WadFile f = parsed(forward, "forward");
  const WadFile b = parsed(back, "back");
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].forward, f.lumps[kEntries * i].name) << cases[i].name;
    EXPECT_EQ(cases[i].back, b.lumps[kEntries * i].name) << cases[i].name;
  }
  // Each of MAP01 to MAP81 there and back.
  WadFile maps;
  for (int nn = 1; nn <= 81; ++nn) {
    char name[8];
    std::snprintf(name, sizeof name, "MAP%02d", nn);
    add_level(maps, name);
  }
  const Bytes original = wadfile_bytes(maps);
  Bytes round = original;
  ASSERT_EQ(81, maprename_apply(&round, &error));
  ASSERT_EQ(81, maprename_back_apply(&round, &error));
  EXPECT_EQ(original, round);
}

}  // namespace
