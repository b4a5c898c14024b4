// Real and generated levels end to end: the program rebuilds them, every
// built level passes the structural validator, and every lump that is not
// rebuilt comes out byte for byte as it went in. Also the validator itself
// (a hand-made level and faults planted in it), the generator and the
// MAPxx renamer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "levelgen.h"
#include "levelio/records.h"
#include "levelio/workspace.h"
#include "nodes/internal.h"
#include "support/program.h"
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

bool rebuilt(int position) {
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
  std::vector<int> position(in.lumps.size(), -1);
  for (size_t marker : wadfile_levels(in)) {
    for (size_t k = 0; k <= kPosBlockmap && marker + k < in.lumps.size(); ++k)
      position[marker + k] = static_cast<int>(k);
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

// The notes of the levels one test validates, summed by kind and printed
// when the test ends: what the building rules leave behind on real and
// generated levels (notes are no faults).
class NoteTally {
 public:
  explicit NoteTally(std::string what) : what_(std::move(what)) { current_ = this; }
  ~NoteTally() {
    current_ = nullptr;
    std::string line = "[ notes    ] " + what_ + ": " + std::to_string(levels_) + " levels";
    for (const auto& [kind, count] : notes_) line += "; " + kind + ": " + std::to_string(count);
    std::printf("%s\n", line.c_str());
  }
  NoteTally(const NoteTally&) = delete;
  NoteTally& operator=(const NoteTally&) = delete;
  static void add(const LevelReport& level) {
    if (!current_) return;
    ++current_->levels_;
    for (const auto& [kind, note] : level.notes) current_->notes_[kind] += note.count;
  }

 private:
  static inline NoteTally* current_ = nullptr;
  std::string what_;
  int64_t levels_ = 0;
  std::map<std::string, int64_t> notes_;
};

void expect_valid(const std::vector<uint8_t>& built, size_t levels, const std::string& what) {
  const ValidateReport report = validate_wad(built);
  for (const LevelReport& level : report.levels) NoteTally::add(level);
  EXPECT_EQ(levels, report.levels.size()) << what;
  EXPECT_EQ(0, report.fault_count()) << what << ":\n" << report.text();
}

// Builds a copy of a WAD file in place or into a separate output, then
// checks what came out.
void build_and_check(const std::vector<uint8_t>& wad, bool in_place, const std::string& what) {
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
  expect_valid(built, wadfile_levels(parsed).size(), what);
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
  NoteTally tally("freedoom1.wad");
  build_and_check(real_wad(kFreedoom1, false), true, "freedoom1.wad in place");
}

TEST(RealLevels, Freedoom1ToSeparateOutput) {
  if (!fs::exists(kFreedoom1)) GTEST_SKIP() << kFreedoom1 << " is not installed";
  build_and_check(real_wad(kFreedoom1, false), false, "freedoom1.wad to a separate output");
}

TEST(RealLevels, Freedoom2RenamedToSeparateOutput) {
  if (!fs::exists(kFreedoom2)) GTEST_SKIP() << kFreedoom2 << " is not installed";
  NoteTally tally("freedoom2.wad");
  build_and_check(real_wad(kFreedoom2, true), false, "freedoom2.wad renamed, to a separate output");
}

TEST(RealLevels, FreedmRenamedInPlace) {
  if (!fs::exists(kFreedm)) GTEST_SKIP() << kFreedm << " is not installed";
  NoteTally tally("freedm.wad");
  build_and_check(real_wad(kFreedm, true), true, "freedm.wad renamed, in place");
}

// Generated WAD files of one size class: `files` files of one to several
// levels each, half rebuilt in place and half into a separate output.
void build_generated(uint64_t seed, int files, int lines, int most_levels) {
  NoteTally tally("generated, about " + std::to_string(lines) + " lines");
  LevelRandom rng(seed);
  for (int f = 0; f < files; ++f) {
    const uint64_t file_seed = rng.next();
    const int levels = 1 + static_cast<int>(rng.below(static_cast<uint64_t>(f % 3 == 0 ? most_levels : 2)));
    const int size = std::max(1, lines / 2 + static_cast<int>(rng.below(static_cast<uint64_t>(lines))));
    const std::vector<GenLevel> made = levelgen_levels(file_seed, levels, size);
    WadFile wad = levelgen_wad(made, file_seed);
    const bool empty_at_zero = rng.chance(1, 4);
    const std::string what = "wadgen --seed " + std::to_string(file_seed) + " --levels " + std::to_string(levels) +
                             " --lines " + std::to_string(size) + (empty_at_zero ? " --zero-offsets" : "");
    build_and_check(wadfile_bytes(wad, empty_at_zero), f % 2 == 0, what);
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

// A patch file rebuilt in place: THINGS, LINEDEFS, SIDEDEFS and SECTORS are
// written as they were read, and the VERTEXES, SEGS, SSECTORS and NODES the
// program wrote form a valid level.
TEST(GeneratedLevels, PatchFiles) {
  LevelRandom rng(606);
  NoteTally tally("generated patch files");
  TempDir dir;
  const int files = 30 / kScale;
  for (int f = 0; f < files && !HasFailure(); ++f) {
    const uint64_t seed = rng.next();
    const int sizes[] = {4, 12, 60, 300, 900};
    const int lines = sizes[f % 5];
    const std::vector<GenLevel> made = levelgen_levels(seed, 1, lines);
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
    for (int type : {kPosThings, kPosLinedefs, kPosSidedefs, kPosSectors}) {
      ASSERT_TRUE(before.count(type) && after.count(type)) << what << ": section " << type;
      EXPECT_EQ(before.at(type), after.at(type)) << what << ": section " << type;
    }
    LevelLumps level;
    std::string error;
    ASSERT_TRUE(validate_patch_level(built, &level, &error)) << what << ": " << error;
    EXPECT_EQ(levelgen_name(made[0]), level.name) << what;
    EXPECT_EQ(made[0].linedefs.size(), level.linedefs.size()) << what;
    const LevelReport report = validate_level(level);
    NoteTally::add(report);
    EXPECT_EQ(0, report.fault_count()) << what << ":\n" << report.text();
  }
}

// --- The validator on a level made by hand. ---

// A BLOCKMAP lump from its header and the lines of each block.
std::vector<uint16_t> blockmap_words(int16_t x0, int16_t y0, uint16_t columns, uint16_t rows,
                                     const std::vector<std::vector<uint16_t>>& lists) {
  std::vector<uint16_t> words(4 + lists.size(), 0);
  words[0] = static_cast<uint16_t>(x0);
  words[1] = static_cast<uint16_t>(y0);
  words[2] = columns;
  words[3] = rows;
  for (size_t b = 0; b < lists.size(); ++b) {
    words[4 + b] = static_cast<uint16_t>(words.size());
    words.push_back(0);
    words.insert(words.end(), lists[b].begin(), lists[b].end());
    words.push_back(0xFFFF);
  }
  return words;
}

// Lines given by their end points, each over its own two vertices.
LevelLumps lines_only(const std::vector<std::pair<Vertex, Vertex>>& lines) {
  LevelLumps level;
  level.name = "E1M1";
  for (const auto& [a, b] : lines) {
    const int16_t v = static_cast<int16_t>(level.vertices.size());
    level.vertices.push_back(a);
    level.vertices.push_back(b);
    level.linedefs.push_back(LineDef{v, static_cast<int16_t>(v + 1), 1, 0, 0, 0, -1});
  }
  return level;
}

// The square room (0, 0)-(256, 256) with four walls facing in, its left
// wall cut at (0, 128): one node whose left child is an empty subsector, a
// convex subsector of five segs, and its BLOCKMAP.
LevelLumps square_room() {
  LevelLumps level;
  level.name = "E1M1";
  level.vertices = {{0, 0}, {0, 256}, {256, 256}, {256, 0}, {0, 128}};
  level.linedefs = {{0, 1, 1, 0, 0, 0, -1}, {1, 2, 1, 0, 0, 1, -1}, {2, 3, 1, 0, 0, 2, -1}, {3, 0, 1, 0, 0, 3, -1}};
  level.segs = {{0, 4, 0x4000, 0, 0, 0},
                {4, 1, 0x4000, 0, 0, 128},
                {1, 2, 0x0000, 1, 0, 0},
                {2, 3, 0xC000, 2, 0, 0},
                {3, 0, 0x8000, 3, 0, 0}};
  level.ssectors = {{0, 0}, {5, 0}};
  Node node{};
  node.x = 0;
  node.y = 0;
  node.dx = 0;
  node.dy = 128;
  const int16_t room[4] = {256, 0, 0, 256};
  const int16_t none[4] = {-32768, 32767, 32767, -32768};
  std::memcpy(node.right_box, room, sizeof room);
  std::memcpy(node.left_box, none, sizeof none);
  node.right_child = 0x8001;
  node.left_child = 0x8000;
  level.nodes = {node};
  // Origin (-8, -8), 3 by 3 blocks, bottom row first.
  level.blockmap = blockmap_words(-8, -8, 3, 3, {{0, 3}, {3}, {2, 3}, {0}, {}, {2}, {0, 1}, {1}, {1, 2}});
  return level;
}

// Faults of the BLOCKMAP kinds only (a level of bare lines has no tree).
int64_t blockmap_faults(const LevelReport& report) {
  int64_t n = 0;
  for (const auto& [kind, fault] : report.faults) {
    if (kind.rfind("BLOCKMAP", 0) == 0) n += fault.count;
  }
  return n;
}

TEST(Validator, AcceptsTheHandMadeRoom) {
  const LevelReport report = validate_level(square_room());
  EXPECT_EQ(0, report.fault_count()) << report.text();
}

// Each planted fault is reported under its kind.
TEST(Validator, ReportsPlantedFaults) {
  struct Case {
    const char* what;
    void (*plant)(LevelLumps&);
    const char* kind;
  };
  const Case cases[] = {
      {"right child names a missing subsector", [](LevelLumps& l) { l.nodes[0].right_child = 0x8002; },
       "node child index"},
      {"child names the node itself", [](LevelLumps& l) { l.nodes[0].left_child = 0; }, "child not below its parent"},
      {"both children the same subsector", [](LevelLumps& l) { l.nodes[0].left_child = 0x8001; },
       "subsector not reached exactly once"},
      {"subsector runs past SEGS", [](LevelLumps& l) { l.ssectors[1].seg_count = 6; }, "subsector seg range"},
      {"subsector leaves a seg out", [](LevelLumps& l) { l.ssectors[1].seg_count = 4; },
       "seg not in exactly one subsector"},
      {"seg names a missing vertex", [](LevelLumps& l) { l.segs[2].v2 = 5; }, "seg vertex index"},
      {"seg names a missing linedef", [](LevelLumps& l) { l.segs[2].linedef = 4; }, "seg linedef index"},
      {"seg on the back of a one-sided line", [](LevelLumps& l) { l.segs[2].side = 1; }, "seg side"},
      {"seg angle off by one", [](LevelLumps& l) { l.segs[3].angle = 0xC001; }, "seg angle"},
      {"split piece with the wrong offset", [](LevelLumps& l) { l.segs[1].offset = 100; }, "seg offset"},
      {"split vertex moved off the wall",
       [](LevelLumps& l) {
         l.vertices[4] = {3, 128};
       },
       "seg off its linedef"},
      {"pieces overlap",
       [](LevelLumps& l) {
         l.vertices.push_back({0, 100});
         l.segs[1].v1 = 5;
         l.segs[1].offset = 100;
       },
       "linedef side not tiled"},
      {"a wall turned round", [](LevelLumps& l) { std::swap(l.segs[3].v1, l.segs[3].v2); }, "subsector not convex"},
      {"the far wall in the empty left child",
       [](LevelLumps& l) {
         std::rotate(l.segs.begin(), l.segs.begin() + 3, l.segs.begin() + 4);
         l.ssectors = {{1, 0}, {4, 1}};
       },
       "seg on the wrong side of a partition"},
      {"partition without a direction", [](LevelLumps& l) { l.nodes[0].dy = 0; }, "zero-length partition"},
      {"written line that no seg runs along", [](LevelLumps& l) { l.nodes[0].dy = 100; },
       "node without its partition seg"},
      {"right box too small", [](LevelLumps& l) { l.nodes[0].right_box[kBoxRight] = 255; },
       "node box misses its subtree"},
      {"no BLOCKMAP", [](LevelLumps& l) { l.blockmap.clear(); }, "empty BLOCKMAP"},
      {"grid one block too narrow", [](LevelLumps& l) { l.blockmap[0] = 120; }, "BLOCKMAP grid misses a vertex"},
      {"offset beyond the lump", [](LevelLumps& l) { l.blockmap[4] = 43; }, "BLOCKMAP offset"},
      {"list without its leading 0", [](LevelLumps& l) { l.blockmap[4] = 15; }, "BLOCKMAP list"},
      {"lines out of order", [](LevelLumps& l) { std::swap(l.blockmap[21], l.blockmap[22]); }, "BLOCKMAP list"},
      {"line past the last linedef", [](LevelLumps& l) { l.blockmap[15] = 4; }, "BLOCKMAP list"},
      {"list without its end", [](LevelLumps& l) { l.blockmap.back() = 2; }, "BLOCKMAP list"},
      {"line 3 left out of block (1, 0)",
       [](LevelLumps& l) {
         l.blockmap = blockmap_words(-8, -8, 3, 3, {{0, 3}, {}, {2, 3}, {0}, {}, {2}, {0, 1}, {1}, {1, 2}});
       },
       "BLOCKMAP line missing from a block"},
  };
  for (const Case& c : cases) {
    LevelLumps level = square_room();
    c.plant(level);
    const LevelReport report = validate_level(level);
    ASSERT_TRUE(report.faults.count(c.kind)) << c.what << ":\n" << report.text();
    EXPECT_GE(report.faults.at(c.kind).count, 1) << c.what;
    EXPECT_FALSE(report.faults.at(c.kind).examples.empty()) << c.what;
  }
}

TEST(Validator, EmptyBlockmapCanBeAccepted) {
  LevelLumps level = square_room();
  level.blockmap.clear();
  ValidateOptions options;
  options.accept_empty_blockmap = true;
  EXPECT_EQ(0, validate_level(level, options).fault_count());
}

// A line lying along a block edge may be listed on either side of it; one
// that crosses a corner need not be in the blocks it only touches there.
TEST(Validator, BlockmapLeniencyAtEdgesAndCorners) {
  const char* const missing = "BLOCKMAP line missing from a block";
  // Along the edge between rows 0 and 1, over columns 0 and 1.
  LevelLumps edge = lines_only({{{10, 128}, {200, 128}}});
  struct Case {
    std::vector<std::vector<uint16_t>> lists;
    bool fault;
  };
  const Case cases[] = {
      {{{}, {}, {0}, {0}}, false},  // the row above
      {{{0}, {0}, {}, {}}, false},  // the row below
      {{{0}, {}, {}, {0}}, false},  // one of each
      {{{0}, {}, {0}, {}}, true},   // column 1 in neither
  };
  for (const Case& c : cases) {
    edge.blockmap = blockmap_words(0, 0, 2, 2, c.lists);
    EXPECT_EQ(c.fault, validate_level(edge).faults.count(missing) == 1) << validate_level(edge).text();
  }
  // Through the corner (128, 128) from block (0, 0) into block (1, 1),
  // ending on the corner of block (2, 2): only those two blocks are needed.
  LevelLumps diagonal = lines_only({{{0, 0}, {256, 256}}});
  diagonal.blockmap = blockmap_words(0, 0, 3, 3, {{0}, {}, {}, {}, {0}, {}, {}, {}, {}});
  EXPECT_EQ(0u, validate_level(diagonal).faults.count(missing)) << validate_level(diagonal).text();
  diagonal.blockmap = blockmap_words(0, 0, 3, 3, {{0}, {}, {}, {}, {}, {}, {}, {}, {}});
  EXPECT_EQ(1u, validate_level(diagonal).faults.count(missing));
  // A steep line that crosses from column 1 into column 0 at y 155 passes
  // through block (0, 1) as well as (1, 1). The walk's truncated row step
  // (128000 / -72500 = -1 for a true -1.76) keeps it in column 1 up to row
  // 2, so the walk's own blocks (1, 0), (1, 1), (1, 2), (0, 2) leave (0, 1)
  // out: a note, not a fault. (1, 2), which the line misses by 1.4 units,
  // is within the walk's margin.
  LevelLumps steep = lines_only({{{130, 10}, {126, 300}}});
  steep.blockmap = blockmap_words(0, 0, 2, 3, {{}, {0}, {}, {0}, {0}, {0}});
  const LevelReport walked = validate_level(steep);
  EXPECT_EQ(0, blockmap_faults(walked)) << walked.text();
  ASSERT_EQ(1u, walked.notes.count("block missed by the walk's rounding")) << walked.text();
  EXPECT_EQ(1, walked.notes.at("block missed by the walk's rounding").count);
  // Listing (0, 1) as well is just as good.
  steep.blockmap = blockmap_words(0, 0, 2, 3, {{}, {0}, {0}, {0}, {0}, {}});
  EXPECT_EQ(0, blockmap_faults(validate_level(steep))) << validate_level(steep).text();
  // It reaches only about 0.36 units into block (1, 1), from (128.4, 128)
  // to (128, 155), but the walk enters that block: leaving it out is a fault.
  steep.blockmap = blockmap_words(0, 0, 2, 3, {{}, {0}, {0}, {}, {0}, {}});
  EXPECT_EQ(1u, validate_level(steep).faults.count(missing));
}

// --- What the building rules leave behind: notes, not faults. ---

// A seg of a hand-made level: its one-sided linedef, its two vertices and
// its offset along the linedef.
struct HandSeg {
  int16_t linedef, v1, v2, offset;
};
// A node by its written line and children (0x8000 | k for subsector k).
struct HandNode {
  int16_t x, y, dx, dy;
  uint16_t right, left;
};

// A level of one-sided linedefs (index pairs into `vertices`) whose
// subsectors hold the given segs; seg angles and node boxes are filled in.
// It has no BLOCKMAP.
LevelLumps hand_level(const std::vector<Vertex>& vertices, const std::vector<std::pair<int16_t, int16_t>>& lines,
                      const std::vector<std::vector<HandSeg>>& subsectors, const std::vector<HandNode>& nodes) {
  LevelLumps level;
  level.name = "E1M1";
  level.has_blockmap = false;
  level.vertices = vertices;
  for (size_t i = 0; i < lines.size(); ++i) {
    level.linedefs.push_back(LineDef{lines[i].first, lines[i].second, 1, 0, 0, static_cast<uint16_t>(i), -1});
  }
  std::vector<std::vector<Vertex>> ends;
  for (const std::vector<HandSeg>& segs : subsectors) {
    level.ssectors.push_back(SSector{static_cast<int16_t>(segs.size()), static_cast<uint16_t>(level.segs.size())});
    ends.emplace_back();
    for (const HandSeg& h : segs) {
      const LineDef& l = level.linedefs[static_cast<size_t>(h.linedef)];
      const uint16_t angle = nodes_seg_angle(vertices[static_cast<size_t>(l.v1)], vertices[static_cast<size_t>(l.v2)]);
      level.segs.push_back(Seg{h.v1, h.v2, angle, h.linedef, 0, h.offset});
      ends.back().push_back(vertices[static_cast<size_t>(h.v1)]);
      ends.back().push_back(vertices[static_cast<size_t>(h.v2)]);
    }
  }
  // Children come before their parents: one pass gathers each subtree's ends.
  std::vector<std::vector<Vertex>> below(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const HandNode& h = nodes[i];
    Node node{};
    node.x = h.x;
    node.y = h.y;
    node.dx = h.dx;
    node.dy = h.dy;
    node.right_child = h.right;
    node.left_child = h.left;
    for (int side = 0; side < 2; ++side) {
      const uint16_t child = side == 0 ? h.right : h.left;
      const std::vector<Vertex>& inside = child & kSubsectorFlag ? ends[child & 0x7FFFu] : below[child];
      int16_t box[4] = {-32768, 32767, 32767, -32768};
      for (const Vertex& v : inside) {
        box[kBoxTop] = std::max(box[kBoxTop], v.y);
        box[kBoxBottom] = std::min(box[kBoxBottom], v.y);
        box[kBoxLeft] = std::min(box[kBoxLeft], v.x);
        box[kBoxRight] = std::max(box[kBoxRight], v.x);
      }
      std::memcpy(side == 0 ? node.right_box : node.left_box, box, sizeof box);
      below[i].insert(below[i].end(), inside.begin(), inside.end());
    }
    level.nodes.push_back(node);
  }
  return level;
}

// Linedef 0 runs from (0, 0) to (30, 10). The root divided with its whole
// seg; a vertical partition at x = 1 deeper in the root's right subtree cut
// it at the rounded point (1, 0), so the root is written from the piece
// (1, 0) to (30, 10), whose line leans about 7 units from the linedef's at
// the far seg of the root's left subtree (linedef 2, 9.5 units left of the
// linedef). `far_y` moves that seg's start.
LevelLumps leaning_written_line(int16_t far_y) {
  return hand_level({{0, 0}, {30, 10}, {1, 0}, {1, -100}, {1, -10}, {-600, far_y}, {-500, -150}},
                    {{0, 1}, {3, 4}, {5, 6}}, {{{2, 5, 6, 0}}, {{0, 0, 2, 0}}, {{1, 3, 4, 0}, {0, 2, 1, 1}}},
                    {{1, -100, 0, 90, 0x8002, 0x8001}, {1, 0, 29, 10, 0, 0x8000}});
}

// Linedef 0 runs from (0, 0) to (30, 10). The root's partition x = 29 cut
// it at the rounded point (29, 10); its left piece (0, 0) to (29, 10) then
// divided the root's left child, and linedef 2's start (-600, far_y) lies
// on the left of that piece's line but, for far_y = -204, 3.8 units on the
// right of the linedef's own line.
LevelLumps leaning_piece(int16_t far_y) {
  return hand_level({{0, 0}, {30, 10}, {29, 10}, {29, -100}, {29, -10}, {-600, far_y}, {-500, -165}},
                    {{0, 1}, {3, 4}, {5, 6}}, {{{2, 5, 6, 0}}, {{0, 0, 2, 0}}, {{1, 3, 4, 0}, {0, 2, 1, 30}}},
                    {{0, 0, 29, 10, 0x8001, 0x8000}, {29, -100, 0, 90, 0x8002, 0}});
}

// A zero-length linedef at (0, 0) divides: linedef 1, (10, 0) to (50, 0),
// has its angle (0) and goes right; linedef 2, from (a, 20) to (b, 20),
// goes left, which its angle must tell apart from the partition's.
LevelLumps zero_length_partition(int16_t a, int16_t b) {
  return hand_level({{0, 0}, {0, 0}, {10, 0}, {50, 0}, {a, 20}, {b, 20}}, {{0, 1}, {2, 3}, {4, 5}},
                    {{{2, 4, 5, 0}}, {{0, 0, 1, 0}, {1, 2, 3, 0}}}, {{0, 0, 0, 0, 0x8001, 0x8000}});
}

// One leaf of two segs under a root whose left child is empty: (0, 2) to
// (1, 1), and a seg from vertex 2 to vertex 3.
LevelLumps two_seg_leaf(Vertex v2, Vertex v3) {
  return hand_level({{0, 2}, {1, 1}, v2, v3}, {{0, 1}, {2, 3}}, {{}, {{0, 0, 1, 0}, {1, 2, 3, 0}}},
                    {{0, 2, 1, -1, 0x8001, 0x8000}});
}

TEST(Validator, ConsequencesOfTheRulesAreNotesAndStricterCasesFaults) {
  struct Case {
    const char* what;
    LevelLumps level;
    const char* note;   // the note expected, with no fault at all; or null
    const char* fault;  // the fault expected instead; or null
  };
  const Case cases[] = {
      {"written line leans from its linedef", leaning_written_line(-190),
       "written partition line leans from its linedef", nullptr},
      {"a seg far on the wrong side of the linedef", leaning_written_line(-300), nullptr,
       "seg on the wrong side of a partition"},
      {"divided by a piece with a rounded end", leaning_piece(-204), "partition piece leans from its linedef", nullptr},
      {"a seg beyond the piece's line too", leaning_piece(-215), nullptr, "seg on the wrong side of a partition"},
      {"zero-length partition", zero_length_partition(50, 10), "zero-length partition", nullptr},
      {"a seg of the partition's angle on its left", zero_length_partition(10, 50), nullptr, "zero-length partition"},
      // (2, 1) to (1, 0) crosses the line x + y = 2 of the first seg, one
      // unit (its rounded length) from it at each end; the cut, at (1.5,
      // 0.5), rounds onto (2, 1).
      {"degenerate crossing in a leaf", two_seg_leaf({2, 1}, {1, 0}), "degenerate crossing in a leaf", nullptr},
      // (2, 1) to (1, -1) meets the line at (5/3, 1/3), rounded (2, 0).
      {"a true crossing in a leaf", two_seg_leaf({2, 1}, {1, -1}), nullptr, "subsector not convex"},
      {"a seg wholly on the left in a leaf", two_seg_leaf({1, 2}, {2, 1}), nullptr, "subsector not convex"},
  };
  for (const Case& c : cases) {
    const LevelReport report = validate_level(c.level);
    if (c.note) {
      EXPECT_EQ(0, report.fault_count()) << c.what << ":\n" << report.text();
      ASSERT_TRUE(report.notes.count(c.note)) << c.what << ":\n" << report.text();
      EXPECT_FALSE(report.notes.at(c.note).examples.empty()) << c.what;
    } else {
      EXPECT_TRUE(report.faults.count(c.fault)) << c.what << ":\n" << report.text();
    }
  }
}

// The line (0, 0) to (300, 300) of the blockmap builder's own example: the
// walk enters (0, 0), (1, 0), (1, 1), (2, 1), (2, 2).
TEST(Validator, BlockmapWalkAndItsMargin) {
  LevelLumps level = lines_only({{{0, 0}, {300, 300}}});
  auto lists = [](std::vector<int> blocks) {
    std::vector<std::vector<uint16_t>> l(9);
    for (int b : blocks) l[static_cast<size_t>(b)] = {0};
    return l;
  };
  level.blockmap = blockmap_words(-8, -8, 3, 3, lists({0, 1, 4, 5, 8}));
  LevelReport report = validate_level(level);
  EXPECT_EQ(0, blockmap_faults(report)) << report.text();
  EXPECT_TRUE(report.notes.empty()) << report.text();
  // Block (1, 1), which the line crosses through its middle, left out.
  level.blockmap = blockmap_words(-8, -8, 3, 3, lists({0, 1, 5, 8}));
  report = validate_level(level);
  EXPECT_EQ(1u, report.faults.count("BLOCKMAP line missing from a block")) << report.text();
  // Listed in (0, 2), 136 units along x from where the line crosses row 2.
  level.blockmap = blockmap_words(-8, -8, 3, 3, lists({0, 1, 4, 5, 6, 8}));
  report = validate_level(level);
  EXPECT_EQ(1u, report.faults.count("BLOCKMAP line in a block it does not come near")) << report.text();
  EXPECT_EQ(1, blockmap_faults(report)) << report.text();
}

TEST(Validator, ReadsAWadAndAPatchLevel) {
  // The hand-made room as a one-level PWAD and as a patch file.
  const LevelLumps room = square_room();
  WadFile wad;
  wad.lumps.push_back(wadfile_lump("E1M1", {}));
  wad.lumps.push_back(wadfile_lump("THINGS", {}));
  wad.lumps.push_back(wadfile_lump("LINEDEFS", lump_bytes(room.linedefs.data(), room.linedefs.size())));
  wad.lumps.push_back(wadfile_lump("SIDEDEFS", {}));
  wad.lumps.push_back(wadfile_lump("VERTEXES", lump_bytes(room.vertices.data(), room.vertices.size())));
  wad.lumps.push_back(wadfile_lump("SEGS", lump_bytes(room.segs.data(), room.segs.size())));
  wad.lumps.push_back(wadfile_lump("SSECTORS", lump_bytes(room.ssectors.data(), room.ssectors.size())));
  wad.lumps.push_back(wadfile_lump("NODES", lump_bytes(room.nodes.data(), room.nodes.size())));
  wad.lumps.push_back(wadfile_lump("SECTORS", {}));
  wad.lumps.push_back(wadfile_lump("REJECT", {}));
  wad.lumps.push_back(wadfile_lump("BLOCKMAP", lump_bytes(room.blockmap.data(), room.blockmap.size())));
  const ValidateReport good = validate_wad(wadfile_bytes(wad));
  ASSERT_EQ(1u, good.levels.size());
  EXPECT_EQ(0, good.fault_count()) << good.text();
  // A SEGS lump cut in the middle of a record.
  wad.lumps[5].data.pop_back();
  const ValidateReport cut = validate_wad(wadfile_bytes(wad));
  ASSERT_EQ(1u, cut.levels.size());
  EXPECT_TRUE(cut.levels[0].faults.count("lump size")) << cut.text();
  // No marker at all.
  wad.lumps[0] = wadfile_lump("LEVEL01", {});
  EXPECT_FALSE(validate_wad(wadfile_bytes(wad)).error.empty());

  const std::string patch =
      "1 2 2 1.00\n000 0000 0001 0001 0000 0000 0000 ffff\n001 0001 0002 0001 0000 0000 0001 ffff\n"
      "002 0002 0003 0001 0000 0000 0002 ffff\n003 0003 0000 0001 0000 0000 0003 ffff\n%\n"
      "1 2 4 1.00\n000 0000 0000\n001 0000 0100\n002 0100 0100\n003 0100 0000\n004 0000 0080\n%\n"
      "1 2 5 1.00\n000 0000 0004 4000 0000 0000 0000\n001 0004 0001 4000 0000 0000 0080\n"
      "002 0001 0002 0000 0001 0000 0000\n003 0002 0003 c000 0002 0000 0000\n004 0003 0000 8000 0003 0000 0000\n%\n"
      "1 2 6 1.00\n000 0000 0000\n001 0005 0000\n%\n"
      "1 2 7 1.00\n000 0000 0000 0000 0080 0100 0000 0000 0100 8000 7fff 7fff 8000 8001 8000\n";
  LevelLumps level;
  std::string error;
  ASSERT_TRUE(validate_patch_level(patch, &level, &error)) << error;
  EXPECT_EQ("E2M3", level.name);
  EXPECT_EQ(0, validate_level(level).fault_count()) << validate_level(level).text();
  EXPECT_FALSE(validate_patch_level("1 2 4 1.00\n000 0000\n", &level, &error));
}

// --- The generator and the renamer. ---

TEST(Generator, SameSeedSameBytesOtherSeedOtherLevel) {
  const std::vector<uint8_t> a = wadfile_bytes(levelgen_wad(levelgen_levels(42, 3, 150), 42));
  const std::vector<uint8_t> b = wadfile_bytes(levelgen_wad(levelgen_levels(42, 3, 150), 42));
  const std::vector<uint8_t> c = wadfile_bytes(levelgen_wad(levelgen_levels(43, 3, 150), 43));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(levelgen_patch(levelgen_make(9, 80)), levelgen_patch(levelgen_make(9, 80)));
}

// Over a batch of seeds the generator makes every feature it promises, and
// sizes near the requested number of lines.
TEST(Generator, LevelsHoldWhatTheyPromise) {
  int zero_length = 0, duplicated = 0, diagonal = 0, two_sided = 0, negative = 0, near_limit = 0, unused = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const int lines = seed % 2 ? 60 : 600;
    const GenLevel level = levelgen_make(seed, lines);
    EXPECT_GT(level.linedefs.size(), static_cast<size_t>(lines) / 2) << seed;
    EXPECT_LT(level.linedefs.size(), static_cast<size_t>(lines) * 2) << seed;
    std::vector<int> uses(level.vertices.size(), 0);
    std::map<std::pair<int, int>, int> at;
    for (const Vertex& v : level.vertices) ++at[{v.x, v.y}];
    for (const LineDef& l : level.linedefs) {
      ASSERT_LT(static_cast<size_t>(l.v1), level.vertices.size());
      ASSERT_LT(static_cast<size_t>(l.v2), level.vertices.size());
      const Vertex a = level.vertices[static_cast<size_t>(l.v1)];
      const Vertex b = level.vertices[static_cast<size_t>(l.v2)];
      ++uses[static_cast<size_t>(l.v1)];
      ++uses[static_cast<size_t>(l.v2)];
      zero_length += a.x == b.x && a.y == b.y;
      diagonal += a.x != b.x && a.y != b.y;
      two_sided += l.left_side != -1;
      for (const Vertex& v : {a, b}) {
        negative += v.x < 0 || v.y < 0;
        near_limit += std::abs(v.x) >= 31000 || std::abs(v.y) >= 31000;
        EXPECT_LE(std::abs(v.x), 32000);
        EXPECT_LE(std::abs(v.y), 32000);
      }
      ASSERT_LT(l.right_side, level.sidedefs.size());
    }
    for (size_t v = 0; v < uses.size(); ++v) {
      unused += uses[v] == 0;
      duplicated += uses[v] > 0 && at[{level.vertices[v].x, level.vertices[v].y}] > 1;
    }
    for (const SideDef& s : level.sidedefs) ASSERT_LT(s.sector, level.sectors.size());
    EXPECT_EQ((level.sectors.size() * level.sectors.size() + 7) / 8, level.reject.size());
    EXPECT_FALSE(level.things.empty());
  }
  EXPECT_GT(zero_length, 0);
  EXPECT_GT(duplicated, 0);
  EXPECT_GT(diagonal, 0);
  EXPECT_GT(two_sided, 0);
  EXPECT_GT(negative, 0);
  EXPECT_GT(near_limit, 0);
  EXPECT_GT(unused, 0);
  // A handful of lines: one room of four walls.
  EXPECT_EQ(4u, levelgen_make(5, 4).linedefs.size());
}

TEST(Renamer, RenamesMapMarkersOnly) {
  WadFile wad;
  for (const char* name : {"MAP01", "MAP09", "MAP10", "MAP32", "MAP81", "MAP82", "MAP1", "MAP01X", "THINGS"}) {
    wad.lumps.push_back(wadfile_lump(name, {1, 2, 3}));
  }
  const std::vector<uint8_t> before = wadfile_bytes(wad);
  std::vector<uint8_t> after = before;
  std::string error;
  ASSERT_EQ(5, maprename_apply(&after, &error)) << error;
  WadFile renamed;
  ASSERT_TRUE(wadfile_parse(after, &renamed, &error));
  const char* expected[] = {"E1M1", "E1M9", "E2M1", "E4M5", "E9M9", "MAP82", "MAP1", "MAP01X", "THINGS"};
  for (size_t i = 0; i < renamed.lumps.size(); ++i) {
    EXPECT_EQ(expected[i], renamed.lumps[i].name);
    EXPECT_EQ(wad.lumps[i].data, renamed.lumps[i].data);
  }
  // Only name bytes of the directory changed.
  ASSERT_EQ(before.size(), after.size());
  const size_t directory = 12 + 9 * 3;
  for (size_t i = 0; i < before.size(); ++i) {
    const bool in_name = i >= directory && (i - directory) % 16 >= 8;
    if (!in_name) {
      EXPECT_EQ(before[i], after[i]) << "byte " << i;
    }
  }
  std::vector<uint8_t> garbage = {'P', 'W', 'A', 'D', 9, 0, 0, 0};
  EXPECT_EQ(-1, maprename_apply(&garbage, &error));
}

}  // namespace
