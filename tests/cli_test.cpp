// The command line as a user meets it: every option and usage error with
// its exit status and first line of standard error, the help text and the
// version line, the quiet mode and the statistics table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "blockmap/blockmap.h"
#include "formats/doom.h"
#include "levelgen.h"
#include "nodes/encode/vanilla.h"
#include "wad/records.h"
#include "nodes/nodes.h"
#include "wad/records.h"
#include "support/fixture.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "wadfile.h"

namespace {

namespace fs = std::filesystem;

const std::string kBanner =
    "\n\t\t\t\tTOLVA Node Builder\n\tVersion 1.050 of May 1994 by the tolvabsp developers\n";

// The usage text as the program prints it for argv[0] "tolvabsp": the
// synopsis and its five lines, then a line per further option.
const std::string kUsage =
    "\ntolvabsp [-e#m#] <input file> [output file]\n\n"
    "         -e#m#          specify level to process;\n"
    "                        otherwise does all levels\n"
    "         <input file>   PWAD, IWAD, or TOLVA patch file\n"
    "         <output file>  output file; if none specified,\n"
    "                        input file is rewritten\n"
    "         -mapNN         specify MAPnn level (01 to 99)\n"
    "         -q             quiet: no progress characters\n"
    "         -s             table of the levels built, at the end\n"
    "         -jN            N threads (-j1: one); default: every processor\n"
    "         --level=NAME   specify the level of any marker name, exactly as written\n"
    "         --stats=FILE   the table of -s, tab-separated, into FILE\n"
    "         --all-or-nothing\n"
    "                        write nothing unless every level is built\n"
    "         --prefix       begin every line printed with the input file's name\n"
    "         --extended     extended nodes (XNOD) for every level; by default\n"
    "                        only where vanilla nodes cannot hold the level\n"
    "         --compress     compressed extended nodes (ZNOD) for every level\n"
    "         --vanilla-only vanilla nodes only: a level they cannot hold fails\n"
    "         -g, --gl       GL nodes too: closed subsectors for hardware renderers\n"
    "         -h, --help     print this text and exit\n"
    "         --version      print the name and version and exit\n";

// What --version prints, alone: the name and the version, for scripts.
const std::string kVersionLine = "tolvabsp 1.050\n";

// The line for a command line that names no input file.
const std::string kNoInput = "no input file named; give a PWAD, IWAD or TOLVA patch file";

// The first line of a stream that has text, without the blank lines some
// messages begin with.
std::string first_line(const std::string& text) {
  const size_t from = text.find_first_not_of('\n');
  if (from == std::string::npos) return "";
  return text.substr(from, text.find('\n', from) - from);
}


class CliTest : public ::testing::Test {
 protected:
  // The files every case starts from: WADs of one and two rooms, one
  // without a level, one whose only marker is not a whole level, a bare
  // IWAD header, and a patch file.
  void lay_out_files() const {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    dir_.write("room.wad", fixture_wad({fixture_square_room("E1M1")}));
    dir_.write("two.wad", fixture_wad({fixture_square_room("E1M1"), fixture_square_room("E2M3", 512)}));
    for (const char* name : {"a.wad", "b.wad", "c.wad"}) dir_.write(name, fixture_wad({fixture_square_room("E1M1")}));
    dir_.write("nolevel.wad", fixture_wad({}, {wadfile_lump("PLAYPAL", Bytes(768, 'x'))}));
    dir_.write("short.wad", fixture_wad({}, {wadfile_lump("E1M1", {}), wadfile_lump("THINGS", Bytes(10, 1))}));
    dir_.write("backup.wad", fixture_wad({fixture_square_room("E1M1BAK"), fixture_square_room("E1M1", 512)}));
    Level broken = fixture_square_room("E1M2", 512);
    broken.lines[1].v2 = 77;  // no such vertex
    dir_.write("mixed.wad", fixture_wad({fixture_square_room("E1M1"), broken, fixture_square_room("E1M3", 1024)}));
    dir_.write("iwad4", std::string("IWAD"));
    dir_.write("room.txt", kFixturePatchRoom);
  }

  // Every file of the folder with its bytes.
  std::map<std::string, Bytes> snapshot() const {
    std::map<std::string, Bytes> files;
    for (const std::string& name : dir_.listing()) files[name] = dir_.read(name);
    return files;
  }

  ProgramRun run(const std::vector<std::string>& args) const { return program_run(args, dir_.path().string()); }

  TempDir dir_;
};

// What standard output holds.
enum class Out {
  kUsage,       // the banner and the usage text
  kBanner,      // the banner alone
  kVersion,     // the version line alone, without the banner
  kNoMoreLevels,  // a run that ends with "no more levels"
  kFailed,      // a run whose search ends with "failed"
};

struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // the first line of standard error; "" for none at all
  Out out;
};

TEST_F(CliTest, CommandLineTable) {
  const std::string e_shape = ": option not understood; a level is -e#m#, one digit each, as in -e1m3";
  const std::string map_shape = ": option not understood; a level is -mapNN, two digits from 01 to 99, as in -map07";
  const std::string j_shape = ": option not understood; the thread count is -jN, N from 1 up, as in -j4";
  const std::string level_shape =
      ": option not understood; a level is --level=NAME, a lump name of one to eight characters, as in "
      "--level=E1M1BAK";
  const std::vector<CommandCase> cases = {
      // Usage errors: nothing is opened.
      {{}, 1, kNoInput, Out::kUsage},
      {{"-e1m1"}, 1, kNoInput, Out::kUsage},
      {{"-q", "-s"}, 1, kNoInput, Out::kUsage},
      {{"-e1", "room.wad"}, 1, "-e1" + e_shape, Out::kUsage},
      {{"room.wad", "-em1"}, 1, "-em1" + e_shape, Out::kUsage},
      {{"-e1m1x", "room.wad"}, 1, "-e1m1x" + e_shape, Out::kUsage},
      {{"-e1m15", "room.wad"}, 1, "-e1m15" + e_shape, Out::kUsage},
      {{"-E1M1", "room.wad"}, 1, "-E1M1: option not understood", Out::kUsage},
      {{"-x", "room.wad"}, 1, "-x: option not understood", Out::kUsage},
      {{"-x", "missing.wad"}, 1, "-x: option not understood", Out::kUsage},
      {{"-", "room.wad"}, 1, "-: option not understood", Out::kUsage},
      {{"-qs", "room.wad"}, 1, "-qs: option not understood", Out::kUsage},
      {{"--quiet", "room.wad"}, 1, "--quiet: option not understood", Out::kUsage},
      {{"-map", "room.wad"}, 1, "-map" + map_shape, Out::kUsage},
      {{"-map7", "room.wad"}, 1, "-map7" + map_shape, Out::kUsage},
      {{"-map00", "room.wad"}, 1, "-map00" + map_shape, Out::kUsage},
      {{"-map100", "room.wad"}, 1, "-map100" + map_shape, Out::kUsage},
      {{"-mapab", "room.wad"}, 1, "-mapab" + map_shape, Out::kUsage},
      {{"-j", "room.wad"}, 1, "-j" + j_shape, Out::kUsage},
      {{"-j0", "room.wad"}, 1, "-j0" + j_shape, Out::kUsage},
      {{"-j-2", "room.wad"}, 1, "-j-2" + j_shape, Out::kUsage},
      {{"-j+2", "room.wad"}, 1, "-j+2" + j_shape, Out::kUsage},
      {{"-j4x", "room.wad"}, 1, "-j4x" + j_shape, Out::kUsage},
      {{"-j99999999999", "room.wad"}, 1, "-j99999999999" + j_shape, Out::kUsage},
      {{"--vanilla-only", "--extended", "room.wad"}, 1,
       "--vanilla-only and --extended: the one forbids the extended node format, the other asks for it; give one",
       Out::kUsage},
      {{"--compress", "room.wad", "--vanilla-only"}, 1,
       "--vanilla-only and --compress: the one forbids the extended node format, the other asks for it; give one",
       Out::kUsage},
      {{"--xnod", "room.wad"}, 1, "--xnod: option not understood", Out::kUsage},
      {{"--gl=2", "room.wad"}, 1, "--gl=2: option not understood", Out::kUsage},
      {{"-gl", "room.wad"}, 1, "-gl: option not understood", Out::kUsage},
      {{"a.wad", "b.wad", "c.wad"}, 1,
       "more than two file names: a.wad b.wad c.wad; give an input and at most one output", Out::kUsage},
      {{"-e1m1", "a.wad", "missing.wad", "c.wad", "-q"}, 1,
       "more than two file names: a.wad missing.wad c.wad; give an input and at most one output", Out::kUsage},
      {{"-h", "-x"}, 1, "-x: option not understood", Out::kUsage},
      {{"--version", "-x"}, 1, "-x: option not understood", Out::kUsage},
      {{"--version", "a.wad", "b.wad", "c.wad"}, 1,
       "more than two file names: a.wad b.wad c.wad; give an input and at most one output", Out::kUsage},
      {{"--level=", "room.wad"}, 1, "--level=" + level_shape, Out::kUsage},
      {{"--level=E1M1BACKUP", "room.wad"}, 1, "--level=E1M1BACKUP" + level_shape, Out::kUsage},
      {{"--level", "room.wad"}, 1, "--level" + level_shape, Out::kUsage},
      // Help and version: status 0, nothing opened.
      {{"-h"}, 0, "", Out::kUsage},
      {{"--help"}, 0, "", Out::kUsage},
      {{"--help", "room.wad"}, 0, "", Out::kUsage},
      {{"--version"}, 0, "", Out::kVersion},
      {{"--version", "missing.wad"}, 0, "", Out::kVersion},
      {{"room.wad", "--version", "-q", "out.wad"}, 0, "", Out::kVersion},
      {{"--version", "-h"}, 0, "", Out::kUsage},
      // Runs.
      {{"room.wad"}, 0, "", Out::kNoMoreLevels},
      {{"room.wad", "out.wad"}, 0, "", Out::kNoMoreLevels},
      {{"-e1m1", "room.wad", "out.wad"}, 0, "", Out::kNoMoreLevels},
      {{"-e2m3", "-e1m1", "room.wad", "out.wad"}, 0, "", Out::kNoMoreLevels},  // the last one holds
      {{"-e0m0", "two.wad", "out.wad"}, 0, "", Out::kNoMoreLevels},
      {{"-e2m3", "two.wad", "out.wad"}, 0, "", Out::kNoMoreLevels},
      {{"-q", "-s", "-j1", "room.wad", "out.wad"}, 0, "", Out::kNoMoreLevels},
      {{"room.wad", "-j4", "out.wad"}, 0, "", Out::kNoMoreLevels},
      {{"-g", "room.wad", "out.wad"}, 0, "", Out::kNoMoreLevels},
      {{"room.wad", "out.wad", "--gl", "--compress"}, 0, "", Out::kNoMoreLevels},
      {{"-e1m3", "room.wad", "out.wad"}, 1, "room.wad: no level E1M3", Out::kFailed},
      {{"-e1m1", "-e1m3", "room.wad", "out.wad"}, 1, "room.wad: no level E1M3", Out::kFailed},
      {{"-map07", "room.wad", "out.wad"}, 1, "room.wad: no level MAP07", Out::kFailed},
      {{"--level=E1M1BAK", "backup.wad", "out.wad"}, 0, "", Out::kNoMoreLevels},
      {{"--level=e1m1bak", "backup.wad", "out.wad"}, 1, "backup.wad: no level e1m1bak", Out::kFailed},
      {{"-e1m1", "--level=E1M1BAK", "room.wad", "out.wad"}, 1, "room.wad: no level E1M1BAK", Out::kFailed},
      {{"--level=E1M1BAK", "-e1m1", "room.wad", "out.wad"}, 0, "", Out::kNoMoreLevels},
      {{"nolevel.wad", "out.wad"}, 1, "nolevel.wad: no level found", Out::kFailed},
      {{"iwad4"}, 1, "iwad4: no level found", Out::kFailed},
      {{"-q", "iwad4"}, 1, "iwad4: no level found", Out::kFailed},
      {{"-s", "iwad4"}, 1, "iwad4: no level found", Out::kFailed},
      // The marker refused says why; no further line is needed.
      {{"short.wad", "out.wad"}, 1,
       "short.wad: entry 0 (E1M1) is not a level: it lacks LINEDEFS, SIDEDEFS, VERTEXES and SECTORS; a level has at least THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS",
       Out::kFailed},
      // A patch file whose level is not the one asked for ends the run as before.
      {{"-e2m1", "room.txt"}, 0, "", Out::kNoMoreLevels},
      {{"-map01", "room.txt"}, 0, "", Out::kNoMoreLevels},
      {{"--level=E1M1BAK", "room.txt"}, 0, "", Out::kNoMoreLevels},
      {{"room.txt", "out.txt"}, 0, "", Out::kNoMoreLevels},
      // Files that cannot be read or recognised.
      {{"missing.wad"}, 1, "unable to open missing.wad for reading", Out::kBanner},
      {{"room.txt.nope", "-q"}, 1, "unable to open room.txt.nope for reading", Out::kBanner},
  };
  for (const CommandCase& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    lay_out_files();
    const std::map<std::string, Bytes> before = snapshot();
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(first_line(r.err), c.err) << what << "\n" << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << what;
    }
    switch (c.out) {
      case Out::kUsage:
        EXPECT_EQ(r.out, kBanner + kUsage) << what;
        EXPECT_EQ(snapshot(), before) << what << ": a file was opened for writing";
        break;
      case Out::kBanner:
        EXPECT_EQ(r.out, kBanner) << what;
        EXPECT_EQ(snapshot(), before) << what;
        break;
      case Out::kVersion:
        EXPECT_EQ(r.out, kVersionLine) << what;
        EXPECT_EQ(snapshot(), before) << what;
        break;
      case Out::kNoMoreLevels:
      case Out::kFailed: {
        const std::string end = c.out == Out::kFailed ? "...failed\n" : "...no more levels\n";
        EXPECT_EQ(r.out.rfind(kBanner + "\nReading ", 0), 0u) << what << "\n" << r.out;
        // -s adds its table after the run's last line.
        const bool table_asked = std::find(c.args.begin(), c.args.end(), "-s") != c.args.end();
        const size_t table = r.out.find("\nlevel ");
        EXPECT_EQ(table != std::string::npos, table_asked) << what;
        const std::string messages = r.out.substr(0, table);
        const std::string last = messages.substr(messages.rfind("\nReading "));
        EXPECT_EQ(last.substr(last.size() - std::min(last.size(), end.size())), end) << what << "\n" << r.out;
        break;
      }
    }
    if (c.status != 0) {
      EXPECT_FALSE(fs::exists(dir_.file("out.wad"))) << what;
    }
  }
}

// The levels a run builds, by the "Building BSP Tree" lines: every level by
// its shape, whatever its marker's name; -e#m# and -mapNN keep their exact
// names, and --level=NAME takes any name exactly as written.
TEST_F(CliTest, LevelOptionsPickLevelsByExactName) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> built;
  };
  const std::vector<Case> cases = {
      {{"backup.wad", "out.wad"}, {"E1M1BAK", "E1M1"}},
      {{"-e1m1", "backup.wad", "out.wad"}, {"E1M1"}},
      {{"--level=E1M1BAK", "backup.wad", "out.wad"}, {"E1M1BAK"}},
      {{"--level=E1M1", "backup.wad", "out.wad"}, {"E1M1"}},
      {{"-e0m0", "backup.wad", "out.wad"}, {"E1M1BAK", "E1M1"}},
      {{"--level=E1M1", "room.txt", "out.txt"}, {"E1M1"}},
  };
  const std::string building = "Building BSP Tree for level ";
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    lay_out_files();
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    std::vector<std::string> built;
    for (size_t at = r.out.find(building); at != std::string::npos; at = r.out.find(building, at + 1)) {
      const size_t from = at + building.size();
      built.push_back(r.out.substr(from, r.out.find("...", from) - from));
    }
    EXPECT_EQ(built, c.built) << what;
  }
}

// Each problem of a command line gets its own line, in the order met, the
// names problem last; the usage text follows on standard output.
TEST_F(CliTest, EveryUsageProblemHasItsLine) {
  struct ProblemCase {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error
  };
  const std::vector<ProblemCase> cases = {
      {{"-x", "a.wad", "-e9", "b.wad", "-j0", "c.wad", "-s"},
       "-x: option not understood\n"
       "-e9: option not understood; a level is -e#m#, one digit each, as in -e1m3\n"
       "-j0: option not understood; the thread count is -jN, N from 1 up, as in -j4\n"
       "more than two file names: a.wad b.wad c.wad; give an input and at most one output\n"},
      {{"-q", "-map7", "--verbose"},
       "-map7: option not understood; a level is -mapNN, two digits from 01 to 99, as in -map07\n"
       "--verbose: option not understood\n" +
           kNoInput + "\n"},
  };
  lay_out_files();
  for (const ProblemCase& c : cases) {
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, kBanner + kUsage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
  }
}

// The progress characters of a build, taken out of a normal run's output:
// after each "%d sides ==>  " every spinner pair, L, R and "*\b\b" up to
// the node count, keeping the "<<error, going on ...>>" lines.
std::string without_progress(const std::string& out) {
  std::string kept;
  const std::string sides = " sides ==>  ";
  const std::string error_start = "\n<<error, going on with Partition Line ";
  size_t at = 0;
  for (size_t found; (found = out.find(sides, at)) != std::string::npos;) {
    kept.append(out, at, found + sides.size() - at);
    at = found + sides.size();
    while (at < out.size() && !(out[at] >= '0' && out[at] <= '9')) {
      if (out.compare(at, error_start.size(), error_start) == 0) {
        const size_t end = out.find(">>\n", at);
        kept.append(out, at, end + 3 - at);
        at = end + 3;
      } else {
        const char c = out[at++];
        EXPECT_TRUE(c == '\\' || c == '/' || c == '\b' || c == 'L' || c == 'R' || c == '*')
            << "not a progress character: " << static_cast<int>(c);
      }
    }
  }
  kept.append(out, at, std::string::npos);
  return kept;
}

// -q leaves out exactly the progress characters; everything else printed
// and everything written stays.
TEST_F(CliTest, QuietRunIsTheNormalRunWithoutProgress) {
  struct Input {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Input> inputs = {
      {"generated.wad", wadfile_bytes(levelgen_wad(levelgen_levels(41, 2, 300), 41))},
      // A room whose partition leaves an empty side: the "<<error" message stays.
      {"room.wad", fixture_wad({fixture_square_room("E1M1"), fixture_two_rooms("E1M2")})},
  };
  for (const Input& input : inputs) {
    dir_.write(input.name, input.bytes);
    const ProgramRun normal = run({input.name, "normal.wad"});
    const ProgramRun quiet = run({"-q", input.name, "quiet.wad"});
    ASSERT_EQ(normal.status, 0) << input.name << normal.err;
    EXPECT_EQ(quiet.status, 0) << input.name;
    EXPECT_EQ(quiet.err, normal.err) << input.name;
    const std::string expected = without_progress(normal.out);
    EXPECT_LT(expected.size(), normal.out.size()) << input.name << ": the run printed no progress";
    std::string quiet_renamed = quiet.out;
    for (size_t at; (at = quiet_renamed.find("quiet.wad")) != std::string::npos;)
      quiet_renamed.replace(at, 9, "normal.wad");
    EXPECT_EQ(quiet_renamed, expected) << input.name;
    EXPECT_EQ(dir_.read("quiet.wad"), dir_.read("normal.wad")) << input.name;
  }
  const ProgramRun error_room = run({"-q", "room.wad", "q.wad"});
  EXPECT_NE(error_room.out.find("4 sides ==>  \n<<error, going on with Partition Line 0==>1>>\n1 nodes, 4 segs"),
            std::string::npos)
      << error_room.out;
}

// The number of threads asked for changes no byte printed or written.
TEST_F(CliTest, ThreadCountChangesNoByte) {
  dir_.write("in.wad", wadfile_bytes(levelgen_wad(levelgen_levels(43, 3, 200), 43)));
  const ProgramRun reference = run({"in.wad", "out.wad"});
  ASSERT_EQ(reference.status, 0) << reference.err;
  const Bytes written = dir_.read("out.wad");
  for (const char* option : {"-j1", "-j2", "-j7"}) {
    fs::remove(dir_.file("out.wad"));
    const ProgramRun r = run({option, "in.wad", "out.wad"});
    EXPECT_EQ(r.out, reference.out) << option;
    EXPECT_EQ(r.err, reference.err) << option;
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(dir_.read("out.wad"), written) << option;
  }
}

// One row of the statistics table, split at blanks.
// The heading of the -s table: a word per column.
const std::vector<std::string> kTableColumns = {"level",      "sides",          "segs",           "splits",
                                                "nodes",      "subsectors",     "vertices_added", "blockmap_bytes",
                                                "build_ms",   "thread_ms",      "format"};

std::vector<std::string> table_fields(const std::string& row) {
  std::istringstream in(row);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// The table of a run with -s holds, for each level, what the node builder
// and the blockmap builder return for it (and what the output file holds),
// a refused level with the builder's reason, and the total of the built
// ones; without -s the same run prints everything but the table.
TEST_F(CliTest, StatisticsTableHoldsTheBuildersCounts) {
  std::vector<Level> levels = levelgen_levels(47, 3, 400);
  levels[1].lines[3].v2 = static_cast<int32_t>(levels[1].vertices.size() + 2);  // no such vertex
  dir_.write("in.wad", wadfile_bytes(levelgen_wad(levels, 47)));

  const ProgramRun plain = run({"in.wad", "plain.wad"});
  const ProgramRun r = run({"-s", "in.wad", "out.wad"});
  EXPECT_EQ(r.status, 1) << "a level was refused";
  EXPECT_EQ(r.err, plain.err);
  std::string plain_renamed = plain.out;
  for (size_t at; (at = plain_renamed.find("plain.wad")) != std::string::npos;) plain_renamed.replace(at, 9, "out.wad");
  ASSERT_EQ(r.out.substr(0, plain_renamed.size()), plain_renamed);
  const std::string table = r.out.substr(plain_renamed.size());
  std::vector<std::string> rows;
  std::istringstream in(table);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  ASSERT_EQ(rows.size(), 6u) << table;  // blank, heading, three levels, total
  EXPECT_EQ(rows[0], "");
  EXPECT_EQ(table_fields(rows[1]), kTableColumns);

  WadFile out;
  std::string error;
  ASSERT_TRUE(wadfile_parse(dir_.read("out.wad"), &out, &error)) << error;
  const std::vector<size_t> markers = wadfile_levels(out);
  ASSERT_EQ(markers.size(), 3u);

  std::vector<long long> total(7, 0);
  bool some_vertices_left_out = false;
  for (size_t k = 0; k < levels.size(); ++k) {
    const Level& level = levels[k];
    const std::string what = levelgen_name(level);
    const std::vector<LineDef> linedefs = doom_linedefs(level);
    BuildConsole console(BuildConsole::Target::kCapture);
    const BuildInput input = doom_build_input(level);
    NodesOptions options;
    options.limits = vanilla_limits();
    const NodesResult built = nodes_make(input, console, options);
    const std::vector<std::string> fields = table_fields(rows[2 + k]);
    ASSERT_FALSE(fields.empty()) << what;
    EXPECT_EQ(fields[0], what);
    if (!built.ok) {
      EXPECT_EQ(k, 1u);
      EXPECT_EQ(rows[2 + k].substr(rows[2 + k].find("refused: ")), "refused: " + built.error.reason) << what;
      continue;
    }
    int sides = 0;
    ASSERT_EQ(std::sscanf(console.take_captured().c_str(), "%d sides", &sides), 1) << what;
    int32_t named = 0;  // the level's vertices a build carries: up to the highest one named
    for (const LineDef& line : linedefs) named = std::max<int32_t>({named, line.v1 + 1, line.v2 + 1});
    some_vertices_left_out = some_vertices_left_out || static_cast<size_t>(named) < level.vertices.size();
    BlockmapProblem problem = BlockmapProblem::kNone;
    const std::vector<uint16_t> words = blockmap_make(input.lines, built.tree.vertices, &problem);
    const std::vector<long long> want = {
        sides,
        static_cast<long long>(built.tree.segs.size()),
        static_cast<long long>(built.tree.segs.size()) - sides,
        static_cast<long long>(built.tree.nodes.size()),
        static_cast<long long>(built.tree.subsectors.size()),
        static_cast<long long>(built.tree.vertices.size()) - named,
        static_cast<long long>(words.size() * 2),
    };
    ASSERT_EQ(fields.size(), kTableColumns.size()) << rows[2 + k];
    EXPECT_EQ(fields[10], "vanilla") << what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(std::stoll(fields[1 + i]), want[i]) << what << " column " << i + 1;
      total[i] += want[i];
    }
    EXPECT_GE(std::stod(fields[8]), 0.0) << what;
    EXPECT_EQ(fields[9], fields[8]) << what << ": a level's build ran on one thread";
    // The file holds the same counts.
    const size_t m = markers[k];
    EXPECT_EQ(out.lumps[m + 5].data.size(), built.tree.segs.size() * sizeof(Seg)) << what;
    EXPECT_EQ(out.lumps[m + 7].data.size(), built.tree.nodes.size() * sizeof(Node)) << what;
    EXPECT_EQ(out.lumps[m + 10].data.size(), words.size() * 2) << what;
  }
  EXPECT_TRUE(some_vertices_left_out) << "the levels should have vertices no line names";
  const std::vector<std::string> fields = table_fields(rows[5]);
  ASSERT_EQ(fields.size(), kTableColumns.size() - 1) << rows[5];  // no format
  EXPECT_EQ(fields[0], "total");
  for (size_t i = 0; i < total.size(); ++i) EXPECT_EQ(std::stoll(fields[1 + i]), total[i]) << "total column " << i + 1;
  // The sum over the levels built, and the run's wall time, which holds
  // every build and more.
  EXPECT_NEAR(std::stod(fields[9]), std::stod(table_fields(rows[2])[8]) + std::stod(table_fields(rows[4])[8]), 0.2);
  EXPECT_GE(std::stod(fields[8]) + 0.1, std::max(std::stod(table_fields(rows[2])[8]), std::stod(table_fields(rows[4])[8])));
}

// The rows a run has, in both forms: one for every level it built, refused
// or passed over for its format, none for a level not asked for, and the
// total; the tab-separated form holds the text table's values, a level's
// result and its reason.
TEST_F(CliTest, StatisticsRowsInBothForms) {
  WadFile wad;
  auto add = [&wad](const std::vector<WadLump>& lumps) { wad.lumps.insert(wad.lumps.end(), lumps.begin(), lumps.end()); };
  Level broken = fixture_square_room("E1M2", 512);
  broken.lines[0].v2 = 99;  // no such vertex
  add(fixture_level_lumps(fixture_square_room("E1M1")));
  add(fixture_level_lumps(fixture_square_room("MAP01")));
  add({wadfile_lump("BEHAVIOR", Bytes(16, 0))});
  add({wadfile_lump("MAP02", {}), wadfile_lump("TEXTMAP", Bytes(8, 'x')), wadfile_lump("ENDMAP", {})});
  add(fixture_level_lumps(broken));
  add(fixture_level_lumps(fixture_square_room("TESTMAP", 1024)));
  // MAP01's Doom-format records followed by BEHAVIOR make a Hexen-format
  // level whose records are no Hexen ones: refused.
  const std::string hexen = "in the Hexen format, but its THINGS of 10 bytes is no whole number of 20-byte records and "
                            "its LINEDEFS of 56 bytes is no whole number of 16-byte records";
  const std::string udmf = "in the UDMF format, which this program does not build";
  struct Row {
    std::string level, result;
  };
  struct Case {
    std::vector<std::string> options;
    std::vector<Row> rows;  // before the total
  };
  const std::vector<Case> cases = {
      {{}, {{"E1M1", "built"}, {"MAP01", "refused"}, {"MAP02", "skipped"}, {"E1M2", "refused"}, {"TESTMAP", "built"}}},
      {{"-j1"}, {{"E1M1", "built"}, {"MAP01", "refused"}, {"MAP02", "skipped"}, {"E1M2", "refused"}, {"TESTMAP", "built"}}},
      {{"-e1m1"}, {{"E1M1", "built"}}},
      {{"--level=TESTMAP"}, {{"TESTMAP", "built"}}},
      {{"-map01"}, {{"MAP01", "refused"}}},
      {{"-map02"}, {{"MAP02", "skipped"}}},
      {{"-e1m2"}, {{"E1M2", "refused"}}},
  };
  for (const Case& c : cases) {
    const std::string what = ::testing::PrintToString(c.options);
    lay_out_files();
    dir_.write("in.wad", wadfile_bytes(wad));
    std::vector<std::string> args = c.options;
    for (const char* arg : {"-q", "-s", "--stats=levels.tsv", "in.wad", "out.wad"}) args.push_back(arg);
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, c.rows.size() == 1 && c.rows[0].result == "built" ? 0 : 1) << what;
    // The text table: after the run's last line.
    const std::string table = r.out.substr(r.out.rfind("\n\nlevel ") + 2);
    std::vector<std::string> text;
    std::istringstream text_in(table);
    for (std::string line; std::getline(text_in, line);) text.push_back(line);
    std::vector<std::vector<std::string>> tsv;
    const Bytes tsv_bytes = dir_.read("levels.tsv");
    std::istringstream tsv_in(std::string(tsv_bytes.begin(), tsv_bytes.end()));
    for (std::string line; std::getline(tsv_in, line);) {
      std::vector<std::string> fields;
      size_t from = 0;
      for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
        fields.push_back(line.substr(from, tab - from));
      }
      fields.push_back(line.substr(from));
      tsv.push_back(fields);
    }
    ASSERT_EQ(text.size(), c.rows.size() + 2) << what << "\n" << table;
    ASSERT_EQ(tsv.size(), c.rows.size() + 2) << what;
    EXPECT_EQ(table_fields(text[0]), kTableColumns) << what;
    EXPECT_EQ(tsv[0], (std::vector<std::string>{"level", "result", "sides", "segs", "splits", "nodes", "subsectors",
                                                 "vertices_added", "blockmap_bytes", "build_ms", "thread_ms", "format",
                                                 "reason"}))
        << what;
    for (size_t k = 0; k <= c.rows.size(); ++k) {
      const bool total = k == c.rows.size();
      const Row want = total ? Row{"", "total"} : c.rows[k];
      const std::vector<std::string> fields = table_fields(text[1 + k]);
      const std::vector<std::string>& got = tsv[1 + k];
      SCOPED_TRACE(what + " " + want.level + " " + want.result);
      ASSERT_EQ(got.size(), 13u);
      EXPECT_EQ(got[0], want.level);
      EXPECT_EQ(got[1], want.result);
      EXPECT_EQ(fields[0], total ? "total" : want.level);
      if (want.result == "built" || total) {
        ASSERT_EQ(fields.size(), kTableColumns.size() - (total ? 1 : 0));
        for (size_t i = 1; i < fields.size(); ++i) EXPECT_EQ(got[1 + i], fields[i]) << kTableColumns[i];
        EXPECT_EQ(got[11], total ? "" : "vanilla");
        EXPECT_EQ(got[12], "");
      } else {
        const std::string reason = text[1 + k].substr(text[1 + k].find(": ") + 2);
        EXPECT_EQ(text[1 + k].substr(0, 11 + want.result.size()), want.level + std::string(10 - want.level.size(), ' ') + want.result + ":");
        for (size_t i = 2; i < 12; ++i) EXPECT_EQ(got[i], "") << i;
        EXPECT_EQ(got[12], reason);
        const std::map<std::string, std::string> format_reason = {{"MAP01", hexen}, {"MAP02", udmf}};
        if (want.level == "E1M2") {
          EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        } else {
          EXPECT_EQ(reason, format_reason.at(want.level));
        }
      }
    }
  }
}

// `text` with `prefix` before every line that does not begin with it.
std::string with_prefix(const std::string& text, const std::string& prefix) {
  std::string out;
  for (size_t from = 0; from < text.size();) {
    const size_t end = std::min(text.find('\n', from), text.size() - 1) + 1;
    if (text.compare(from, prefix.size(), prefix) != 0) out += prefix;
    out.append(text, from, end - from);
    from = end;
  }
  return out;
}

// The batch options against the same run without them: --all-or-nothing
// writes nothing, in place or to an output, unless every level is built,
// and says so in one further line; --prefix begins every line of both
// streams with the input's name (once: a message that names the file
// first keeps its own) and changes nothing else.
TEST_F(CliTest, BatchOptionsAgainstThePlainRun) {
  struct Case {
    std::vector<std::string> options;  // the batch options
    std::vector<std::string> names;    // the options and files of the plain run
    bool written;                      // the result is the plain run's
    std::string added_err;             // the line added to standard error
  };
  const std::string none = "mixed.wad: not every level was built, so nothing is written (--all-or-nothing)\n";
  const std::vector<Case> cases = {
      {{"--all-or-nothing"}, {"room.wad", "out.wad"}, true, ""},
      {{"--all-or-nothing"}, {"-q", "room.wad"}, true, ""},
      {{"--all-or-nothing"}, {"-q", "mixed.wad", "out.wad"}, false, none},
      {{"--all-or-nothing"}, {"mixed.wad"}, false, none},
      {{"--all-or-nothing"}, {"-j1", "-map01", "mixed.wad"}, false, ""},  // no level found: nothing to write anyway
      {{"--prefix"}, {"mixed.wad", "out.wad"}, true, ""},
      {{"--prefix"}, {"-q", "-j1", "room.wad"}, true, ""},  // (-s would print times that differ)
      {{"--prefix"}, {"missing.wad"}, true, ""},
      {{"--prefix", "--all-or-nothing"}, {"-q", "mixed.wad"}, false, none},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.end(), c.names.begin(), c.names.end());
    const std::string what = ::testing::PrintToString(args);
    lay_out_files();
    const ProgramRun plain = run(c.names);
    const std::map<std::string, Bytes> plain_files = snapshot();
    lay_out_files();
    const std::map<std::string, Bytes> before = snapshot();
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, plain.status) << what;
    const bool prefixed = std::find(args.begin(), args.end(), "--prefix") != args.end();
    // The input: the first file name.
    const std::string input = *std::find_if(c.names.begin(), c.names.end(), [](const std::string& a) { return a[0] != '-'; });
    const std::string prefix = prefixed ? input + ": " : "";
    EXPECT_EQ(r.out, with_prefix(plain.out, prefix)) << what;
    EXPECT_EQ(r.err, with_prefix(plain.err + c.added_err, prefix)) << what;
    EXPECT_EQ(snapshot(), c.written ? plain_files : before) << what;
  }
}

// --stats=FILE takes a file of its own: one that names the input or the
// output, by any path, is refused before anything is opened.
TEST_F(CliTest, StatisticsFileIsNeitherInputNorOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string own = "; the table needs a file of its own\n";
  const std::vector<Case> cases = {
      {{"--stats=room.wad", "room.wad"}, "--stats=room.wad names the input file" + own},
      {{"--stats=./room.wad", "room.wad", "out.wad"}, "--stats=./room.wad names the input file" + own},
      {{"--stats=out.wad", "room.wad", "out.wad"}, "--stats=out.wad names the output file" + own},
      {{"--stats=nowhere/../out.wad", "room.wad", "out.wad"}, "--stats=nowhere/../out.wad names the output file" + own},
      {{"--stats=", "room.wad"}, "--stats=: option not understood; the table's file is --stats=FILE, as in "
                                 "--stats=levels.tsv\n"},
  };
  for (const Case& c : cases) {
    lay_out_files();
    const std::map<std::string, Bytes> before = snapshot();
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, kBanner + kUsage) << ::testing::PrintToString(c.args);
    EXPECT_EQ(snapshot(), before) << ::testing::PrintToString(c.args);
  }
}

}  // namespace

// File names as the user's system writes them: UTF-8 letters of any script,
// blanks, and a path longer than Windows' old limit of 260 characters. The
// name reaches the file system intact (through the wide-character calls on
// Windows), the level is built as under a plain name, in place and to a
// separate output, the lines name the file byte for byte, and nothing else
// is left in the folder.
TEST_F(CliTest, FileNamesInAnyScriptAndLongPaths) {
  const auto path_of = [](const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); };
  const Bytes level = fixture_wad({fixture_square_room("E1M1"), fixture_square_room("E2M3", 512)});
  dir_.write("plain.wad", level);
  ASSERT_EQ(run({"-q", "plain.wad", "plain-built.wad"}).status, 0);
  const Bytes built = dir_.read("plain-built.wad");
  const std::string deep = std::string(70, 'd') + "/" + std::string(70, 'e') + "/" + std::string(70, 'f');
  const struct {
    std::string folder;  // under the test's folder; "" for none
    std::string name;
  } kNames[] = {
      {"", "Карта.wad"},
      {"", "ünï cödé.wad"},
      {"", "地图 1.wad"},
      {"папка с картами", "E1M1 — версия 2.wad"},
      {deep, "long-path-level.wad"},
  };
  for (const auto& row : kNames) {
    SCOPED_TRACE(row.name);
    const std::string relative = row.folder.empty() ? row.name : row.folder + "/" + row.name;
    const fs::path file = dir_.path() / path_of(relative);
    fs::create_directories(file.parent_path());
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(level.data()), static_cast<std::streamsize>(level.size()));
    }
    const std::string separate = relative + ".built";
    const ProgramRun apart = run({"-q", relative, separate});
    EXPECT_EQ(apart.status, 0) << apart.err;
    EXPECT_EQ(apart.err, "");
    EXPECT_NE(apart.out.find("Reading WAD file " + relative + "...done"), std::string::npos) << apart.out;
    EXPECT_NE(apart.out.find("Writing WAD file " + separate + "...done"), std::string::npos) << apart.out;
    const ProgramRun in_place = run({"-q", relative});
    EXPECT_EQ(in_place.status, 0) << in_place.err;
    EXPECT_EQ(in_place.err, "");
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), built);
    std::ifstream in_separate(dir_.path() / path_of(separate), std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in_separate), {}), built);
    if (row.folder.empty()) continue;  // the test's folder holds the other rows' files too
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      const std::u8string name = entry.path().filename().u8string();
      names.emplace_back(name.begin(), name.end());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{row.name, row.name + ".built"}));
  }
}
