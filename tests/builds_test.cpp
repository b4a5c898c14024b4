// Levels built ahead on a pool of threads: the pool hands out each level's
// build by its index, reading the level's input when its build starts, and
// a run with many threads prints and writes the very bytes of a run with
// one.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/builds.h"
#include "formats/doom.h"
#include "levelgen.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "wadfile.h"

namespace {

namespace fs = std::filesystem;

BuildInput input_of(const Level& level) { return doom_build_input(level); }

// Everything a build gives, as bytes and text, for comparing two builds.
std::string build_text(const LevelBuild& build) {
  std::ostringstream text;
  text << build.ok << build.error.reason << "|";
  std::vector<NamedLump> lumps = build.lumps;
  lumps.push_back(build.blockmap);
  for (const NamedLump& lump : lumps) {
    text << lump.name << ":";
    text.write(reinterpret_cast<const char*>(lump.bytes.data()), static_cast<std::streamsize>(lump.bytes.size()));
    text << "|";
  }
  const NodesCounts& c = build.counts;
  text << static_cast<int>(build.problem) << " " << c.sides << " " << c.kept_vertices << " " << c.splits << " "
       << build.segs << " " << build.subsectors << " " << build.nodes;
  return text.str();
}

// A pool over the given levels that counts the inputs it reads.
struct CountingPool {
  std::vector<Level> levels;
  std::vector<std::atomic<int>> reads;
  BuildPool pool;

  CountingPool(std::vector<Level> made, int threads, bool quiet)
      : levels(std::move(made)),
        reads(levels.size()),
        pool(levels.size(), [this](size_t i) { ++reads[i]; return input_of(levels[i]); }, threads, quiet) {}
};

TEST(BuildPool, HandsOutEachLevelsBuildByItsIndex) {
  std::vector<Level> levels = levelgen_levels(71, 5, 150);
  levels[2].lines[0].v1 = static_cast<int32_t>(levels[2].vertices.size() + 1);  // refused by the builder
  CountingPool counted(levels, 3, false);
  BuildPool& pool = counted.pool;

  // Level 1 is never asked for (as a marker the loop passes over).
  for (size_t i : {0u, 2u, 3u, 4u}) {
    std::optional<LevelBuild> made = pool.take(i);
    ASSERT_TRUE(made.has_value()) << "level " << i;
    BuildConsole console(BuildConsole::Target::kCapture);
    const LevelBuild alone = driver_build_level(input_of(levels[i]), console);
    EXPECT_EQ(build_text(*made), build_text(alone)) << "level " << i;
    EXPECT_EQ(made->console_text, console.take_captured()) << "level " << i;
    EXPECT_EQ(made->ok, i != 2);
    EXPECT_EQ(counted.reads[i], 1) << "level " << i << " is read once, by its build";
  }
  // Each build is handed out once: the levels behind the loop are gone, and
  // there is no level beyond the last.
  EXPECT_FALSE(pool.take(0).has_value());
  EXPECT_FALSE(pool.take(1).has_value());
  EXPECT_FALSE(pool.take(4).has_value());
  EXPECT_FALSE(pool.take(5).has_value());
}

// Builds run only a thread count ahead of the loop; a level far beyond
// that window is still built when the loop asks for it, and the levels
// before it that have not started are never read.
TEST(BuildPool, ALevelBeyondTheWindowIsBuiltWhenAskedFor) {
  CountingPool counted(levelgen_levels(75, 6, 60), 1, false);
  EXPECT_TRUE(counted.pool.take(5).has_value());
  EXPECT_FALSE(counted.pool.take(0).has_value()) << "behind the loop";
  EXPECT_EQ(counted.reads[5], 1);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(counted.reads[i], 0) << "level " << i;
}

struct RunResult {
  ProgramRun program;
  std::vector<uint8_t> written;
};

// Runs the program on a fresh copy of `input` (in place, or to out.wad).
RunResult run_on(const TempDir& dir, const std::vector<uint8_t>& input, const std::vector<std::string>& options,
           bool in_place) {
  dir.write("in.wad", input);
  fs::remove(dir.file("out.wad"));
  std::vector<std::string> args = options;
  args.push_back("in.wad");
  if (!in_place) args.push_back("out.wad");
  RunResult run{program_run(args, dir.path().string()), {}};
  run.written = dir.read(in_place ? "in.wad" : "out.wad");
  return run;
}

void expect_same_with_threads(const std::vector<uint8_t>& input, const std::string& what) {
  TempDir dir;
  for (const bool in_place : {false, true}) {
    const RunResult one = run_on(dir, input, {"-j1"}, in_place);
    for (const char* threads : {"-j2", "-j8"}) {
      const RunResult many = run_on(dir, input, {threads}, in_place);
      const std::string where = what + (in_place ? ", in place, " : ", separate output, ") + threads;
      EXPECT_EQ(many.program.status, one.program.status) << where;
      EXPECT_EQ(many.program.out, one.program.out) << where;
      EXPECT_EQ(many.program.err, one.program.err) << where;
      EXPECT_TRUE(many.written == one.written) << where;
    }
  }
}

TEST(ParallelRuns, GeneratedLevelsAsWithOneThread) {
  std::vector<Level> levels = levelgen_levels(73, 12, 250);
  levels[5].lines[1].v2 = static_cast<int32_t>(levels[5].vertices.size());  // refused, the others go on
  levels[9] = levels[3];  // the same records twice, E1M4 again
  const std::vector<uint8_t> input = wadfile_bytes(levelgen_wad(levels, 73));
  TempDir dir;
  const RunResult one = run_on(dir, input, {"-j1"}, false);
  EXPECT_EQ(one.program.status, 1) << "level 6 is refused";
  EXPECT_NE(one.program.err.find("E1M6 is not rebuilt"), std::string::npos) << one.program.err;
  expect_same_with_threads(input, "generated levels");
}

// One large level: no pool, its largest runs scored on the threads.
TEST(ParallelRuns, OneLargeLevelAsWithOneThread) {
  expect_same_with_threads(wadfile_bytes(levelgen_wad(levelgen_levels(74, 1, 4000), 74)), "one large level");
}

TEST(ParallelRuns, Freedoom1AsWithOneThread) {
  const fs::path wad = "/usr/share/games/doom/freedoom1.wad";
  if (!fs::exists(wad)) GTEST_SKIP() << wad << " is not installed";
  TempDir source;
  fs::copy_file(wad, source.file("f1.wad"));
  expect_same_with_threads(source.read("f1.wad"), "freedoom1.wad");
}

}  // namespace
