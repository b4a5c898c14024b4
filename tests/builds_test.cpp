// Levels built ahead on a pool of threads: the pool hands out the build of
// each level by its index, made from what it read of that level, and a run
// with many threads prints and writes the very bytes of a run with one.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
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

// What each level's build reads, as the pool's read gives it, counting the
// reads of each level.
struct Reads {
  explicit Reads(const std::vector<Level>& levels) : counts(levels.size()) {
    for (const Level& level : levels) inputs.push_back(doom_build_input(level));
  }
  std::function<BuildInput(size_t)> read() {
    return [this](size_t i) {
      ++counts[i];
      return inputs[i];
    };
  }
  std::vector<BuildInput> inputs;
  std::vector<std::atomic<int>> counts;
};

// Everything a build gives, as bytes and text, for comparing two builds.
std::string build_text(const LevelBuild& build) {
  const auto bytes = [](const auto& records) {
    return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(records[0]));
  };
  const NodesLumps& l = build.nodes.lumps;
  return std::to_string(build.nodes.ok) + build.nodes.error.reason + "|" + bytes(l.nodes) + bytes(l.ssectors) +
         bytes(l.segs) + bytes(l.vertices) + bytes(build.blockmap) + "|" +
         std::to_string(static_cast<int>(build.problem));
}

TEST(BuildPool, HandsOutTheBuildOfEachLevelByItsIndex) {
  std::vector<Level> levels = levelgen_levels(71, 5, 150);
  levels[2].lines[0].v1 = static_cast<int32_t>(levels[2].vertices.size() + 1);  // refused by the builder
  Reads reads(levels);
  {
    BuildPool pool(levels.size(), reads.read(), 3, false);
    // Level 1 is never asked for (as a level the loop builds itself).
    for (size_t i : {0, 2, 3, 4}) {
      std::optional<LevelBuild> made = pool.take(i);
      ASSERT_TRUE(made.has_value()) << "level " << i;
      BuildConsole console(BuildConsole::Target::kCapture);
      const LevelBuild alone = level_build(doom_build_input(levels[i]), console);
      EXPECT_EQ(build_text(*made), build_text(alone)) << "level " << i;
      EXPECT_EQ(made->console_text, console.take_captured()) << "level " << i;
      EXPECT_EQ(made->nodes.ok, i != 2);
    }
    // Each build is handed out once, and there is no level 5.
    EXPECT_FALSE(pool.take(0).has_value());
    EXPECT_FALSE(pool.take(5).has_value());
  }
  // Every level was read once, on the thread that built it.
  for (size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(reads.counts[i].load(), 1) << i;
}

// Builds run only a thread count ahead of the loop; a level far beyond
// that window is still built when the loop asks for it.
TEST(BuildPool, ALevelBeyondTheWindowIsBuiltWhenAskedFor) {
  const std::vector<Level> levels = levelgen_levels(75, 6, 60);
  Reads reads(levels);
  BuildPool pool(levels.size(), reads.read(), 1, false);
  std::optional<LevelBuild> made = pool.take(5);
  ASSERT_TRUE(made.has_value());
  BuildConsole console(BuildConsole::Target::kCapture);
  EXPECT_EQ(build_text(*made), build_text(level_build(doom_build_input(levels[5]), console)));
  EXPECT_TRUE(pool.take(0).has_value()) << "behind the loop, built on the way";
}

// The same level twice gets a build for each.
TEST(BuildPool, TwoLevelsThatReadTheSameGetOneBuildEach) {
  const std::vector<Level> one = levelgen_levels(72, 1, 120);
  Reads reads({one[0], one[0]});
  BuildPool pool(2, reads.read(), 2, true);
  for (size_t k = 0; k < 2; ++k) EXPECT_TRUE(pool.take(k).has_value()) << k;
  EXPECT_FALSE(pool.take(1).has_value());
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
