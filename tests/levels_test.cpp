// Real and generated levels end to end: the program rebuilds them, every
// built level passes the validator with this builder's own rules checked
// too, and every lump that is not rebuilt comes out byte for byte as it
// went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "levelgen.h"
#include "wad/records.h"
#include "wad/levels.h"
#include "wad/workspace.h"
#include "support/program.h"
#include "support/soundness.h"
#include "support/temp_dir.h"
#include "validate.h"
#include "wadfile.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kScale = 4;  // sanitizers: a quarter of the generated levels
#else
constexpr int kScale = 1;
#endif

namespace fs = std::filesystem;

std::vector<uint8_t> load(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(wadfile_load(path, &bytes, &error)) << error;
  return bytes;
}

void save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string error;
  ASSERT_TRUE(wadfile_save(path, bytes, &error)) << error;
}

// The lumps a build replaces, by their position after the level's marker:
// VERTEXES, SEGS, SSECTORS, NODES and BLOCKMAP.
bool rebuilt(size_t position) {
  return position == kPosVertexes || position == kPosSegs || position == kPosSsectors || position == kPosNodes ||
         position == kPosBlockmap;
}

// Every entry keeps its name, and every lump the program does not rebuild
// keeps its bytes.
void expect_carried(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, const std::string& what) {
  WadFile in;
  WadFile out;
  std::string error;
  ASSERT_TRUE(wadfile_parse(before, &in, &error)) << what << ": " << error;
  ASSERT_TRUE(wadfile_parse(after, &out, &error)) << what << " (built): " << error;
  ASSERT_EQ(in.lumps.size(), out.lumps.size()) << what;
  EXPECT_EQ(0, std::memcmp(in.id, out.id, 4)) << what;
  std::vector<size_t> position(in.lumps.size(), 0);  // 0: not in a level, or its marker
  for (size_t marker : wadfile_levels(in)) {
    for (size_t k = 0; k <= 10 && marker + k < in.lumps.size(); ++k) position[marker + k] = k;
  }
  int differences = 0;
  for (size_t i = 0; i < in.lumps.size() && differences < 5; ++i) {
    const bool same_name = std::memcmp(in.lumps[i].raw_name, out.lumps[i].raw_name, 8) == 0;
    const bool same_data = in.lumps[i].data == out.lumps[i].data;
    if (!same_name || (!rebuilt(position[i]) && !same_data)) {
      ++differences;
      ADD_FAILURE() << what << ": entry " << i << " (" << in.lumps[i].name << ") came out as " << out.lumps[i].name
                    << " with " << out.lumps[i].data.size() << " bytes instead of " << in.lumps[i].data.size()
                    << (same_data ? "" : ", other bytes");
    }
  }
}


// Builds a copy of a WAD file in place or into a separate output, then
// checks what came out.
void build_and_check(const std::vector<uint8_t>& wad, bool in_place, const std::string& what, bool real) {
  TempDir dir;
  const std::string input = dir.file("in.wad").string();
  const std::string output = in_place ? input : dir.file("out.wad").string();
  save(input, wad);
  const ProgramRun run = in_place ? program_run({input}) : program_run({input, output});
  const std::string console = run.out + run.err;
  ASSERT_EQ(0, run.status) << what << ":\n" << console.substr(0, 2000);
  EXPECT_EQ(std::string::npos, console.find("failed")) << what;
  EXPECT_NE(std::string::npos, run.out.find("no more levels")) << what;
  if (!in_place) {
    EXPECT_TRUE(wad == load(input)) << what << ": the input was changed";
  }
  const std::vector<uint8_t> built = load(output);
  expect_carried(wad, built, what);
  WadFile parsed;
  std::string error;
  ASSERT_TRUE(wadfile_parse(wad, &parsed, &error));
  // A polyobject left cut is said once on standard error, and found by the checker.
  int64_t cuts = 0;
  for (size_t at = run.err.find("is not kept whole"); at != std::string::npos;
       at = run.err.find("is not kept whole", at + 1)) {
    ++cuts;
  }
  // A generated polyobject starts in the middle of an open room, where the
  // choice keeps it whole.
  if (!real) {
    EXPECT_EQ(cuts, 0) << what << ":\n" << run.err.substr(0, 2000);
  }
  expect_valid(built, wadfile_levels(parsed).size(), what, real, cuts);
}

const char* const kFreedoom1 = "/usr/share/games/doom/freedoom1.wad";
const char* const kFreedoom2 = "/usr/share/games/doom/freedoom2.wad";
const char* const kFreedm = "/usr/share/games/doom/freedm.wad";

std::vector<uint8_t> real_wad(const char* path, bool rename) {
  std::vector<uint8_t> bytes = load(path);
  if (rename) {
    std::string error;
    EXPECT_GT(maprename_apply(&bytes, &error), 0) << path << ": " << error;
  }
  return bytes;
}

TEST(RealLevels, Freedoom1InPlace) {
  if (!fs::exists(kFreedoom1)) GTEST_SKIP() << kFreedoom1 << " is not installed";
  Tally tally("freedoom1.wad");
  build_and_check(real_wad(kFreedoom1, false), true, "freedoom1.wad in place", true);
}

TEST(RealLevels, Freedoom1ToSeparateOutput) {
  if (!fs::exists(kFreedoom1)) GTEST_SKIP() << kFreedoom1 << " is not installed";
  build_and_check(real_wad(kFreedoom1, false), false, "freedoom1.wad to a separate output", true);
}

TEST(RealLevels, Freedoom2RenamedToSeparateOutput) {
  if (!fs::exists(kFreedoom2)) GTEST_SKIP() << kFreedoom2 << " is not installed";
  Tally tally("freedoom2.wad");
  build_and_check(real_wad(kFreedoom2, true), false, "freedoom2.wad renamed, to a separate output", true);
}

TEST(RealLevels, FreedmRenamedInPlace) {
  if (!fs::exists(kFreedm)) GTEST_SKIP() << kFreedm << " is not installed";
  Tally tally("freedm.wad");
  build_and_check(real_wad(kFreedm, true), true, "freedm.wad renamed, in place", true);
}

// Generated WAD files of one size class: `files` files of one to several
// levels each (in the Doom format, or in the Hexen format with polyobjects),
// half rebuilt in place and half into a separate output.
void build_generated(uint64_t seed, int files, int lines, int most_levels,
                     LevelFormat format = LevelFormat::kDoom) {
  Tally tally("generated, about " + std::to_string(lines) + " lines");
  LevelRandom rng(seed);
  for (int f = 0; f < files; ++f) {
    const uint64_t file_seed = rng.next();
    const int levels = 1 + static_cast<int>(rng.below(static_cast<uint64_t>(f % 3 == 0 ? most_levels : 2)));
    const int size = std::max(1, lines / 2 + static_cast<int>(rng.below(static_cast<uint64_t>(lines))));
    const std::vector<Level> made = levelgen_levels(file_seed, levels, size, format);
    WadFile wad = levelgen_wad(made, file_seed);
    const bool empty_at_zero = rng.chance(1, 4);
    const std::string what = "wadgen --seed " + std::to_string(file_seed) + " --levels " + std::to_string(levels) +
                             " --lines " + std::to_string(size) + (empty_at_zero ? " --zero-offsets" : "") +
                             (format == LevelFormat::kHexen ? " --hexen" : "");
    build_and_check(wadfile_bytes(wad, empty_at_zero), f % 2 == 0, what, false);
    if (::testing::Test::HasFailure()) return;  // the first failing file tells enough
  }
}

// About 230 generated levels in the default build, from a handful of
// linedefs to several thousand.
TEST(GeneratedLevels, Handful) { build_generated(101, 36 / kScale, 5, 9); }
TEST(GeneratedLevels, Small) { build_generated(202, 30 / kScale, 40, 9); }
TEST(GeneratedLevels, Medium) { build_generated(303, 14 / kScale, 250, 6); }
TEST(GeneratedLevels, Large) { build_generated(404, 4 / kScale + 1, 1200, 3); }
TEST(GeneratedLevels, Huge) { build_generated(505, 1, 4000, 1); }
TEST(GeneratedLevels, HexenWithPolyobjects) {
  build_generated(711, 6 / kScale + 1, 60, 4, LevelFormat::kHexen);
  build_generated(712, 4 / kScale + 1, 600, 3, LevelFormat::kHexen);
}

// Generated files whose wrong-sector points are listed with their cause in
// the soundness policy, and one whose points an earlier build had: each is
// built to the listed points and no other fault. The largest is past the
// vanilla limits and written in extended nodes.
TEST(GeneratedLevels, KnownPointsAndNoOther) {
  struct File {
    uint64_t seed;
    int levels;
    int lines;
    bool zero_offsets;
    LevelFormat format;
    const char* before;  // what an earlier build showed, when the points are gone
  };
  const File files[] = {
      {164732380255882900u, 1, 760, false, LevelFormat::kHexen, ""},
      {6790845712492780875u, 2, 864, true, LevelFormat::kHexen, ""},
      {1, 1, 40000, false, LevelFormat::kDoom, ""},
      {412090367737638931u, 2, 56, false, LevelFormat::kHexen,
       "many points in the wrong sector by a zero-length line near (23745, 2631)"},
  };
  for (const File& f : files) {
    const std::vector<Level> made = levelgen_levels(f.seed, f.levels, f.lines, f.format);
    const std::string what = "wadgen --seed " + std::to_string(f.seed) + " --levels " + std::to_string(f.levels) +
                             " --lines " + std::to_string(f.lines) + (f.zero_offsets ? " --zero-offsets" : "") +
                             (f.format == LevelFormat::kHexen ? " --hexen" : "") +
                             (*f.before ? std::string(" (before: ") + f.before + ")" : "");
    build_and_check(wadfile_bytes(levelgen_wad(made, f.seed), f.zero_offsets), false, what, false);
  }
}

// A patch file rebuilt in place: THINGS, LINEDEFS, SIDEDEFS and SECTORS are
// written as they were read, and the VERTEXES, SEGS, SSECTORS and NODES the
// program wrote form a valid level.
TEST(GeneratedLevels, PatchFiles) {
  LevelRandom rng(606);
  Tally tally("generated patch files");
  TempDir dir;
  const int files = 30 / kScale;
  for (int f = 0; f < files && !HasFailure(); ++f) {
    const uint64_t seed = rng.next();
    const int sizes[] = {4, 12, 60, 300, 900};
    const int lines = sizes[f % 5];
    const std::vector<Level> made = levelgen_levels(seed, 1, lines);
    const std::string what =
        "wadgen --seed " + std::to_string(seed) + " --levels 1 --lines " + std::to_string(lines) + " --patch";
    const std::string text = levelgen_patch(made[0]);
    const std::string path = dir.file("level.txt").string();
    save(path, std::vector<uint8_t>(text.begin(), text.end()));
    const ProgramRun run = program_run({path});
    ASSERT_EQ(0, run.status) << what << ":\n" << (run.out + run.err).substr(0, 2000);
    EXPECT_NE(std::string::npos, run.out.find("no more levels")) << what;
    const std::vector<uint8_t> bytes = load(path);
    const std::string built(bytes.begin(), bytes.end());
    const std::map<int, std::string> before = validate_patch_sections(text);
    const std::map<int, std::string> after = validate_patch_sections(built);
    for (int type : {1, 2, 3, 8}) {  // THINGS, LINEDEFS, SIDEDEFS, SECTORS
      ASSERT_TRUE(before.count(type) && after.count(type)) << what << ": section " << type;
      EXPECT_EQ(before.at(type), after.at(type)) << what << ": section " << type;
    }
    LevelLumps level;
    std::string error;
    ASSERT_TRUE(validate_patch_level(built, &level, &error)) << what << ": " << error;
    EXPECT_EQ(levelgen_name(made[0]), level.name) << what;
    EXPECT_EQ(made[0].lines.size(), level.linedefs.size()) << what;
    ValidateReport report;
    report.levels.push_back(validate_level(level, builder_rules()));
    expect_sound(report, what, false);
  }
}

// Levels whose earlier builds showed a fault, now built without one: every
// fault kind of the validator, with the builder's rules, counts.
TEST(FixtureLevels, BuiltWithoutAFault) {
  struct Case {
    const char* file;
    const char* before;  // what the build showed before
    size_t nodes;        // NODES records of the build
  };
  const Case cases[] = {
      {"split_rounding_1.wad",
       "6 points in the wrong sector past map vertices within a unit of a partition line, and a split vertex "
       "rounded 1.01 units beyond one",
       521},
      {"zero_twosided_outside.wad",
       "the zero-length two-sided line outside the room, alone in a run, divided by its own zero-length seg", 1},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> wad = load(std::string(TOLVABSP_SOURCE_DIR) + "/tests/data/" + c.file);
    TempDir dir;
    const std::string input = dir.file("in.wad").string();
    const std::string output = dir.file("out.wad").string();
    save(input, wad);
    const ProgramRun run = program_run({input, output});
    const std::string what = std::string(c.file) + " (before: " + c.before + ")";
    ASSERT_EQ(0, run.status) << what << ":\n" << run.err;
    const ValidateReport report = validate_wad(load(output), builder_rules());
    ASSERT_EQ(1u, report.levels.size()) << what;
    EXPECT_EQ(0, report.fault_count()) << what << ":\n" << report.text().substr(0, 3000);
    WadFile built;
    std::string error;
    ASSERT_TRUE(wadfile_parse(load(output), &built, &error)) << error;
    EXPECT_EQ(c.nodes * sizeof(Node), built.lumps[wadfile_levels(built)[0] + kPosNodes].data.size()) << what;
  }
}

// Self-intersecting levels the fuzzer found: three cuts of one seg round
// onto the same point, leaving two pieces of zero length on a linedef side
// (the side test's band is floor(length) / length units wide, so a short
// partition can cut a seg whose end lies just outside it at a point that
// rounds onto that end). The pieces still tile the side, and the level is
// sound in both modes.
TEST(FuzzerLevels, ZeroLengthPiecesStillTileTheirSide) {
  for (const char* name : {"zero_length_segs_18lines.wad", "zero_length_segs_35lines.wad"}) {
    const std::vector<uint8_t> wad = load(std::string(TOLVABSP_SOURCE_DIR) + "/tests/data/" + name);
    for (const bool in_place : {false, true}) {
      TempDir dir;
      const std::string input = dir.file("in.wad").string();
      const std::string output = in_place ? input : dir.file("out.wad").string();
      save(input, wad);
      const ProgramRun run = in_place ? program_run({input}) : program_run({input, output});
      const std::string what = std::string(name) + (in_place ? " in place" : " to a separate output");
      ASSERT_EQ(0, run.status) << what << ":\n" << run.err;
      expect_valid(load(output), 1, what, false);
    }
  }
}

}  // namespace
