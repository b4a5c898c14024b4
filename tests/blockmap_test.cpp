// The blockmap builder: hand-worked grids and walks, the lump layout,
// the limits of the offsets and the origin, and a geometric check of the
// walk on random and real levels.
#include "blockmap/blockmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "formats/doom.h"
#include "model/build_input.h"
#include "wad/records.h"

namespace {

struct Segment {
  int16_t x1, y1, x2, y2;
};

// A level made of free-standing lines, each with its own two vertices, plus
// optional vertices that no line uses.
struct Level {
  std::vector<BuildVertex> vertices;
  std::vector<BuildLine> lines;

  void add(Segment s) {
    BuildLine line{};
    line.v1 = static_cast<int32_t>(vertices.size());
    vertices.push_back({s.x1, s.y1});
    line.v2 = static_cast<int32_t>(vertices.size());
    vertices.push_back({s.x2, s.y2});
    lines.push_back(line);
  }
};

Level level_of(const std::vector<Segment>& segments) {
  Level level;
  for (const Segment& s : segments) level.add(s);
  return level;
}

struct Built {
  std::vector<uint16_t> lump;
  BlockmapProblem problem = BlockmapProblem::kNone;
};

Built build(const Level& level) {
  Built built;
  built.problem = BlockmapProblem::kOriginOutOfRange;  // a lump that is built must say kNone
  built.lump = blockmap_make(level.lines, level.vertices, &built.problem);
  return built;
}

struct Block {
  int32_t column, row;
  bool operator==(const Block&) const = default;
  bool operator<(const Block& o) const { return std::pair(row, column) < std::pair(o.row, o.column); }
};

// A lump taken apart: its header and, per block, the lines it lists.
struct Decoded {
  int16_t x0 = 0, y0 = 0;
  int32_t columns = 0, rows = 0;
  std::vector<std::vector<uint16_t>> lists;  // per block
  std::vector<std::vector<Block>> blocks;    // per line, in block index order
};

// Checks the layout while decoding: every offset points right behind the
// previous list, each list is 0, line indices strictly ascending and below
// line_count, then 0xFFFF, and the lump ends with the last list. With
// `shared` lists, a block may instead point at an earlier block's list, and
// a list right behind the previous one must differ from every earlier list.
testing::AssertionResult decode(const std::vector<uint16_t>& lump, size_t line_count, Decoded* out,
                                bool shared = false) {
  if (lump.size() < 4) return testing::AssertionFailure() << "lump of " << lump.size() << " words";
  out->x0 = static_cast<int16_t>(lump[0]);
  out->y0 = static_cast<int16_t>(lump[1]);
  out->columns = lump[2];
  out->rows = lump[3];
  const size_t cells = static_cast<size_t>(out->columns) * static_cast<size_t>(out->rows);
  if (cells == 0 || lump.size() < 4 + (shared ? cells + 2 : 3 * cells)) return testing::AssertionFailure() << "grid too big for the lump";
  out->lists.assign(cells, {});
  out->blocks.assign(line_count, {});
  size_t p = 4 + cells;
  std::map<size_t, size_t> block_at;  // the first block of each list, by its offset
  std::map<std::vector<uint16_t>, size_t> written;  // the block of each list written, by its lines
  for (size_t b = 0; b < cells; ++b) {
    if (shared && block_at.count(lump[4 + b]) != 0) {
      out->lists[b] = out->lists[block_at[lump[4 + b]]];
      for (const uint16_t line : out->lists[b])
        out->blocks[line].push_back({static_cast<int32_t>(b % static_cast<size_t>(out->columns)),
                                     static_cast<int32_t>(b / static_cast<size_t>(out->columns))});
      continue;
    }
    block_at[p] = b;
    if (lump[4 + b] != p)
      return testing::AssertionFailure() << "block " << b << " offset " << lump[4 + b] << ", list at " << p;
    if (p >= lump.size() || lump[p] != 0)
      return testing::AssertionFailure() << "block " << b << " list lacks its leading 0";
    ++p;
    while (p < lump.size() && lump[p] != 0xFFFF) {
      if (lump[p] >= line_count) return testing::AssertionFailure() << "block " << b << " lists line " << lump[p];
      if (!out->lists[b].empty() && lump[p] <= out->lists[b].back()) {
        return testing::AssertionFailure()
               << "block " << b << " lists " << lump[p] << " after " << out->lists[b].back();
      }
      out->blocks[lump[p]].push_back({static_cast<int32_t>(b % static_cast<size_t>(out->columns)),
                                      static_cast<int32_t>(b / static_cast<size_t>(out->columns))});
      out->lists[b].push_back(lump[p++]);
    }
    if (p == lump.size()) return testing::AssertionFailure() << "block " << b << " list runs off the lump";
    ++p;
    if (shared) {
      const auto [earlier, first] = written.emplace(out->lists[b], b);
      if (!first) return testing::AssertionFailure() << "block " << b << " repeats the list of block " << earlier->second;
    }
  }
  if (p != lump.size())
    return testing::AssertionFailure() << "lump has " << lump.size() - p << " words past the last list";
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Walks worked out by hand, one row per level: its lines, the grid, and per line
// the blocks (column, row) its walk enters and the blocks whose open square
// it passes through that the walk leaves out; it must be listed in both.

struct WalkCase {
  const char* name;
  std::vector<Segment> lines;
  int16_t x0, y0;
  int32_t columns, rows;
  std::vector<std::vector<Block>> blocks;  // per line: the walk's blocks
  std::vector<std::vector<Block>> added = {};  // per line, when not empty: the blocks added to the walk's
  std::vector<uint16_t> lump = {};         // when not empty: the whole lump
  std::vector<BuildVertex> stray = {};     // vertices no line uses
};

constexpr uint16_t kEnd = 0xFFFF;

// clang-format off
const WalkCase kWalkCases[] = {
    {"square room",
     {{0, 0, 0, 256}, {0, 256, 256, 256}, {256, 256, 256, 0}, {256, 0, 0, 0}},
     -8, -8, 3, 3,
     {{{0, 0}, {0, 1}, {0, 2}}, {{0, 2}, {1, 2}, {2, 2}}, {{2, 0}, {2, 1}, {2, 2}}, {{0, 0}, {1, 0}, {2, 0}}},
     {},
     {0xFFF8, 0xFFF8, 3, 3, 13, 17, 20, 24, 27, 29, 32, 36, 39,
      0, 0, 3, kEnd, 0, 3, kEnd, 0, 2, 3, kEnd, 0, 0, kEnd, 0, kEnd, 0, 2, kEnd, 0, 0, 1, kEnd, 0, 1, kEnd,
      0, 1, 2, kEnd},
     {{5000, -5000}}},
    {"diagonals through block corners in four directions enter the block they reach at the next row's first y; "
     "the block on the corner's other side, touched only at its corner, is not added",
     {{0, 0, 300, 300}, {300, 0, 0, 300}, {300, 300, 0, 0}, {0, 300, 300, 0}},
     -8, -8, 3, 3,
     {{{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}},
      {{2, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 2}},
      {{2, 2}, {1, 2}, {1, 1}, {0, 1}, {0, 0}},
      {{0, 2}, {0, 1}, {1, 1}, {1, 0}, {2, 0}}}},
    {"falling line with slope -500",
     {{0, 200, 400, 0}},
     -8, -8, 4, 2,
     {{{0, 1}, {1, 1}, {1, 0}, {2, 0}, {3, 0}}}},
    {"vertex at x = 120 lies in column 1", {{0, 0, 120, 0}}, -8, -8, 2, 1, {{{0, 0}, {1, 0}}}},
    {"vertex at x = 119 stays in column 0", {{0, 0, 119, 0}}, -8, -8, 1, 1, {{{0, 0}}}},
    {"vertices on block boundaries belong to the block right of and above them",
     {{0, 0, 10, 120}, {0, 0, 120, 120}, {120, 0, 120, 120}},
     -8, -8, 2, 2,
     {{{0, 0}, {0, 1}}, {{0, 0}, {1, 0}, {1, 1}}, {{1, 0}, {1, 1}}}},
    {"steep line crossing one column enters every row to its end row and none beyond",
     {{0, 0, 0, 0}, {100, 0, 140, 1000}},
     -8, -8, 2, 8,
     {{{0, 0}},
      {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}},
     // The walk's step of 1 unit per row drifts from the line's 40 per
     // 1000: the line passes x = 128 at y = 508, in row 3.
     {{}, {{1, 3}}}},
    {"coinciding vertices enter one block",
     {{0, 0, 300, 0}, {200, 50, 200, 50}},
     -8, -8, 3, 1,
     {{{0, 0}, {1, 0}, {2, 0}}, {{1, 0}}}},
    {"shallow falling line runs each row to the row below's top y; the blocks it passes below the boundary are added",
     {{0, 0, 0, 0}, {0, 121, 1000, 119}},
     -8, -8, 8, 2,
     {{{0, 0}},
      {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {7, 0}}},
     // It passes y = 128 (relative) at x = 508, in column 3.
     {{}, {{3, 0}, {4, 0}, {5, 0}, {6, 0}}}},
    {"short falling line: the walk's crossing 50 units on leaves out the block it passes first below the boundary",
     {{0, 0, 0, 0}, {0, 122, 200, 118}},
     -8, -8, 2, 2,
     // Relative (8, 130) to (208, 126): the walk takes the crossing at
     // y = 127, x = 158; the line passes y = 128 at x = 108, in column 0.
     {{{0, 0}}, {{0, 1}, {1, 1}, {1, 0}}},
     {{}, {{0, 0}}}},
    {"lines along a row boundary and through a corner add no block that only their edge or corner touches",
     {{0, 0, 0, 0}, {0, 120, 300, 120}, {110, 130, 130, 110}, {130, 110, 110, 130}},
     -8, -8, 3, 2,
     // Relative y = 128 runs along the top of row 0; x + y = 256 passes the
     // corner (128, 128) of blocks (0, 0) and (1, 1).
     {{{0, 0}}, {{0, 1}, {1, 1}, {2, 1}}, {{0, 1}, {1, 1}, {1, 0}}, {{1, 0}, {1, 1}, {0, 1}}}},
    {"slope below 1/1000 rising: crossings from the line's own ratio",
     {{0, 0, 0, 0}, {0, 119, 2400, 121}},
     -8, -8, 19, 2,
     {{{0, 0}},
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0},
       {9, 1}, {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1}, {17, 1}, {18, 1}}}},
    {"slope below 1/1000 falling: crossings from the line's own ratio",
     {{0, 0, 0, 0}, {3200, 121, 0, 118}},
     -8, -8, 26, 2,
     {{{0, 0}},
      {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0},
       {8, 1}, {9, 1}, {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 1},
       {17, 1}, {18, 1}, {19, 1}, {20, 1}, {21, 1}, {22, 1}, {23, 1}, {24, 1}, {25, 1}}},
     // It passes y = 128 (relative) at x = 2141.3, in column 16.
     {{}, {{9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}, {16, 0}}}},
};
// clang-format on

TEST(BlockmapMake, HandWorkedWalks) {
  for (const WalkCase& c : kWalkCases) {
    SCOPED_TRACE(c.name);
    Level level = level_of(c.lines);
    level.vertices.insert(level.vertices.end(), c.stray.begin(), c.stray.end());
    const Built built = build(level);
    ASSERT_EQ(built.problem, BlockmapProblem::kNone);
    Decoded d;
    ASSERT_TRUE(decode(built.lump, c.lines.size(), &d));
    EXPECT_EQ(d.x0, c.x0);
    EXPECT_EQ(d.y0, c.y0);
    EXPECT_EQ(d.columns, c.columns);
    EXPECT_EQ(d.rows, c.rows);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      std::vector<Block> expected = c.blocks[i];
      if (!c.added.empty()) expected.insert(expected.end(), c.added[i].begin(), c.added[i].end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(d.blocks[i], expected) << "line " << i;
    }
    if (!c.lump.empty()) {
      EXPECT_EQ(built.lump, c.lump);
    }
  }
}

TEST(BlockmapMake, SecondCallDoesNotDependOnTheFirst) {
  const Level room = level_of(kWalkCases[0].lines);
  const Level other = level_of({{-500, 40, 900, 700}, {30, 30, 30, 30}});
  const Built room_first = build(room);
  const Built other_after_room = build(other);
  const Built other_again = build(other);
  const Built room_again = build(room);
  EXPECT_EQ(room_first.lump, kWalkCases[0].lump);
  EXPECT_EQ(room_again.lump, room_first.lump);
  EXPECT_EQ(other_again.lump, other_after_room.lump);
  EXPECT_NE(other_after_room.lump, room_first.lump);
}

// The lump as the file holds it: each word little-endian, in order.
TEST(BlockmapLump, WordsLittleEndian) {
  const NamedLump lump = blockmap_lump(kWalkCases[0].lump);
  EXPECT_EQ(lump.name, "BLOCKMAP");
  ASSERT_EQ(lump.bytes.size(), 2 * kWalkCases[0].lump.size());
  const std::vector<uint8_t> header(lump.bytes.begin(), lump.bytes.begin() + 10);
  EXPECT_EQ(header, (std::vector<uint8_t>{0xF8, 0xFF, 0xF8, 0xFF, 3, 0, 3, 0, 13, 0}));
  const std::vector<uint8_t> last(lump.bytes.end() - 4, lump.bytes.end());
  EXPECT_EQ(last, (std::vector<uint8_t>{2, 0, 0xFF, 0xFF}));  // line 2, then the list's end
  EXPECT_TRUE(blockmap_lump({}).bytes.empty());
}

// A block reached by more lines than a new list has room for keeps them
// all, in ascending order; so does a level with fewer lines than that room.
TEST(BlockmapMake, CrowdedBlockKeepsEveryLineInOrder) {
  for (const int lines : {130, 3, 1}) {
    SCOPED_TRACE(lines);
    Level level;
    std::vector<uint16_t> crowded;  // lines inside block (0, 0)
    std::vector<uint16_t> far;      // lines inside block (2, 0)
    for (int i = 0; i < lines; ++i) {
      const int16_t d = static_cast<int16_t>(i % 100);
      if (i % 7 == 3) {
        level.add({static_cast<int16_t>(300 - d % 40), 5, 280, 5});
        far.push_back(static_cast<uint16_t>(i));
      } else {
        level.add({d, 0, static_cast<int16_t>(d / 2), 100});
        crowded.push_back(static_cast<uint16_t>(i));
      }
    }
    level.add({300, 0, 300, 0});  // pins the grid's right edge in column 2
    const Built built = build(level);
    Decoded d;
    ASSERT_TRUE(decode(built.lump, level.lines.size(), &d));
    ASSERT_EQ(d.lists.size(), 3u);
    EXPECT_EQ(d.lists[0], crowded);
    EXPECT_TRUE(d.lists[1].empty());
    far.push_back(static_cast<uint16_t>(lines));
    EXPECT_EQ(d.lists[2], far);
  }
}

TEST(BlockmapAddLine, ListStartsWithItsRoomAndGrowsKeepingTheTerminator) {
  struct Case {
    int32_t line_count;
    size_t room;  // entries of the new list; 0 when its first line already makes it grow
  };
  for (const Case c : {Case{60, 50}, Case{50, 50}, Case{7, 7}, Case{1, 0}}) {
    SCOPED_TRACE(c.line_count);
    BlockList slot;
    blockmap_add_line(slot, 0, c.line_count);
    if (c.room != 0) {
      EXPECT_EQ(slot.entries.size(), c.room);
    }
    for (int32_t line = 1; line < c.line_count; ++line) blockmap_add_line(slot, line, c.line_count);
    ASSERT_EQ(slot.count, c.line_count);
    ASSERT_GT(slot.entries.size(), static_cast<size_t>(slot.count));
    for (int32_t i = 0; i < slot.count; ++i) EXPECT_EQ(slot.entries[static_cast<size_t>(i)], i + 1);
    EXPECT_EQ(slot.entries[static_cast<size_t>(slot.count)], 0);
  }
}

// ---------------------------------------------------------------------------
// Levels the lump cannot describe get no lump and say why.

struct LimitCase {
  const char* name;
  std::vector<Segment> lines;
  BlockmapProblem problem;
  size_t words;          // when the lump is built
  uint16_t last_offset;  // of the last block, when the lump is built
  int16_t x0;
  bool shared = false;  // blocks with the same lines share one list
};

// 172 columns by 127 rows: 21844 blocks, so an empty lump's last list would
// start at word 2 + 3 * 21844 = 65534.
// clang-format off
const LimitCase kLimitCases[] = {
    {"last list starts at word 65535", {{0, 0, 0, 0}, {21880, 16120, 21880, 16120}},
     BlockmapProblem::kNone, 4 + 3 * 21844 + 2, 65535, -8},
    {"lines in the last block may run past word 65535",
     {{0, 0, 0, 0}, {21880, 16120, 21880, 16120}, {21900, 16130, 21950, 16200}, {21880, 16120, 22000, 16240}},
     BlockmapProblem::kNone, 4 + 3 * 21844 + 4, 65535, -8},
    // The lists in block order of first use: {0} at 21848, the empty list
    // at 21851, {1} at 21853, {2} at 21856.
    {"last list would start at word 65536: the empty blocks share one list",
     {{0, 0, 0, 0}, {10000, 8000, 10000, 8000}, {21880, 16120, 21880, 16120}},
     BlockmapProblem::kNone, 4 + 21844 + 3 + 2 + 3 + 3, 21856, -8, true},
    {"grid too big for any list", {{-20000, -20000, 20000, 20000}}, BlockmapProblem::kOffsetsOverflow, 0, 0, 0},
    // 255 columns by 257 rows: the offsets fill the words up to 65538.
    {"offsets alone reach beyond word 65535", {{0, 0, 0, 0}, {32504, 32760, 32504, 32760}},
     BlockmapProblem::kOffsetsOverflow, 0, 0, 0},
    {"origin at -32768", {{-32760, 0, -32750, 10}}, BlockmapProblem::kNone, 4 + 3 + 1, 5, -32768},
    {"origin x below -32768", {{-32761, 0, -32750, 10}}, BlockmapProblem::kOriginOutOfRange, 0, 0, 0},
    {"origin y below -32768", {{0, 10, 10, -32768}}, BlockmapProblem::kOriginOutOfRange, 0, 0, 0},
    {"no lines", {}, BlockmapProblem::kNoLines, 0, 0, 0},
};
// clang-format on

TEST(BlockmapMake, LimitsOfOffsetsAndOrigin) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.name);
    build(level_of(kWalkCases[0].lines));  // a lump built before must not leak into the result
    const Built built = build(level_of(c.lines));
    EXPECT_EQ(built.problem, c.problem);
    EXPECT_EQ(built.lump.size(), c.words);
    if (c.problem != BlockmapProblem::kNone) continue;
    Decoded d;
    ASSERT_TRUE(decode(built.lump, c.lines.size(), &d, c.shared));
    EXPECT_EQ(d.x0, c.x0);
    const size_t cells = static_cast<size_t>(d.columns) * static_cast<size_t>(d.rows);
    EXPECT_EQ(built.lump[4 + cells - 1], c.last_offset);
  }
}

// ---------------------------------------------------------------------------
// The walk against the geometry of the segment.

int64_t cross(int64_t ax, int64_t ay, int64_t bx, int64_t by) { return ax * by - ay * bx; }

// Whether the segment p-q meets the closed box [lx, hx] x [ly, hy], exactly:
// no separating axis among x, y and the segment's normal.
bool segment_meets_box(int64_t px, int64_t py, int64_t qx, int64_t qy, int64_t lx, int64_t ly, int64_t hx, int64_t hy) {
  if (lx > hx || ly > hy) return false;
  if (std::max(px, qx) < lx || std::min(px, qx) > hx || std::max(py, qy) < ly || std::min(py, qy) > hy) return false;
  int above = 0, below = 0;
  for (const auto& [cx, cy] : {std::pair(lx, ly), std::pair(lx, hy), std::pair(hx, ly), std::pair(hx, hy)}) {
    const int64_t side = cross(qx - px, qy - py, cx - px, cy - py);
    above += side > 0;
    below += side < 0;
  }
  return above < 4 && below < 4;
}

// Whether the segment p-q passes through the open box (lx, hx) x (ly, hy):
// some point of it strictly inside. They miss exactly when a line parts
// them, the box on one closed side: across x or y, or along the segment.
bool segment_enters_open_box(int64_t px, int64_t py, int64_t qx, int64_t qy, int64_t lx, int64_t ly, int64_t hx,
                             int64_t hy) {
  if (std::max(px, qx) <= lx || std::min(px, qx) >= hx || std::max(py, qy) <= ly || std::min(py, qy) >= hy) return false;
  if (px == qx && py == qy) return true;  // a point inside the box
  int above = 0, below = 0;
  for (const auto& [cx, cy] : {std::pair(lx, ly), std::pair(lx, hy), std::pair(hx, ly), std::pair(hx, hy)}) {
    const int64_t side = cross(qx - px, qy - py, cx - px, cy - py);
    above += side > 0;
    below += side < 0;
  }
  return above > 0 && below > 0;
}

// How far in x the walk's integer crossings may lie from the segment's true
// crossings at the same y: the rounding of the scaled slope in the first
// crossing, and in the row step, which adds up once per further row boundary.
double crossing_drift(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  const int64_t r1 = y1 / 128, r2 = y2 / 128;
  if (r1 == r2 || x1 / 128 == x2 / 128) return 0;
  const int64_t dx = x2 - x1, dy = y2 - y1, sy = dy > 0 ? 1 : -1;
  const int64_t m = dy * 1000 / dx;
  const int64_t t = sy > 0 ? 128 * r1 + 128 - y1 : 128 * r1 - 1 - y1;
  const int64_t first = m != 0 ? t * 1000 / m : t * dx / dy;
  const int64_t step = m != 0 ? sy * 128000 / m : sy * 128 * dx / dy;
  const double ratio = static_cast<double>(dx) / static_cast<double>(dy);
  return std::abs(static_cast<double>(first) - static_cast<double>(t) * ratio) +
         static_cast<double>(std::abs(r2 - r1) - 1) *
             std::abs(static_cast<double>(step) - static_cast<double>(sy * 128) * ratio);
}

// The blocks listing one line against its segment a-b. Exactly: the blocks
// of both ends, only blocks within the rows and columns between them, every
// one of those rows, consecutive rows sharing a column, and every block
// whose open square the segment passes through. Within a margin d of one
// unit plus the walk's crossing drift: no block the segment passes farther
// than d from.
testing::AssertionResult walk_fits_segment(const Decoded& grid, uint16_t line, const BuildVertex& a,
                                           const BuildVertex& b) {
  const int64_t x1 = a.x - grid.x0, y1 = a.y - grid.y0, x2 = b.x - grid.x0, y2 = b.y - grid.y0;
  const std::vector<Block>& blocks = grid.blocks[line];
  const auto entered = [&](Block k) { return std::binary_search(blocks.begin(), blocks.end(), k); };
  const Block start{static_cast<int32_t>(x1 / 128), static_cast<int32_t>(y1 / 128)};
  const Block end{static_cast<int32_t>(x2 / 128), static_cast<int32_t>(y2 / 128)};
  if (!entered(start) || !entered(end)) return testing::AssertionFailure() << "an end block is missing";
  const int32_t cmin = std::min(start.column, end.column), cmax = std::max(start.column, end.column);
  const int32_t rmin = std::min(start.row, end.row), rmax = std::max(start.row, end.row);
  std::vector<std::pair<int32_t, int32_t>> runs(static_cast<size_t>(rmax - rmin + 1), {INT32_MAX, -1});
  for (const Block& k : blocks) {
    if (k.column < cmin || k.column > cmax || k.row < rmin || k.row > rmax) {
      return testing::AssertionFailure() << "block (" << k.column << ", " << k.row << ") outside the line's blocks";
    }
    auto& [first, last] = runs[static_cast<size_t>(k.row - rmin)];
    first = std::min(first, k.column);
    last = k.column;
  }
  for (size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].second < 0)
      return testing::AssertionFailure() << "row " << rmin + static_cast<int32_t>(r) << " skipped";
    if (r > 0 && (runs[r].first > runs[r - 1].second || runs[r].second < runs[r - 1].first)) {
      return testing::AssertionFailure() << "rows " << rmin + static_cast<int32_t>(r) - 1 << " and "
                                         << rmin + static_cast<int32_t>(r) << " share no column";
    }
  }

  const int64_t d = static_cast<int64_t>(std::floor(crossing_drift(x1, y1, x2, y2) + 1e-6)) + 1;
  for (const Block& k : blocks) {
    const int64_t bx = 128 * k.column, by = 128 * k.row;
    if (!segment_meets_box(x1, y1, x2, y2, bx - d, by - d, bx + 128 + d, by + 128 + d)) {
      return testing::AssertionFailure() << "block (" << k.column << ", " << k.row << ") farther than " << d
                                         << " from the line";
    }
  }
  for (int32_t row = std::max(rmin - 1, 0); row <= std::min(rmax + 1, grid.rows - 1); ++row) {
    for (int32_t column = std::max(cmin - 1, 0); column <= std::min(cmax + 1, grid.columns - 1); ++column) {
      const int64_t bx = 128 * column, by = 128 * row;
      if (segment_enters_open_box(x1, y1, x2, y2, bx, by, bx + 128, by + 128) && !entered({column, row}))
        return testing::AssertionFailure() << "block (" << column << ", " << row << ") passed through but not listed";
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult level_fits_geometry(const Level& level) {
  const Built built = build(level);
  if (built.problem != BlockmapProblem::kNone) return testing::AssertionFailure() << "no lump";
  Decoded grid;
  if (testing::AssertionResult r = decode(built.lump, level.lines.size(), &grid); !r) return r;
  for (size_t i = 0; i < level.lines.size(); ++i) {
    const BuildLine& line = level.lines[i];
    const BuildVertex& a = level.vertices[static_cast<size_t>(line.v1)];
    const BuildVertex& b = level.vertices[static_cast<size_t>(line.v2)];
    if (testing::AssertionResult r = walk_fits_segment(grid, static_cast<uint16_t>(i), a, b); !r) {
      return r << " (line " << i << ": " << a.x << "," << a.y << " to " << b.x << "," << b.y << ")";
    }
  }
  return testing::AssertionSuccess();
}

// Levels whose lists, one per block, would start beyond word 65535, and the
// same lists shared: each distinct list written once, where its first block
// comes in block order.

// A grid of `columns` by `rows` blocks with the origin at (-8, -8), line 0 a
// point in block (0, 0), and one line along the middle of every row, across
// every column: each row's blocks list the same line.
Level lines_along_rows(int16_t columns, int16_t rows) {
  Level level;
  level.add({0, 0, 0, 0});
  const int16_t right = static_cast<int16_t>(128 * columns - 136);  // relative x 128 * columns - 128
  for (int16_t row = 0; row < rows; ++row) {
    const int16_t y = static_cast<int16_t>(128 * row + 56);
    level.add({0, y, right, y});
  }
  return level;
}

// A grid of 256 columns by 255 rows, the origin at (-8, -8): the offsets
// take words 4 to 65283. Lines 0 to k - 1 are points in blocks 0 to k - 1,
// the last line a point in the last block; every other block is empty.
Level points_in_a_wide_grid(int16_t k) {
  Level level;
  for (int16_t i = 0; i < k; ++i) level.add({static_cast<int16_t>(128 * i), 0, static_cast<int16_t>(128 * i), 0});
  level.add({32632, 32504, 32632, 32504});
  return level;
}

struct ShareCase {
  const char* name;
  Level level;
  BlockmapProblem problem;
  size_t words;          // when the lump is built
  uint16_t last_offset;  // of the last block, when the lump is built
};

TEST(BlockmapMake, BlocksShareListsOnlyWhenTheirOwnWouldStartBeyondWord65535) {
  // clang-format off
  const ShareCase cases[] = {
      // 20000 blocks, each listing one line (block 0 two): 80005 entries.
      // Shared: {0, 1}, then {1} for the rest of row 0, then {r + 1} for
      // each further row r, 3 words each.
      {"a line along every row of 200 columns", lines_along_rows(200, 100), BlockmapProblem::kNone,
       4 + 20000 + 4 + 3 + 99 * 3, static_cast<uint16_t>(4 + 20000 + 4 + 3 + 98 * 3)},
      // Shared: 83 lists of one line at 65284, 65287, ..., the empty list at
      // 65533, the last block's list at 65535.
      {"the last shared list starts at word 65535", points_in_a_wide_grid(83), BlockmapProblem::kNone,
       65535 + 3, 65535},
      {"the last shared list would start at word 65538", points_in_a_wide_grid(84),
       BlockmapProblem::kOffsetsOverflow, 0, 0},
  };
  // clang-format on
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Built built = build(c.level);
    EXPECT_EQ(built.problem, c.problem);
    EXPECT_EQ(built.lump.size(), c.words);
    if (c.problem != BlockmapProblem::kNone) continue;
    Decoded d, unshared;
    ASSERT_TRUE(decode(built.lump, c.level.lines.size(), &d, true));
    EXPECT_FALSE(decode(built.lump, c.level.lines.size(), &unshared));  // some blocks point at earlier lists
    EXPECT_EQ(d.x0, -8);
    EXPECT_EQ(d.y0, -8);
    const size_t cells = static_cast<size_t>(d.columns) * static_cast<size_t>(d.rows);
    EXPECT_EQ(built.lump[4 + cells - 1], c.last_offset);
    // Every block still lists the lines that pass through it, and no other.
    for (size_t i = 0; i < c.level.lines.size(); ++i) {
      const BuildLine& line = c.level.lines[i];
      EXPECT_TRUE(walk_fits_segment(d, static_cast<uint16_t>(i), c.level.vertices[static_cast<size_t>(line.v1)],
                                    c.level.vertices[static_cast<size_t>(line.v2)]))
          << "line " << i;
    }
  }
}

TEST(BlockmapMake, RandomLinesFitTheirGeometry) {
  std::mt19937 rng(4111);
  const auto uniform = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  // Level extents in x and y; the grids stay small enough for the offsets.
  const std::pair<int32_t, int32_t> extents[] = {
      {400, 400}, {3000, 2000}, {12000, 12000}, {60000, 2500}, {2500, 60000}};
  for (int round = 0; round < 15; ++round) {
    const auto [wx, wy] = extents[round % 5];
    const int32_t left = uniform(-32760, 32767 - wx), bottom = uniform(-32760, 32767 - wy);
    const int32_t x0 = left - 8, y0 = bottom - 8;
    const auto x_at = [&](int32_t x) { return static_cast<int16_t>(std::clamp(x, left, left + wx)); };
    const auto y_at = [&](int32_t y) { return static_cast<int16_t>(std::clamp(y, bottom, bottom + wy)); };
    const auto x_any = [&] { return uniform(left, left + wx); };
    const auto y_any = [&] { return uniform(bottom, bottom + wy); };
    Level level;
    level.add({x_at(left), y_at(bottom), x_at(left), y_at(bottom)});  // fixes the origin at (x0, y0)
    for (int i = 0; i < 40; ++i) {
      int32_t ax = x_any(), ay = y_any(), bx = x_any(), by = y_any();
      switch (i % 6) {
        case 1:  // steep
          bx = ax + uniform(-200, 200);
          break;
        case 2:  // shallow, down to slopes below 1/1000
          by = ay + uniform(-40, 40);
          break;
        case 3:  // ends on block boundaries, or one unit off them
          ax = x0 + 128 * uniform(0, wx / 128) + uniform(-1, 1);
          ay = y0 + 128 * uniform(0, wy / 128) + uniform(-1, 1);
          bx = x0 + 128 * uniform(0, wx / 128) + uniform(-1, 1);
          by = y0 + 128 * uniform(0, wy / 128) + uniform(-1, 1);
          break;
        case 4:  // short
          bx = ax + uniform(-300, 300);
          by = ay + uniform(-300, 300);
          break;
        case 5: {  // 45 degrees
          const int32_t run = uniform(-3000, 3000);
          bx = ax + run;
          by = ay + (uniform(0, 1) ? run : -run);
          break;
        }
        default:
          break;
      }
      level.add({x_at(ax), y_at(ay), x_at(bx), y_at(by)});
    }
    EXPECT_TRUE(level_fits_geometry(level)) << "round " << round;
  }
}

// Every level of the installed game data: each line's walk fits its geometry.
TEST(BlockmapMake, RealLevelsFitTheirGeometry) {
  const char* const wads[] = {"/usr/share/games/doom/freedoom1.wad", "/usr/share/games/doom/freedoom2.wad",
                              "/usr/share/games/doom/freedm.wad"};
  int levels = 0;
  for (const char* path : wads) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto lump = [&](int64_t offset, int64_t size) -> std::pair<const char*, size_t> {
      if (offset < 0 || size < 0 || static_cast<size_t>(offset + size) > file.size()) return {nullptr, 0};
      return {file.data() + offset, static_cast<size_t>(size)};
    };
    WadHeader header;
    ASSERT_GE(file.size(), sizeof header);
    std::memcpy(&header, file.data(), sizeof header);
    const auto [dir, dir_bytes] = lump(le32s(header.dir_offset), static_cast<int64_t>(le32s(header.lump_count)) * 16);
    ASSERT_NE(dir, nullptr) << path;
    std::vector<DirEntry> entries(dir_bytes / sizeof(DirEntry));
    std::memcpy(entries.data(), dir, entries.size() * sizeof(DirEntry));
    for (size_t i = 0; i + 2 < entries.size(); ++i) {
      if (std::strncmp(entries[i].name, "LINEDEFS", 8) != 0 || std::strncmp(entries[i + 2].name, "VERTEXES", 8) != 0)
        continue;
      const auto [line_bytes, line_size] = lump(le32s(entries[i].offset), le32s(entries[i].size));
      const auto [vertex_bytes, vertex_size] = lump(le32s(entries[i + 2].offset), le32s(entries[i + 2].size));
      ASSERT_NE(line_bytes, nullptr);
      ASSERT_NE(vertex_bytes, nullptr);
      std::vector<LineDef> lines(line_size / sizeof(LineDef));
      std::vector<Vertex> vertices(vertex_size / sizeof(Vertex));
      std::memcpy(lines.data(), line_bytes, lines.size() * sizeof(LineDef));
      std::memcpy(vertices.data(), vertex_bytes, vertices.size() * sizeof(Vertex));
      for (LineDef& l : lines) {
        l.v1 = static_cast<int16_t>(le16(static_cast<uint16_t>(l.v1)));
        l.v2 = static_cast<int16_t>(le16(static_cast<uint16_t>(l.v2)));
        ASSERT_TRUE(l.v1 >= 0 && static_cast<size_t>(l.v1) < vertices.size());
        ASSERT_TRUE(l.v2 >= 0 && static_cast<size_t>(l.v2) < vertices.size());
      }
      for (Vertex& v : vertices) {
        v.x = static_cast<int16_t>(le16(static_cast<uint16_t>(v.x)));
        v.y = static_cast<int16_t>(le16(static_cast<uint16_t>(v.y)));
      }
      BuildInput input = doom_build_input(lines, vertices);
      Level level{std::move(input.vertices), std::move(input.lines)};
      EXPECT_TRUE(level_fits_geometry(level)) << path << ", level before entry " << i;
      ++levels;
    }
  }
  if (levels == 0) GTEST_SKIP() << "no game data installed";
}

}  // namespace
