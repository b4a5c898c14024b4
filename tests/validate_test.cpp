// The validator: hand-made levels that pass, the same levels with one
// fault planted in each, the tolerances that tell the two apart, the
// builder's own rules behind their option, and the exact geometry and the
// engine's side test on their own.
#include "validate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"
#include "validate_check.h"
#include "validate_geometry.h"
#include "wadfile.h"

namespace {

namespace kind = validate_kind;

// --- Hand-made levels. ---

// The binary angle of a direction rounded to the nearest unit: the
// neighbour of a floating estimate that the validator's exact test takes.
uint16_t angle_of(int64_t dx, int64_t dy) {
  if (dx == 0 && dy == 0) return 0;
  const double t = std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * 32768.0 / std::numbers::pi;
  const int64_t guess = std::llround(t);
  for (int64_t k = guess - 2; k <= guess + 2; ++k) {
    const uint16_t a = static_cast<uint16_t>(k & 0xFFFF);
    if (geo_angle_fit(dx, dy, a) == GeoAngleFit::kRounded) return a;
  }
  ADD_FAILURE() << "no angle for (" << dx << ", " << dy << ")";
  return 0;
}

// A linedef by its vertices and the sectors on its right and left (-1: it
// has one side).
struct HandLine {
  int16_t v1, v2;
  int32_t right, left;
};
// A seg by its linedef, side, vertices and offset; its angle is filled in.
struct HandSeg {
  int16_t linedef, side, v1, v2, offset;
};
// A node by its written line and children (0x8000 | k for subsector k);
// its boxes are filled in. Children come before their parents.
struct HandNode {
  int16_t x, y, dx, dy;
  uint16_t right, left;
};

// Subsector k as a working record's child.
constexpr uint32_t leaf(uint32_t k) { return kCheckLeaf | k; }
uint32_t child_of(uint16_t vanilla) { return (vanilla & 0x8000u) != 0 ? leaf(vanilla & 0x7FFFu) : vanilla; }

// A level from its parts, with one sidedef per linedef side and exact node
// boxes. With `sectors` 0 it has no SIDEDEFS or SECTORS (no sector grid);
// it has no BLOCKMAP.
LevelLumps hand_level(std::vector<Vertex> vertices, const std::vector<HandLine>& lines,
                      const std::vector<std::vector<HandSeg>>& subsectors, const std::vector<HandNode>& nodes,
                      size_t sectors) {
  LevelLumps level;
  level.name = "E1M1";
  level.has_blockmap = false;
  level.has_sides = sectors > 0;
  level.sector_count = sectors;
  level.vertices = std::move(vertices);
  for (const HandLine& h : lines) {
    CheckLine l{h.v1, h.v2, 1, 0, 0, 0, -1};
    if (sectors > 0) {
      SideDef right{};
      right.sector = static_cast<uint16_t>(h.right);
      l.right_side = static_cast<int32_t>(level.sidedefs.size());
      level.sidedefs.push_back(right);
      if (h.left >= 0) {
        SideDef left{};
        left.sector = static_cast<uint16_t>(h.left);
        l.left_side = static_cast<int32_t>(level.sidedefs.size());
        level.sidedefs.push_back(left);
      }
    } else if (h.left >= 0) {
      l.left_side = 0;
    }
    level.linedefs.push_back(l);
  }
  std::vector<std::vector<Vertex>> ends;
  for (const std::vector<HandSeg>& segs : subsectors) {
    level.ssectors.push_back(
        CheckSubsector{static_cast<int32_t>(segs.size()), static_cast<int32_t>(level.segs.size())});
    ends.emplace_back();
    for (const HandSeg& h : segs) {
      const CheckLine& l = level.linedefs[static_cast<size_t>(h.linedef)];
      const Vertex a = level.vertices[static_cast<size_t>(l.v1)];
      const Vertex b = level.vertices[static_cast<size_t>(l.v2)];
      const uint16_t angle = static_cast<uint16_t>(angle_of(b.x - a.x, b.y - a.y) + (h.side ? 0x8000u : 0u));
      level.segs.push_back(CheckSeg{h.v1, h.v2, angle, h.linedef, h.side, h.offset});
      ends.back().push_back(level.vertices[static_cast<size_t>(h.v1)]);
      ends.back().push_back(level.vertices[static_cast<size_t>(h.v2)]);
    }
  }
  std::vector<std::vector<Vertex>> below(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const HandNode& h = nodes[i];
    CheckNode node{};
    node.x = h.x;
    node.y = h.y;
    node.dx = h.dx;
    node.dy = h.dy;
    node.right_child = child_of(h.right);
    node.left_child = child_of(h.left);
    for (int side = 0; side < 2; ++side) {
      const uint16_t child = side == 0 ? h.right : h.left;
      const std::vector<Vertex>& inside = (child & kSubsectorFlag) ? ends[child & 0x7FFFu] : below[child];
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

// A BLOCKMAP lump from its header and the lines of each block, the lists
// back to back in block order.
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

// The square room (0, 0)-(256, 256) of four walls facing in, built as a
// convex room is built: one node on the first wall's line whose two
// children are the one subsector of the four segs, and its BLOCKMAP
// (origin (-8, -8), 3 by 3 blocks, bottom row first).
LevelLumps square_room() {
  LevelLumps level = hand_level(
      {{0, 0}, {0, 256}, {256, 256}, {256, 0}}, {{0, 1, 0, -1}, {1, 2, 0, -1}, {2, 3, 0, -1}, {3, 0, 0, -1}},
      {{{0, 0, 0, 1, 0}, {1, 0, 1, 2, 0}, {2, 0, 2, 3, 0}, {3, 0, 3, 0, 0}}}, {{0, 0, 0, 256, 0x8000, 0x8000}}, 1);
  level.has_blockmap = true;
  level.blockmap = blockmap_words(-8, -8, 3, 3, {{0, 3}, {3}, {2, 3}, {0}, {}, {2}, {0, 1}, {1}, {1, 2}});
  return level;
}

// The same room as builders wrote it before: the node's left child an
// empty subsector.
LevelLumps square_room_with_empty_leaf() {
  LevelLumps level = square_room();
  level.ssectors = {{0, 0}, {4, 0}};
  level.nodes[0].right_child = leaf(1);
  level.nodes[0].left_child = leaf(0);
  return level;
}

// Four rooms of 128 by 128 units, sectors 0 (A, bottom left), 1 (B, bottom
// right), 2 (C, top left) and 3 (D, top right), the walls between them two
// sided. The root divides on x = 128, each child on y = 128; the leaves are
// C, A, D, B in the builder's order.
LevelLumps four_rooms() {
  const std::vector<Vertex> v = {{0, 0}, {128, 0}, {256, 0}, {0, 128}, {128, 128}, {256, 128},
                                 {0, 256}, {128, 256}, {256, 256}};
  const std::vector<HandLine> lines = {
      {1, 0, 0, -1}, {2, 1, 1, -1}, {5, 2, 1, -1}, {8, 5, 3, -1}, {6, 7, 2, -1}, {7, 8, 3, -1},
      {0, 3, 0, -1}, {3, 6, 2, -1}, {1, 4, 1, 0},  {4, 7, 3, 2},  {3, 4, 0, 2},  {4, 5, 1, 3}};
  const std::vector<std::vector<HandSeg>> leaves = {
      {{4, 0, 6, 7, 0}, {7, 0, 3, 6, 0}, {9, 1, 7, 4, 0}, {10, 1, 4, 3, 0}},   // C
      {{0, 0, 1, 0, 0}, {6, 0, 0, 3, 0}, {8, 1, 4, 1, 0}, {10, 0, 3, 4, 0}},   // A
      {{3, 0, 8, 5, 0}, {5, 0, 7, 8, 0}, {9, 0, 4, 7, 0}, {11, 1, 5, 4, 0}},   // D
      {{1, 0, 2, 1, 0}, {2, 0, 5, 2, 0}, {8, 0, 1, 4, 0}, {11, 0, 4, 5, 0}}};  // B
  return hand_level(v, lines, leaves,
                    {{0, 128, 128, 0, 0x8001, 0x8000}, {128, 128, 128, 0, 0x8003, 0x8002}, {128, 0, 0, 128, 1, 0}},
                    4);
}

// Linedef 0 runs from (0, 0) to (30, 10). The root divided with its whole
// seg; the vertical partition x = 1 of its right child then cut that seg at
// (1, 1/3), rounded to (1, 0). Linedef 2, from (-500, -170) to (-600,
// -203), lies on the right of linedef 0's line, in the root's right
// subtree, but 4 units on the left of the line through the piece (1, 0) to
// (30, 10). `as_chosen` writes the root's line as its seg was when chosen;
// otherwise it is written from the piece that is left of it.
LevelLumps cut_partition(bool as_chosen) {
  const HandNode root = as_chosen ? HandNode{0, 0, 30, 10, 0, 0x8000} : HandNode{1, 0, 29, 10, 0, 0x8000};
  return hand_level({{0, 0}, {30, 10}, {1, 0}, {1, -100}, {1, -10}, {-500, -170}, {-600, -203}, {-100, 100},
                     {-200, 50}},
                    {{0, 1, 0, -1}, {3, 4, 0, -1}, {5, 6, 0, -1}, {7, 8, 0, -1}},
                    {{{3, 0, 7, 8, 0}}, {{0, 0, 0, 2, 0}, {2, 0, 5, 6, 0}}, {{0, 0, 2, 1, 1}, {1, 0, 3, 4, 0}}},
                    {{1, -100, 0, 90, 0x8002, 0x8001}, root}, 0);
}

// The root's written line runs from (0, 0) to (1000, 1). Its right child
// is one seg ending at `near`, which lies just to the left of that line;
// its left child one seg well on the left. With `split` the seg is the
// right piece of linedef 0, from (600, 100) to (400, -100), cut at `near`
// (its left piece in the left child); otherwise `near` is a vertex of the
// map, the end of linedef 0 running from it to (400, -100).
LevelLumps near_the_line(Vertex near, bool split) {
  const auto offset = [&](Vertex from) {
    const double d = std::hypot(static_cast<double>(near.x - from.x), static_cast<double>(near.y - from.y));
    return static_cast<int16_t>(d);
  };
  if (split) {
    return hand_level({{600, 100}, {400, -100}, near}, {{0, 1, 0, -1}},
                      {{{0, 0, 0, 2, 0}}, {{0, 0, 2, 1, offset({600, 100})}}}, {{0, 0, 1000, 1, 0x8001, 0x8000}}, 0);
  }
  return hand_level({near, {400, -100}, {600, 100}, {700, 50}}, {{0, 1, 0, -1}, {2, 3, 0, -1}},
                    {{{1, 0, 2, 3, 0}}, {{0, 0, 0, 1, 0}}}, {{0, 0, 1000, 1, 0x8001, 0x8000}}, 0);
}

// One leaf of two segs under a root that names it as both children: (0, 2)
// to (1, 1), and a seg from `a` to `b`.
LevelLumps two_seg_leaf(Vertex a, Vertex b) {
  return hand_level({{0, 2}, {1, 1}, a, b}, {{0, 1, 0, -1}, {2, 3, 0, -1}}, {{{0, 0, 0, 1, 0}, {1, 0, 2, 3, 0}}},
                    {{0, 2, 1, -1, 0x8000, 0x8000}}, 0);
}

ValidateOptions builder_rules() {
  ValidateOptions options;
  options.builder_rules = true;
  return options;
}

// --- Levels that pass. ---

TEST(Validator, AcceptsTheHandMadeLevels) {
  struct Case {
    const char* what;
    LevelLumps level;
  };
  const Case cases[] = {
      {"the square room", square_room()},
      {"four rooms", four_rooms()},
      {"a partition seg cut deeper, its line written as chosen", cut_partition(true)},
  };
  for (const Case& c : cases) {
    const LevelReport plain = validate_level(c.level);
    EXPECT_EQ(0, plain.fault_count()) << c.what << ":\n" << plain.text();
    const LevelReport strict = validate_level(c.level, builder_rules());
    EXPECT_EQ(0, strict.fault_count()) << c.what << " (builder rules):\n" << strict.text();
  }
}

// --- One fault planted in each row. ---

struct Plant {
  const char* what;
  LevelLumps (*fixture)();
  void (*plant)(LevelLumps&);
  const char* kind;
};

LevelLumps undone_fix() { return cut_partition(false); }

// Cuts the square room's first wall at (0, 128); the second piece starts
// at `start` (vertex 4 is the cut) with `offset`.
void cut_first_wall(LevelLumps& l, Vertex cut, int16_t offset) {
  l.vertices.push_back(cut);
  l.segs[0].v2 = 4;
  l.segs.insert(l.segs.begin() + 1, CheckSeg{4, 1, 0x4000, 0, 0, offset});
  l.ssectors[0].seg_count = 5;
}

// Swaps the children of node n, boxes and all.
void swap_children(LevelLumps& l, size_t n) {
  CheckNode& node = l.nodes[n];
  std::swap(node.right_child, node.left_child);
  int16_t box[4];
  std::memcpy(box, node.right_box, sizeof box);
  std::memcpy(node.right_box, node.left_box, sizeof box);
  std::memcpy(node.left_box, box, sizeof box);
}

TEST(Validator, FindsEachPlantedFault) {
  const Plant cases[] = {
      {"a linedef names a missing vertex", square_room, [](LevelLumps& l) { l.linedefs[1].v2 = 4; },
       "linedef vertex index"},
      {"a linedef names a missing sidedef", square_room, [](LevelLumps& l) { l.linedefs[2].right_side = 4; },
       "linedef sidedef index"},
      {"a sidedef names a missing sector", square_room, [](LevelLumps& l) { l.sidedefs[3].sector = 1; },
       "sidedef sector index"},
      {"a child names a missing subsector", square_room, [](LevelLumps& l) { l.nodes[0].right_child = leaf(2); },
       "node child index"},
      {"a node is its own child", square_room, [](LevelLumps& l) { l.nodes[0].left_child = 0; },
       "node not reached exactly once"},
      {"a subsector reached by two nodes", four_rooms, [](LevelLumps& l) { l.nodes[0].left_child = leaf(3); },
       "subsector not reached exactly once"},
      {"both children the same node", four_rooms, [](LevelLumps& l) { l.nodes[2].left_child = 1; },
       "node not reached exactly once"},
      {"a subsector without segs", square_room_with_empty_leaf, [](LevelLumps&) {}, kind::kEmptySubsector},
      {"one subsector and no node", square_room, [](LevelLumps& l) { l.nodes.clear(); }, "no node"},
      {"a subsector runs past SEGS", square_room, [](LevelLumps& l) { l.ssectors[0].seg_count = 5; },
       "subsector seg range"},
      {"a subsector leaves a seg out", square_room, [](LevelLumps& l) { l.ssectors[0].seg_count = 3; },
       "seg not in exactly one subsector"},
      {"two subsectors claim one seg", four_rooms, [](LevelLumps& l) { l.ssectors[1].first_seg = 3; },
       "seg not in exactly one subsector"},
      {"a seg names a missing vertex", square_room, [](LevelLumps& l) { l.segs[2].v2 = 4; }, "seg vertex index"},
      {"a seg names a missing linedef", square_room, [](LevelLumps& l) { l.segs[2].linedef = 4; }, "seg linedef index"},
      {"a seg on the back of a one-sided line", square_room, [](LevelLumps& l) { l.segs[2].side = 1; }, "seg side"},
      {"a seg angle two units off", square_room, [](LevelLumps& l) { l.segs[3].angle = 0x8002; }, "seg angle"},
      {"a split piece with the wrong offset", square_room,
       [](LevelLumps& l) {
         cut_first_wall(l, {0, 128}, 100);
       },
       "seg offset"},
      {"a split vertex off its wall", square_room,
       [](LevelLumps& l) {
         cut_first_wall(l, {3, 128}, 128);
       },
       "seg off its linedef"},
      {"pieces that overlap", square_room,
       [](LevelLumps& l) {
         cut_first_wall(l, {0, 128}, 128);
         l.vertices.push_back({0, 100});
         l.segs[1].v1 = 5;
         l.segs[1].offset = 100;
       },
       "linedef side not covered by its segs"},
      {"a wall turned round", square_room, [](LevelLumps& l) { std::swap(l.segs[3].v1, l.segs[3].v2); },
       kind::kNotConvex},
      {"the far wall in the left child", square_room,
       [](LevelLumps& l) {
         std::rotate(l.segs.begin(), l.segs.begin() + 2, l.segs.begin() + 3);
         l.ssectors = {{1, 0}, {3, 1}};
         l.nodes[0].right_child = leaf(1);
         l.nodes[0].left_child = leaf(0);
       },
       kind::kBeyondWrittenLine},
      {"the root's line written from the piece a deeper node cut", undone_fix, [](LevelLumps&) {},
       kind::kBeyondWrittenLine},
      {"a partition line without direction", four_rooms, [](LevelLumps& l) { l.nodes[2].dx = l.nodes[2].dy = 0; },
       "zero-length partition line with segs on its left"},
      {"the two rooms of a node swapped: points in the wrong sector", four_rooms,
       [](LevelLumps& l) { swap_children(l, 0); }, kind::kHalfGrid.wrong},
      {"a right box too small", square_room, [](LevelLumps& l) { l.nodes[0].right_box[kBoxRight] = 255; },
       kind::kNodeBox},
      {"no BLOCKMAP", square_room, [](LevelLumps& l) { l.blockmap.clear(); }, "empty BLOCKMAP"},
      {"a grid one block too narrow", square_room, [](LevelLumps& l) { l.blockmap[0] = 120; },
       "BLOCKMAP grid misses a vertex"},
      {"an offset beyond the lump", square_room, [](LevelLumps& l) { l.blockmap[4] = 43; }, "BLOCKMAP offset"},
      {"a line past the last linedef", square_room, [](LevelLumps& l) { l.blockmap[15] = 4; }, "BLOCKMAP list"},
      {"a list without its end", square_room, [](LevelLumps& l) { l.blockmap.back() = 2; }, "BLOCKMAP list"},
      {"line 3 left out of block (1, 0), which it runs through", square_room,
       [](LevelLumps& l) {
         l.blockmap = blockmap_words(-8, -8, 3, 3, {{0, 3}, {}, {2, 3}, {0}, {}, {2}, {0, 1}, {1}, {1, 2}});
       },
       kind::kBlockMissing},
      {"line 1, the top wall, listed in block (1, 0) at the bottom", square_room,
       [](LevelLumps& l) {
         l.blockmap = blockmap_words(-8, -8, 3, 3, {{0, 3}, {1, 3}, {2, 3}, {0}, {}, {2}, {0, 1}, {1}, {1, 2}});
       },
       kind::kBlockFar},
  };
  for (const Plant& c : cases) {
    LevelLumps level = c.fixture();
    c.plant(level);
    const LevelReport report = validate_level(level);
    ASSERT_TRUE(report.faults.count(c.kind)) << c.what << ":\n" << report.text();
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

// --- The builder's own rules: no faults by default, each found with the option. ---

TEST(Validator, FindsEachBrokenBuilderRuleOnlyWhenAsked) {
  const Plant cases[] = {
      {"the right child numbered before the left", four_rooms,
       [](LevelLumps& l) {
         std::swap(l.ssectors[0], l.ssectors[1]);  // A, the right child of node 0, first
         l.nodes[0].right_child = leaf(0);
         l.nodes[0].left_child = leaf(1);
       },
       "builder rule: subsector numbering"},
      {"the node of the right subtree numbered first", four_rooms,
       [](LevelLumps& l) {
         std::swap(l.nodes[0], l.nodes[1]);
         l.nodes[2].right_child = 0;
         l.nodes[2].left_child = 1;
       },
       "builder rule: node numbering"},
      {"SEGS holding the second subsector first", four_rooms,
       [](LevelLumps& l) {
         std::rotate(l.segs.begin(), l.segs.begin() + 4, l.segs.begin() + 8);
         l.ssectors[0].first_seg = 4;
         l.ssectors[1].first_seg = 0;
       },
       "builder rule: SEGS not in subsector order"},
      {"two segs of a subsector out of linedef order", four_rooms,
       [](LevelLumps& l) { std::swap(l.segs[4], l.segs[5]); }, "builder rule: seg order within a subsector"},
      {"a written line that no seg runs along end to end", four_rooms, [](LevelLumps& l) { l.nodes[0].dx = 64; },
       "builder rule: node without its partition seg"},
      // (1, 1/3) rounds to (1, 0).
      {"a split vertex rounded the wrong way", [] { return cut_partition(true); },
       [](LevelLumps& l) {
         l.vertices[2] = {1, -1};
       },
       "builder rule: split vertex rounding"},
      {"a split piece's offset one too many", [] { return cut_partition(true); },
       [](LevelLumps& l) { l.segs[3].offset = 2; }, "builder rule: seg offset"},
      {"a seg angle one unit off", square_room, [](LevelLumps& l) { l.segs[0].angle = 0x4001; },
       "builder rule: seg angle"},
      {"a box wider than its subtree", square_room, [](LevelLumps& l) { l.nodes[0].right_box[kBoxRight] = 257; },
       "builder rule: node box is not its subtree's bounds"},
      {"a block's lines out of order", square_room, [](LevelLumps& l) { std::swap(l.blockmap[14], l.blockmap[15]); },
       "builder rule: BLOCKMAP list order"},
      {"an unused word between two lists", square_room,
       [](LevelLumps& l) {
         l.blockmap.insert(l.blockmap.begin() + 17, 0xFFFF);
         for (size_t b = 1; b < 9; ++b) ++l.blockmap[4 + b];
       },
       "builder rule: BLOCKMAP list layout"},
      {"a grid a column wider than the lines need", square_room,
       [](LevelLumps& l) {
         l.blockmap =
             blockmap_words(-136, -8, 4, 3, {{}, {0, 3}, {3}, {2, 3}, {}, {0}, {}, {2}, {}, {0, 1}, {1}, {1, 2}});
       },
       "builder rule: BLOCKMAP grid"},
  };
  for (const Plant& c : cases) {
    LevelLumps level = c.fixture();
    c.plant(level);
    const LevelReport plain = validate_level(level);
    EXPECT_EQ(0, plain.fault_count()) << c.what << ":\n" << plain.text();
    const LevelReport strict = validate_level(level, builder_rules());
    ASSERT_TRUE(strict.faults.count(c.kind)) << c.what << ":\n" << strict.text();
    EXPECT_FALSE(strict.faults.at(c.kind).examples.empty()) << c.what;
  }
}

// --- The one-unit tolerance against written lines and within subsectors. ---

TEST(Validator, SegEndsNearAWrittenLineByDistanceAndCause) {
  struct Case {
    const char* what;
    Vertex near;
    bool split;
    const char* expected;  // the one kind of fault or note the side check reports, or null
    bool fault;
  };
  const Case cases[] = {
      // d = 1000 y - x over |(1000, 1)|: distances in thousandths of a unit.
      {"a map vertex on the right side", {300, 0}, false, nullptr, false},
      {"a map vertex 0.7 units beyond", {300, 1}, false, kind::kNoteMapVertex, false},
      {"a map vertex 1.7 units beyond", {300, 2}, false, kind::kBeyondWrittenLine, true},
      {"a split vertex 0.5 units beyond", {501, 1}, true, kind::kNoteSplitVertex, false},
      {"a split vertex 1.5 units beyond: rounded across", {501, 2}, true, kind::kBeyondByRounding, true},
      {"a split vertex 2.5 units beyond", {501, 3}, true, kind::kBeyondWrittenLine, true},
  };
  const char* const side_kinds[] = {kind::kNoteMapVertex, kind::kNoteSplitVertex, kind::kBeyondWrittenLine,
                                    kind::kBeyondByRounding};
  for (const Case& c : cases) {
    const LevelReport report = validate_level(near_the_line(c.near, c.split));
    for (const char* k : side_kinds) {
      const int64_t n = report.faults_of(k) + report.notes_of(k);
      EXPECT_EQ(c.expected && std::strcmp(k, c.expected) == 0 ? 1 : 0, n) << c.what << ", " << k << ":\n"
                                                                           << report.text();
    }
    EXPECT_EQ(c.fault ? 1 : 0, report.fault_count()) << c.what << ":\n" << report.text();
  }
}

TEST(Validator, SubsectorConvexWithinAUnit) {
  struct Case {
    const char* what;
    Vertex a, b;
    bool convex;
  };
  const Case cases[] = {
      // (2, 1) lies 0.71 units onto the left of the line x + y = 2.
      {"an end 0.71 units onto the left", {2, 1}, {1, 0}, true},
      {"a seg crossing the line, 0.71 units beyond", {2, 1}, {1, -1}, true},
      {"a seg 2.1 units onto the left", {3, 2}, {2, 1}, false},
      {"a seg on the right", {0, -5}, {-3, -1}, true},
  };
  for (const Case& c : cases) {
    const LevelReport report = validate_level(two_seg_leaf(c.a, c.b));
    EXPECT_EQ(!c.convex, report.faults_of(kind::kNotConvex) > 0) << c.what << ":\n" << report.text();
  }
  EXPECT_GT(validate_level(two_seg_leaf({2, 1}, {1, 0})).notes_of(kind::kNoteLeaf), 0);
}

// --- BLOCKMAP coverage by exact geometry. ---

// Lines given by their end points, each over its own two vertices, with no
// tree: only the BLOCKMAP faults count.
LevelLumps lines_only(const std::vector<std::pair<Vertex, Vertex>>& lines) {
  LevelLumps level;
  level.name = "E1M1";
  level.has_sides = false;
  for (const auto& [a, b] : lines) {
    const int16_t v = static_cast<int16_t>(level.vertices.size());
    level.vertices.push_back(a);
    level.vertices.push_back(b);
    level.linedefs.push_back(CheckLine{v, v + 1, 1, 0, 0, 0, -1});
  }
  return level;
}

int64_t blockmap_faults(const LevelReport& report) {
  int64_t n = 0;
  for (const auto& [k, fault] : report.faults) {
    if (k.rfind("BLOCKMAP", 0) == 0) n += fault.count;
  }
  return n;
}

// Each row: one line, the blocks that list it, and whether a block it runs
// through is missing and a listed block far from it.
TEST(Validator, BlockmapCoverage) {
  struct Case {
    const char* what;
    std::pair<Vertex, Vertex> line;
    int16_t x0, y0;
    uint16_t columns, rows;
    std::vector<int> listed;  // block indices
    bool missing, far;
  };
  const Case cases[] = {
      // (0, 0) to (300, 300) from origin (-8, -8): through (0, 0), (1, 1),
      // (2, 2); (1, 0) and (2, 1) only at their top corners' edges.
      {"the walk's blocks of a diagonal", {{0, 0}, {300, 300}}, -8, -8, 3, 3, {0, 1, 4, 5, 8}, false, false},
      {"only the blocks it runs through", {{0, 0}, {300, 300}}, -8, -8, 3, 3, {0, 4, 8}, false, false},
      {"the middle block left out", {{0, 0}, {300, 300}}, -8, -8, 3, 3, {0, 1, 5, 8}, true, false},
      {"a block 90 units away", {{0, 0}, {300, 300}}, -8, -8, 3, 3, {0, 4, 6, 8}, false, true},
      // Along the edge between rows 0 and 1, over columns 0 and 1.
      {"along an edge, the row above", {{10, 128}, {200, 128}}, 0, 0, 2, 2, {2, 3}, false, false},
      {"along an edge, the row below", {{10, 128}, {200, 128}}, 0, 0, 2, 2, {0, 1}, false, false},
      {"along an edge, one of each", {{10, 128}, {200, 128}}, 0, 0, 2, 2, {0, 3}, false, false},
      {"along an edge, column 1 in neither", {{10, 128}, {200, 128}}, 0, 0, 2, 2, {0, 2}, true, false},
      // Through the corner (128, 128) from block (0, 0) into (1, 1),
      // ending on the corner of (2, 2).
      {"through a corner", {{0, 0}, {256, 256}}, 0, 0, 3, 3, {0, 4}, false, false},
      {"through a corner, the far block left out", {{0, 0}, {256, 256}}, 0, 0, 3, 3, {0}, true, false},
      // A steep line crossing from column 1 into column 0 at y 155 passes
      // through block (0, 1): the row-by-row walk, its row step truncated
      // (128000 / -72500 = -1 for a true -1.76), leaves it out.
      {"steep, the walk's blocks", {{130, 10}, {126, 300}}, 0, 0, 2, 3, {1, 3, 4, 5}, true, false},
      {"steep, every block it runs through", {{130, 10}, {126, 300}}, 0, 0, 2, 3, {1, 2, 3, 4, 5}, false, false},
      {"steep, its 0.4 units in block (1, 1) left out", {{130, 10}, {126, 300}}, 0, 0, 2, 3, {1, 2, 4, 5}, true,
       false},
  };
  for (const Case& c : cases) {
    LevelLumps level = lines_only({c.line});
    std::vector<std::vector<uint16_t>> lists(static_cast<size_t>(c.columns) * c.rows);
    for (const int b : c.listed) lists[static_cast<size_t>(b)] = {0};
    level.blockmap = blockmap_words(c.x0, c.y0, c.columns, c.rows, lists);
    const LevelReport report = validate_level(level);
    EXPECT_EQ(c.missing, report.faults_of(kind::kBlockMissing) > 0) << c.what << ":\n" << report.text();
    EXPECT_EQ(c.far, report.faults_of(kind::kBlockFar) > 0) << c.what << ":\n" << report.text();
    EXPECT_EQ(blockmap_faults(report), report.faults_of(kind::kBlockMissing) + report.faults_of(kind::kBlockFar))
        << c.what << ":\n" << report.text();
  }
}

// --- The point-in-sector grid. ---

TEST(Validator, SectorGridFindsWrongPointsWithTheirWay) {
  LevelLumps level = four_rooms();
  swap_children(level, 0);  // rooms C and A swapped below node 0
  const LevelReport report = validate_level(level);
  // A and C each hold the 15 x 15 points x, y = 8k + 0.5 from 8.5 to 120.5
  // units from their corner, and as many at 8k from 8 to 120: the others
  // lie within a unit of a wall.
  EXPECT_EQ(2 * 15 * 15, report.faults_of(kind::kHalfGrid.wrong)) << report.text();
  EXPECT_EQ(2 * 15 * 15, report.faults_of(kind::kIntegerGrid.wrong)) << report.text();
  EXPECT_EQ(4 * 15 * 15, report.half_grid.points);
  EXPECT_EQ(4 * 15 * 15, report.integer_grid.points);
  EXPECT_EQ(8, report.half_grid.step);
  EXPECT_EQ(8, report.integer_grid.step);
  ASSERT_FALSE(report.faults.at(kind::kHalfGrid.wrong).examples.empty());
  const std::string& first = report.faults.at(kind::kHalfGrid.wrong).examples[0];
  EXPECT_NE(std::string::npos, first.find("(8.5, 8.5): in sector 0, located in subsector 0 of sector 2"))
      << first;
  EXPECT_NE(std::string::npos, first.find("wrong way at node 0")) << first;
  const std::string& integer = report.faults.at(kind::kIntegerGrid.wrong).examples[0];
  EXPECT_NE(std::string::npos, integer.find("(8, 8): in sector 0, located in subsector 0 of sector 2")) << integer;
}

TEST(Validator, SectorGridLeavesUnsettledPointsAlone) {
  // Room A's west wall claims room C: along -x its points see C, along +x A.
  LevelLumps level = four_rooms();
  level.sidedefs[static_cast<size_t>(level.linedefs[6].right_side)].sector = 2;
  const LevelReport report = validate_level(level);
  EXPECT_EQ(0, report.faults_of(kind::kHalfGrid.wrong)) << report.text();
  EXPECT_EQ(0, report.faults_of(kind::kIntegerGrid.wrong)) << report.text();
  EXPECT_EQ(15 * 15, report.notes_of(kind::kHalfGrid.unsettled)) << report.text();
  EXPECT_EQ(15 * 15, report.notes_of(kind::kIntegerGrid.unsettled)) << report.text();
}

// The diamond room |x - 64| + |y - 64| < 32, one sector, one leaf. Rows of
// the integer grid pass through all four of its corners: through the side
// corners (32, 64) and (96, 64), where one wall goes up and one down,
// through the bottom corner, where both go up, and through the top one,
// where both go down. Its integer points a unit or more inside are those
// with |x - 64| + |y - 64| <= 24: 25 of them, 7 on the row y = 64.
LevelLumps diamond_room() {
  return hand_level(
      {{64, 32}, {96, 64}, {64, 96}, {32, 64}}, {{0, 3, 0, -1}, {3, 2, 0, -1}, {2, 1, 0, -1}, {1, 0, 0, -1}},
      {{{0, 0, 0, 3, 0}, {1, 0, 3, 2, 0}, {2, 0, 2, 1, 0}, {3, 0, 1, 0, 0}}}, {{64, 32, -32, 32, 0x8000, 0x8000}}, 1);
}

TEST(Validator, IntegerGridRowsThroughCorners) {
  const LevelReport report = validate_level(diamond_room());
  EXPECT_EQ(0, report.fault_count()) << report.text();
  EXPECT_EQ(25, report.integer_grid.points) << report.text();
  EXPECT_EQ(0, report.notes_of(kind::kIntegerGrid.unsettled)) << report.text();
  EXPECT_EQ(0, report.notes_of(kind::kHalfGrid.unsettled)) << report.text();
}

// Three rooms along the line y = x: A, the square (0, 0)-(128, 128), which
// the line crosses through open floor; B, a triangle beyond A's corner
// (128, 128) with a wall on the line; C, a triangle beyond the corner (0, 0)
// with a wall on the line facing the other way. The root divides on the
// line going up it; its left child divides on the same line going down,
// and puts C's wall on the line into a leaf of its own on its left. The
// engine sends a point exactly on a line that is neither axis-aligned to
// the left: the root sends the points of the line in A to its left, and
// the second node sends them on to its left too, into the leaf of C's
// wall, which holds no floor at all.
LevelLumps rooms_along_a_diagonal() {
  LevelLumps level = hand_level({{0, 0}, {0, 128}, {128, 128}, {128, 0}, {192, 192}, {192, 128}, {-64, -64}, {-64, 0}},
                                {{0, 1, 0, -1},
                                 {1, 2, 0, -1},
                                 {2, 3, 0, -1},
                                 {3, 0, 0, -1},  // A
                                 {2, 4, 1, -1},
                                 {4, 5, 1, -1},
                                 {5, 2, 1, -1},  // B
                                 {0, 6, 2, -1},
                                 {6, 7, 2, -1},
                                 {7, 0, 2, -1}},                                        // C
                                {{{7, 0, 0, 6, 0}},                                     // C's wall on the line
                                 {{8, 0, 6, 7, 0}, {9, 0, 7, 0, 0}},                    // C's others
                                 {{0, 0, 0, 1, 0}, {1, 0, 1, 2, 0}},                    // A above the line
                                 {{2, 0, 2, 3, 0}, {3, 0, 3, 0, 0}},                    // A below it
                                 {{4, 0, 2, 4, 0}, {5, 0, 4, 5, 0}, {6, 0, 5, 2, 0}}},  // B
                                {{0, 0, -64, 64, 0x8002, 0x8001},
                                 {0, 0, -64, -64, 0, 0x8000},
                                 {192, 128, -64, 0, 0x8004, 0x8003},
                                 {0, 0, 128, 128, 2, 1}},
                                3);
  return level;
}

TEST(Validator, PointsAndThingsOnAPartitionLine) {
  struct Case {
    const char* what;
    Vertex thing;
    bool judged;
    bool wrong;
  };
  const Case cases[] = {
      {"on the line in A: sent into C's leaf", {64, 64}, true, true},
      {"in A above the line", {32, 64}, true, false},
      {"in A below the line", {64, 32}, true, false},
      {"in B", {176, 144}, true, false},
      {"on A's west wall: within a unit", {0, 64}, false, false},
      {"a unit from A's east wall: judged", {127, 64}, true, false},
      {"outside every room", {300, 300}, false, false},
  };
  LevelLumps level = rooms_along_a_diagonal();
  for (const Case& c : cases) level.things.push_back(c.thing);
  const LevelReport report = validate_level(level);
  // The points of the line in A, (8, 8) to (120, 120) and (8.5, 8.5) to
  // (120.5, 120.5), and nothing else.
  EXPECT_EQ(15, report.faults_of(kind::kIntegerGrid.wrong)) << report.text();
  EXPECT_EQ(15, report.faults_of(kind::kHalfGrid.wrong)) << report.text();
  int64_t judged = 0, wrong = 0;
  for (const Case& c : cases) {
    judged += c.judged;
    wrong += c.wrong;
  }
  EXPECT_EQ(static_cast<int64_t>(std::size(cases)), report.things);
  EXPECT_EQ(judged, report.things_judged) << report.text();
  EXPECT_EQ(wrong, report.faults_of(kind::kThings.wrong)) << report.text();
  ASSERT_TRUE(report.faults.count(kind::kThings.wrong)) << report.text();
  EXPECT_NE(std::string::npos, report.faults.at(kind::kThings.wrong)
                                   .examples[0]
                                   .find("thing 0 at (64, 64): in sector 0, located in subsector 0 of sector 2"))
      << report.text();
  EXPECT_EQ(report.fault_count(), report.faults_of(kind::kIntegerGrid.wrong) + report.faults_of(kind::kHalfGrid.wrong) +
                                      report.faults_of(kind::kThings.wrong))
      << report.text();
}

// Two rooms on either side of the two-sided linedef from (0, 0) to (40,
// 13): A below it, B above it. The root divides on x = 20, cutting it at
// (20, 6.5), which rounds to (20, 7); each half is divided along the
// linedef's piece on that side. The integer point (21, 7) lies 0.17 units
// above the linedef, in B, but below the piece from (20, 7) to (40, 13):
// the engine finds it in A.
LevelLumps rounded_piece() {
  return hand_level({{0, 0}, {40, 13}, {40, 0}, {0, 13}, {20, 7}, {20, 0}, {20, 13}},
                    {{0, 1, 0, 1}, {1, 2, 0, -1}, {2, 0, 0, -1}, {3, 1, 1, -1}, {0, 3, 1, -1}},
                    {{{0, 1, 4, 0, 20}, {3, 0, 3, 6, 0}, {4, 0, 0, 3, 0}},   // B left of x = 20
                     {{0, 0, 0, 4, 0}, {2, 0, 5, 0, 20}},                    // A left of it
                     {{0, 1, 1, 4, 0}, {3, 0, 6, 1, 20}},                    // B right of it
                     {{0, 0, 4, 1, 21}, {1, 0, 1, 2, 0}, {2, 0, 2, 5, 0}}},  // A right of it
                    {{0, 0, 20, 7, 0x8001, 0x8000}, {20, 7, 20, 6, 0x8003, 0x8002}, {20, 0, 0, 13, 1, 0}}, 2);
}

TEST(Validator, PointsBeyondARoundedPieceAreNotes) {
  struct Case {
    const char* what;
    Vertex thing;
    int64_t rounded;  // the note
    int64_t judged;
  };
  const Case cases[] = {
      {"between the linedef and its piece", {21, 7}, 1, 0},
      {"on the piece's far side, clear of both", {21, 9}, 0, 1},
      {"on the linedef's near side, below the piece too", {30, 9}, 0, 0},
      {"in A, clear", {30, 4}, 0, 1},
  };
  for (const Case& c : cases) {
    LevelLumps level = rounded_piece();
    level.things = {c.thing};
    const LevelReport report = validate_level(level);
    EXPECT_EQ(0, report.fault_count()) << c.what << ":\n" << report.text();
    EXPECT_EQ(c.rounded, report.notes_of(kind::kThings.rounded)) << c.what << ":\n" << report.text();
    EXPECT_EQ(c.judged, report.things_judged) << c.what << ":\n" << report.text();
    if (c.rounded == 0) continue;
    const std::string& example = report.notes.at(kind::kThings.rounded).examples[0];
    EXPECT_EQ(0u, example.rfind("thing 0 at (21, 7): 0.17 units on the left of linedef 0 (sector 1), beyond its seg 5 "
                                "from (40, 13) to (20, 7); located in subsector 3 of sector 0",
                                0))
        << example;
  }
}

// The engine's side test, in 16.16 fixed point.
TEST(Validator, EngineSideTest) {
  struct Case {
    const char* what;
    CheckNode node;
    double x, y;
    int side;  // 0 right (front), 1 left (back)
  };
  auto line = [](int16_t x, int16_t y, int16_t dx, int16_t dy) {
    CheckNode n{};
    n.x = x;
    n.y = y;
    n.dx = dx;
    n.dy = dy;
    return n;
  };
  const Case cases[] = {
      {"up the y axis, a point on its left", line(0, 0, 0, 64), -0.5, 10, 1},
      {"up the y axis, a point on its right", line(0, 0, 0, 64), 0.5, 10, 0},
      {"up the y axis, a point on it: back", line(0, 0, 0, 64), 0, 10, 1},
      {"down the y axis, a point on it: front", line(0, 0, 0, -64), 0, 10, 0},
      {"along +x, a point above", line(0, 0, 64, 0), 3, 0.5, 1},
      {"along +x, a point on it: front", line(0, 0, 64, 0), 3, 0, 0},
      {"a diagonal, below it", line(0, 0, 10, 10), 1, 0, 0},
      {"a diagonal, above it", line(0, 0, 10, 10), 0, 1, 1},
      {"a diagonal, on it: back", line(0, 0, 10, 10), 5, 5, 1},
      {"decided by signs alone", line(0, 0, 10, 10), -1, 5, 1},
      // Exactly 4 * 0.5 - 1 * 2.5 < 0: front; the products 2.5 and 2.0
      // lose their fractions, tie and go to the back.
      {"products that lose their fractions", line(0, 0, 4, 1), 2.5, 0.5, 1},
      {"no direction: every point to the front", line(5, 5, 0, 0), -100, 7, 0},
  };
  for (const Case& c : cases) {
    const int32_t x = static_cast<int32_t>(c.x * 65536);
    const int32_t y = static_cast<int32_t>(c.y * 65536);
    EXPECT_EQ(c.side, validate_point_on_side(x, y, c.node)) << c.what;
  }
}

// --- Exact geometry. ---

TEST(ValidatorGeometry, AnglesRoundedToTheNearestUnit) {
  struct Case {
    int64_t dx, dy;
    uint16_t angle;
  };
  const Case cases[] = {
      {10, 0, 0x0000},     {0, 10, 0x4000},     {-10, 0, 0x8000},    {0, -10, 0xC000},
      {10, 10, 0x2000},    {10, -10, 0xE000},   {3, 1, 0x0D1C},      {-3, -1, 0x8D1C},
      {1000, 1, 0x000A},   {1000, -1, 0xFFF6},  {-1000, 1, 0x7FF6},  {-1000, -1, 0x800A},
      {0, 0, 0x0000},      {-32768, 1, 0x8000}, {-32768, -1, 0x8000}};
  for (const Case& c : cases) {
    EXPECT_EQ(GeoAngleFit::kRounded, geo_angle_fit(c.dx, c.dy, c.angle)) << c.dx << ", " << c.dy;
    EXPECT_EQ(GeoAngleFit::kOther, geo_angle_fit(c.dx, c.dy, static_cast<uint16_t>(c.angle + 1)))
        << c.dx << ", " << c.dy;
    EXPECT_EQ(GeoAngleFit::kOther, geo_angle_fit(c.dx, c.dy, static_cast<uint16_t>(c.angle - 1)))
        << c.dx << ", " << c.dy;
  }
  EXPECT_NEAR(-1.0, geo_angle_gap(3, 1, 0x0D1D), 0.5);
  EXPECT_NEAR(0.0, geo_angle_gap(3, 1, 0x0D1C), 0.5);
}

TEST(ValidatorGeometry, RoundingAndMeetingPoints) {
  struct Rounding {
    int64_t num, den, rounded;
  };
  const Rounding roundings[] = {{5, 2, 3}, {-5, 2, -3}, {5, -2, -3}, {-1, 2, -1}, {1, 2, 1},
                                {7, 3, 2}, {-7, 3, -2}, {0, 5, 0},   {8, 4, 2},   {-9, 6, -2}};
  for (const Rounding& r : roundings) EXPECT_EQ(r.rounded, geo_round_half_away(r.num, r.den)) << r.num << "/" << r.den;
  int64_t x = 0, y = 0, den = 0;
  ASSERT_TRUE(geo_intersect({0, 0}, {10, 0}, {5, -5}, {5, 5}, &x, &y, &den));
  EXPECT_EQ(5, geo_round_half_away(x, den));
  EXPECT_EQ(0, geo_round_half_away(y, den));
  // The line x = 1 meets (0, 0) to (30, 10) at (1, 1/3).
  ASSERT_TRUE(geo_intersect({1, -100}, {1, -10}, {0, 0}, {30, 10}, &x, &y, &den));
  EXPECT_EQ(den, 3 * y);
  EXPECT_EQ(den, x);
  EXPECT_FALSE(geo_intersect({0, 0}, {10, 0}, {0, 5}, {10, 5}, &x, &y, &den));
  for (const uint64_t v : {0ull, 1ull, 15ull, 16ull, 17ull, 4294967295ull, 4294967296ull, 1ull << 62}) {
    const uint64_t r = geo_isqrt(v);
    EXPECT_LE(r * r, v);
    EXPECT_GT((r + 1) * (r + 1), v);
  }
}

TEST(ValidatorGeometry, OneUnitAndOpenSquares) {
  // (3, 4) has length 5: a cross product of 5 is one unit.
  EXPECT_TRUE(geo_unit_or_more(5, 3, 4));
  EXPECT_TRUE(geo_unit_or_more(-5, 3, 4));
  EXPECT_FALSE(geo_unit_or_more(4, 3, 4));
  EXPECT_FALSE(geo_unit_or_more(0, 0, 0));
  struct Square {
    const char* what;
    int64_t x1, y1, dx, dy;
    bool crosses;
  };
  // The square (0, 128) x (0, 128).
  const Square squares[] = {
      {"through the middle", -10, 64, 200, 0, true},
      {"along its bottom edge", -10, 0, 200, 0, false},
      {"through its corner only", -10, 10, 20, -20, false},
      {"ending on its edge from outside", 64, -50, 0, 50, false},
      {"ending just inside", 64, -50, 0, 51, true},
      {"a point inside", 5, 5, 0, 0, true},
      {"a point on the edge", 0, 5, 0, 0, false},
      {"through its corner point (128, 0)", 127, -1, 2, 2, false},
      {"cutting across its corner", 126, -1, 3, 3, true},
  };
  for (const Square& s : squares) {
    EXPECT_EQ(s.crosses, geo_crosses_open_square(s.x1, s.y1, s.dx, s.dy, 0, 0, 128)) << s.what;
  }
  EXPECT_TRUE(geo_meets_closed_box(-10, 0, 200, 0, 0, 0, 128, 128));
  EXPECT_FALSE(geo_meets_closed_box(-10, -1, 200, 0, 0, 0, 128, 128));
  EXPECT_DOUBLE_EQ(1.0, geo_box_distance(-10, -1, 200, 0, 0, 0, 128, 128));
}

// --- The readers. ---

// A lump's bytes, every 16-bit field at `words` written little-endian.
template <class Record>
std::vector<uint8_t> le_bytes(const std::vector<Record>& records, std::initializer_list<size_t> words) {
  std::vector<uint8_t> bytes(records.size() * sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) {
    uint8_t* at = bytes.data() + i * sizeof(Record);
    std::memcpy(at, &records[i], sizeof(Record));
    for (const size_t offset : words) {
      uint16_t v;
      std::memcpy(&v, at + offset, 2);
      at[offset] = static_cast<uint8_t>(v & 0xFF);
      at[offset + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  return bytes;
}

template <class Record>
std::vector<uint8_t> le_words(const std::vector<Record>& records) {
  std::vector<size_t> offsets;
  for (size_t o = 0; o < sizeof(Record); o += 2) offsets.push_back(o);
  std::vector<uint8_t> bytes(records.size() * sizeof(Record));
  for (size_t i = 0; i < records.size(); ++i) {
    uint16_t words[sizeof(Record) / 2];
    std::memcpy(words, &records[i], sizeof(Record));
    for (size_t w = 0; w < sizeof(Record) / 2; ++w) {
      bytes[i * sizeof(Record) + 2 * w] = static_cast<uint8_t>(words[w] & 0xFF);
      bytes[i * sizeof(Record) + 2 * w + 1] = static_cast<uint8_t>(words[w] >> 8);
    }
  }
  return bytes;
}

// The working records as vanilla records: indices kept to their low 16
// bits, a leaf child as 0x8000 | k, a missing side as 0xFFFF.
std::vector<LineDef> vanilla_lines(const std::vector<CheckLine>& lines) {
  std::vector<LineDef> out;
  for (const CheckLine& l : lines) {
    out.push_back(LineDef{static_cast<int16_t>(l.v1), static_cast<int16_t>(l.v2), l.flags, l.special, l.tag,
                          static_cast<uint16_t>(l.right_side), static_cast<int16_t>(l.left_side)});
  }
  return out;
}
std::vector<Seg> vanilla_segs(const std::vector<CheckSeg>& segs) {
  std::vector<Seg> out;
  for (const CheckSeg& s : segs) {
    out.push_back(Seg{static_cast<int16_t>(s.v1), static_cast<int16_t>(s.v2), s.angle, static_cast<int16_t>(s.linedef),
                      s.side, s.offset});
  }
  return out;
}
std::vector<SSector> vanilla_subsectors(const std::vector<CheckSubsector>& subsectors) {
  std::vector<SSector> out;
  for (const CheckSubsector& s : subsectors) {
    out.push_back(SSector{static_cast<int16_t>(s.seg_count), static_cast<uint16_t>(s.first_seg)});
  }
  return out;
}
std::vector<Node> vanilla_nodes(const std::vector<CheckNode>& nodes) {
  auto child = [](uint32_t c) {
    return static_cast<uint16_t>((c & kCheckLeaf) != 0 ? (kSubsectorFlag | (c & 0x7FFFu)) : (c & 0xFFFFu));
  };
  std::vector<Node> out;
  for (const CheckNode& n : nodes) {
    Node v{n.x, n.y, n.dx, n.dy, {}, {}, child(n.right_child), child(n.left_child)};
    std::memcpy(v.right_box, n.right_box, sizeof v.right_box);
    std::memcpy(v.left_box, n.left_box, sizeof v.left_box);
    out.push_back(v);
  }
  return out;
}

// The level's lumps in a WAD under the marker `name`, each thing of type 1
// facing east.
std::vector<WadLump> level_lumps(const LevelLumps& level, const std::string& name = "E1M1") {
  std::vector<Thing> things;
  for (const Vertex& t : level.things) {
    things.push_back(Thing{static_cast<uint16_t>(t.x), static_cast<uint16_t>(t.y), 0, 1, 7});
  }
  std::vector<WadLump> lumps;
  lumps.push_back(wadfile_lump(name, {}));
  lumps.push_back(wadfile_lump("THINGS", le_words(things)));
  lumps.push_back(wadfile_lump("LINEDEFS", le_words(vanilla_lines(level.linedefs))));
  lumps.push_back(wadfile_lump("SIDEDEFS", le_bytes(level.sidedefs, {0, 2, 28})));
  lumps.push_back(wadfile_lump("VERTEXES", le_words(level.vertices)));
  lumps.push_back(wadfile_lump("SEGS", le_words(vanilla_segs(level.segs))));
  lumps.push_back(wadfile_lump("SSECTORS", le_words(vanilla_subsectors(level.ssectors))));
  lumps.push_back(wadfile_lump("NODES", le_words(vanilla_nodes(level.nodes))));
  lumps.push_back(wadfile_lump("SECTORS", std::vector<uint8_t>(level.sector_count * sizeof(Sector), 0)));
  lumps.push_back(wadfile_lump("REJECT", {}));
  lumps.push_back(wadfile_lump("BLOCKMAP", le_words(level.blockmap)));
  return lumps;
}

WadFile level_wad(const LevelLumps& level) {
  WadFile wad;
  wad.lumps = level_lumps(level);
  return wad;
}

TEST(Validator, ReadsAWad) {
  LevelLumps room = square_room();
  room.things = {{128, 64}, {-300, 4}};  // one in the room, one outside
  WadFile wad = level_wad(room);
  const ValidateReport good = validate_wad(wadfile_bytes(wad));
  ASSERT_EQ(1u, good.levels.size());
  EXPECT_EQ(0, good.fault_count()) << good.text();
  EXPECT_EQ(2, good.levels[0].things);
  EXPECT_EQ(1, good.levels[0].things_judged);
  // Its bytes as a little-endian file holds them, whatever the host: the
  // top wall's end vertex index, 2, is the bytes 02 00 at offset 16.
  EXPECT_EQ(2, wad.lumps[2].data[16]);
  EXPECT_EQ(0, wad.lumps[2].data[17]);
  // The sector grid read the sidedefs and sectors: a sidedef naming a
  // missing sector is found.
  wad.lumps[3].data[28] = 7;
  EXPECT_EQ(1, validate_wad(wadfile_bytes(wad)).levels[0].faults_of("sidedef sector index"));
  wad.lumps[3].data[28] = 0;
  // A SEGS lump cut in the middle of a record.
  wad.lumps[5].data.pop_back();
  const ValidateReport cut = validate_wad(wadfile_bytes(wad));
  ASSERT_EQ(1u, cut.levels.size());
  EXPECT_EQ(1, cut.levels[0].faults_of("lump size")) << cut.text();
  // The BLOCKMAP left out: the level keeps its shape, and an empty BLOCKMAP
  // is a fault.
  wad.lumps.pop_back();
  const ValidateReport no_blockmap = validate_wad(wadfile_bytes(wad));
  ASSERT_EQ(1u, no_blockmap.levels.size()) << no_blockmap.text();
  EXPECT_EQ(1, no_blockmap.levels[0].faults_of("empty BLOCKMAP")) << no_blockmap.text();
}

TEST(Validator, ReadsAPatchLevel) {
  // The square room as a patch file: sections 1 (THINGS), 2 (LINEDEFS), 3
  // (SIDEDEFS, names that hold spaces), 4, 5, 6, 7 and 8 (SECTORS).
  const std::string patch =
      "1 2 1 1.00\n000 0040 0080 090 0001 07\n%\n"
      "1 2 2 1.00\n000 0000 0001 0001 0000 0000 0000 ffff\n001 0001 0002 0001 0000 0000 0001 ffff\n"
      "002 0002 0003 0001 0000 0000 0002 ffff\n003 0003 0000 0001 0000 0000 0003 ffff\n%\n"
      "1 2 3 1.00\n000 0000 0000 -        -        STARTAN3 000\n001 0000 0000 -        -        STARTAN3 000\n"
      "002 0010 0000 -        -        STARTAN3 000\n003 0000 0000 -        -        STARTAN3 000\n%\n"
      "1 2 4 1.00\n000 0000 0000\n001 0000 0100\n002 0100 0100\n003 0100 0000\n%\n"
      "1 2 5 1.00\n000 0000 0001 4000 0000 0000 0000\n001 0001 0002 0000 0001 0000 0000\n"
      "002 0002 0003 c000 0002 0000 0000\n003 0003 0000 8000 0003 0000 0000\n%\n"
      "1 2 6 1.00\n000 0004 0000\n%\n"
      "1 2 7 1.00\n000 0000 0000 0000 0100 0100 0000 0000 0100 0100 0000 0000 0100 8000 8000\n%\n"
      "1 2 8 1.00\n000 0000 0080 FLOOR4_8 CEIL3_5  00a0 0000 0000\n";
  LevelLumps level;
  std::string error;
  ASSERT_TRUE(validate_patch_level(patch, &level, &error)) << error;
  EXPECT_EQ("E2M3", level.name);
  EXPECT_EQ(4u, level.sidedefs.size());
  EXPECT_EQ(0x10, level.sidedefs[2].x_offset);
  EXPECT_EQ(1u, level.sector_count);
  EXPECT_FALSE(level.has_blockmap);
  ASSERT_EQ(1u, level.things.size());
  EXPECT_EQ(0x40, level.things[0].x);
  EXPECT_EQ(0x80, level.things[0].y);
  const LevelReport report = validate_level(level, builder_rules());
  EXPECT_EQ(0, report.fault_count()) << report.text();
  EXPECT_FALSE(validate_patch_level("1 2 4 1.00\n000 0000\n", &level, &error));
  // A patch file and a WAD file through the one entry.
  const ValidateReport from_text = validate_file(std::vector<uint8_t>(patch.begin(), patch.end()));
  ASSERT_EQ(1u, from_text.levels.size());
  EXPECT_EQ("E2M3", from_text.levels[0].name);
  EXPECT_EQ(1u, validate_file(wadfile_bytes(level_wad(square_room()))).levels.size());
}

// --- Which entries are levels, and which levels are judged. ---

// A marker and the lumps after it, by name, each empty.
std::vector<WadLump> named(std::initializer_list<const char*> names) {
  std::vector<WadLump> lumps;
  for (const char* name : names) lumps.push_back(wadfile_lump(name, {}));
  return lumps;
}

WadFile wad_of(std::initializer_list<std::vector<WadLump>> parts) {
  WadFile wad;
  for (const std::vector<WadLump>& part : parts) wad.lumps.insert(wad.lumps.end(), part.begin(), part.end());
  return wad;
}

TEST(Validator, LevelsByShape) {
  struct Case {
    const char* what;
    WadFile wad;
    std::vector<std::string> levels;  // names, "-" leading the ones not checked
    std::vector<std::string> passed;  // the start of each passed-over line
  };
  const LevelLumps room = square_room();
  const std::vector<WadLump> editor_lumps = named({"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SECTORS"});
  std::vector<WadLump> editor = {wadfile_lump("MAP07", {})};
  editor.insert(editor.end(), editor_lumps.begin(), editor_lumps.end());
  const char unprintable[] = {'E', 1, 'M', '1', 0};
  const Case cases[] = {
      {"E1M1", wad_of({level_lumps(room)}), {"E1M1"}, {}},
      {"names the program's options do not take",
       wad_of({level_lumps(room, "E1M10"), level_lumps(room, "MAP100"), level_lumps(room, "TESTMAP"),
               level_lumps(room, "E1M1BAK")}),
       {"E1M10", "MAP100", "TESTMAP", "E1M1BAK"},
       {}},
      {"an unprintable byte in the name", wad_of({level_lumps(room, unprintable)}), {"E\\x01M1"}, {}},
      {"a marker name before an ordinary lump",
       wad_of({named({"MAP01", "PLAYPAL"})}),
       {},
       {"MAP01: passed over, not a level: the entry after it, entry 1 (PLAYPAL), is no level lump"}},
      {"another name before an ordinary lump", wad_of({named({"TESTMAP", "PLAYPAL"})}), {}, {}},
      {"a marker name before half a level",
       wad_of({named({"E1M1", "THINGS", "LINEDEFS"})}),
       {},
       {"E1M1: passed over, not a level: it lacks SIDEDEFS, VERTEXES and SECTORS"}},
      {"another name before half a level", wad_of({named({"TESTMAP", "THINGS", "LINEDEFS"})}), {}, {}},
      {"lumps out of order",
       wad_of({named({"E1M2", "THINGS", "SIDEDEFS", "LINEDEFS", "VERTEXES", "SECTORS"})}),
       {},
       {"E1M2: passed over, not a level: entry 3 (LINEDEFS) comes after its SIDEDEFS"}},
      {"an editor's level, not built", wad_of({editor}), {"-MAP07"}, {}},
      {"a Hexen level", wad_of({level_lumps(room, "MAP01"), named({"BEHAVIOR"})}), {"MAP01"}, {}},
      {"a UDMF level", wad_of({named({"MAP01", "TEXTMAP", "ENDMAP"})}), {"-MAP01"}, {}},
      {"two levels and a lump between",
       wad_of({level_lumps(room, "E1M1"), named({"DEMO1"}), level_lumps(room, "E1M2")}),
       {"E1M1", "E1M2"},
       {}},
  };
  for (const Case& c : cases) {
    const ValidateReport report = validate_wad(wadfile_bytes(c.wad));
    EXPECT_TRUE(report.error.empty()) << c.what << ": " << report.error;
    std::vector<std::string> levels;
    for (const LevelReport& level : report.levels) levels.push_back((level.checked() ? "" : "-") + level.name);
    EXPECT_EQ(c.levels, levels) << c.what << ":\n" << report.text();
    ASSERT_EQ(c.passed.size(), report.passed_over.size()) << c.what << ":\n" << report.text();
    for (size_t i = 0; i < c.passed.size(); ++i) {
      EXPECT_EQ(0u, report.passed_over[i].rfind(c.passed[i], 0)) << c.what << ": " << report.passed_over[i];
    }
    // The rule the renamer follows is the same: only a MAPnn that begins
    // a level is renamed.
    std::vector<uint8_t> renamed = wadfile_bytes(c.wad);
    std::string error;
    int maps = 0;
    for (const std::string& name : levels) maps += name.rfind("MAP0", 0) == 0 || name.rfind("-MAP0", 0) == 0;
    EXPECT_EQ(maps, maprename_apply(&renamed, &error)) << c.what << ": " << error;
  }
}

TEST(Validator, LevelsItDoesNotJudge) {
  struct Case {
    const char* what;
    std::vector<WadLump> lumps;
    const char* why;  // the start of the reason, for the whole level or a part
    bool in_part;     // the level is judged, but not all of it
  };
  const LevelLumps room = square_room();
  auto with_nodes = [&](const char* start) {
    std::vector<WadLump> lumps = level_lumps(room);
    lumps[7].data.assign(start, start + 4);
    lumps[7].data.resize(40, 0);
    lumps[5].data.clear();
    lumps[6].data.clear();
    return lumps;
  };
  auto with_gl = [&](bool normal_nodes) {
    std::vector<WadLump> lumps = level_lumps(room);
    if (!normal_nodes) {
      for (const size_t k : {5, 6, 7}) lumps[k].data.clear();
    }
    for (const char* name : {"GL_E1M1", "GL_VERT", "GL_SEGS", "GL_SSECT", "GL_NODES"}) {
      lumps.push_back(wadfile_lump(name, {1, 2, 3, 4}));
    }
    return lumps;
  };
  auto unbuilt = [&] {
    std::vector<WadLump> lumps = level_lumps(room);
    for (const size_t k : {5, 6, 7}) lumps[k].data.clear();
    return lumps;
  };
  const Case cases[] = {
      {"compressed GL nodes in NODES", with_nodes("ZGLN"), "its NODES hold extended nodes (ZGLN)", false},
      {"no SEGS, SSECTORS or NODES", unbuilt(), "not built", false},
      {"GL nodes and no others", with_gl(false), "its only nodes are GL nodes (GL_E1M1)", false},
      {"GL nodes beside the normal ones", with_gl(true), "its GL nodes (GL_E1M1", true},
  };
  for (const Case& c : cases) {
    WadFile wad;
    wad.lumps = c.lumps;
    const ValidateReport report = validate_wad(wadfile_bytes(wad));
    ASSERT_EQ(1u, report.levels.size()) << c.what;
    const LevelReport& level = report.levels[0];
    EXPECT_EQ(c.in_part, level.checked()) << c.what << ":\n" << report.text();
    const std::string why = c.in_part ? (level.unchecked.empty() ? "" : level.unchecked[0]) : level.not_checked;
    EXPECT_EQ(0u, why.rfind(c.why, 0)) << c.what << ": " << why;
    EXPECT_EQ(0, report.fault_count()) << c.what << ":\n" << report.text();
    EXPECT_EQ(3, report.exit_status()) << c.what;
    // Beside a level with a fault, the fault decides.
    LevelLumps broken = square_room();
    broken.segs[3].angle = 0x8002;
    std::vector<WadLump> more = level_lumps(broken, "E1M2");
    wad.lumps.insert(wad.lumps.end(), more.begin(), more.end());
    EXPECT_EQ(1, validate_wad(wadfile_bytes(wad)).exit_status()) << c.what;
  }
}

// Levels whose directory entries share one level's lumps are judged once
// and reported under each name.
TEST(Validator, SharedLumpsJudgedOnce) {
  LevelLumps broken = four_rooms();
  swap_children(broken, 0);
  WadFile wad = level_wad(broken);
  std::vector<uint8_t> image = wadfile_bytes(wad);
  // A second directory that names the level's lumps three times over.
  std::vector<uint8_t> directory(image.begin() + static_cast<std::ptrdiff_t>(image.size() - 16 * 11), image.end());
  for (const char* name : {"E1M2", "E1M3"}) {
    std::vector<uint8_t> copy = directory;
    for (size_t k = 0; k < 8; ++k) copy[8 + k] = k < 4 ? static_cast<uint8_t>(name[k]) : 0;
    image.insert(image.end(), copy.begin(), copy.end());
  }
  image[4] = 33;
  const ValidateReport report = validate_wad(image);
  ASSERT_EQ(3u, report.levels.size()) << report.text();
  const char* names[] = {"E1M1", "E1M2", "E1M3"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(names[i], report.levels[i].name);
    EXPECT_EQ(2 * 15 * 15, report.levels[i].faults_of(kind::kHalfGrid.wrong)) << report.text();
  }
}

// --- The verdict. ---

TEST(Validator, VerdictOnTheLastLine) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    const char* last_line;
    int status;
  };
  const LevelLumps room = square_room();
  LevelLumps broken = square_room();
  broken.segs[3].angle = 0x8002;  // one fault
  auto bytes = [](std::initializer_list<std::vector<WadLump>> parts) { return wadfile_bytes(wad_of(parts)); };
  std::vector<WadLump> gl = level_lumps(room, "E1M2");
  for (const char* name : {"GL_E1M2", "GL_VERT"}) gl.push_back(wadfile_lump(name, {}));
  const Case cases[] = {
      {"one level", bytes({level_lumps(room)}), "1 level checked: 0 faults, 0 notes", 0},
      {"two levels", bytes({level_lumps(room), level_lumps(room, "E1M2")}), "2 levels checked: 0 faults, 0 notes", 0},
      {"a fault", bytes({level_lumps(broken)}), "1 level checked: 1 fault, 0 notes", 1},
      {"a level in another format", bytes({level_lumps(room), named({"MAP01", "TEXTMAP", "ENDMAP"})}),
       "1 level checked, 1 not checked: 0 faults, 0 notes", 3},
      {"a level judged in part", bytes({level_lumps(room), gl}), "2 levels checked (1 in part): 0 faults, 0 notes", 3},
      {"no level", bytes({named({"PLAYPAL", "COLORMAP"})}), "0 levels checked: 0 faults, 0 notes", 3},
      {"not a WAD's directory", {'P', 'W', 'A', 'D', 5, 0, 0, 0, 0, 1, 0, 0}, "0 levels checked: 1 fault, 0 notes", 1},
  };
  for (const Case& c : cases) {
    const ValidateReport report = validate_file(c.file);
    const std::string text = report.text();
    ASSERT_FALSE(text.empty()) << c.what;
    ASSERT_EQ('\n', text.back()) << c.what;
    const size_t start = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(std::string(c.last_line) + "\n", text.substr(start == std::string::npos ? 0 : start + 1))
        << c.what << ":\n"
        << text;
    EXPECT_EQ(c.status, report.exit_status()) << c.what << ":\n" << text;
  }
  // Notes alone leave the verdict clean; one note is one.
  ValidateReport notes;
  notes.levels.push_back(validate_level(near_the_line({300, 1}, false)));
  EXPECT_EQ(0, notes.exit_status()) << notes.text();
  EXPECT_NE(std::string::npos, notes.text().find("\n1 level checked: 0 faults, 1 note\n")) << notes.text();
}

// The program as a script runs it: the last line, and the exit status.
TEST(Validator, CommandLine) {
  TempDir dir;
  const LevelLumps room = square_room();
  LevelLumps broken = square_room();
  broken.segs[3].angle = 0x8002;
  dir.write("ok.wad", wadfile_bytes(wad_of({level_lumps(room)})));
  dir.write("broken.wad", wadfile_bytes(wad_of({level_lumps(broken)})));
  dir.write("udmf.wad", wadfile_bytes(wad_of({named({"MAP01", "TEXTMAP", "ENDMAP"})})));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* last_out;  // the last line of standard output; null when nothing is written there
  };
  const Case cases[] = {
      {{"ok.wad"}, 0, "1 level checked: 0 faults, 0 notes"},
      {{"--examples", "0", "broken.wad"}, 1, "1 level checked: 1 fault, 0 notes"},
      {{"udmf.wad"}, 3, "0 levels checked, 1 not checked: 0 faults, 0 notes"},
      {{}, 2, nullptr},
      {{"--frobnicate", "ok.wad"}, 2, nullptr},
      {{"ok.wad", "broken.wad"}, 2, nullptr},
      {{"missing.wad"}, 2, nullptr},
  };
  for (const Case& c : cases) {
    const ProgramRun run =
        program_run_other(std::string(TOLVABSP_TOOLS_DIR) + "/wadcheck", "tolvabsp-check", c.args, dir.path().string());
    std::string what = "tolvabsp-check";
    for (const std::string& a : c.args) what += " " + a;
    EXPECT_EQ(c.status, run.status) << what << ":\n" << run.out << run.err;
    if (c.last_out) {
      ASSERT_FALSE(run.out.empty()) << what;
      const size_t start = run.out.rfind('\n', run.out.size() - 2);
      EXPECT_EQ(std::string(c.last_out) + "\n", run.out.substr(start == std::string::npos ? 0 : start + 1)) << what;
    } else {
      EXPECT_EQ("", run.out) << what;
      EXPECT_NE("", run.err) << what;
    }
  }
}

// --- Bounded work. ---

// A room stretched to the coordinate limits, crossed from bottom to top by
// `lines` two-sided lines, its tree a chain of `depth` nodes whose left
// children are empty leaves, with `things` things spread over it: a
// small file whose grids, walked at the ordinary spacing, would take tens
// of millions of points. With `shared_list` its BLOCKMAP has 255 x 255
// blocks that all share one list of every line.
std::vector<uint8_t> stretched_level(int lines, int depth, int things, bool shared_list) {
  LevelLumps level;
  level.vertices = {{-32768, -32768}, {-32768, 32767}, {32767, 32767}, {32767, -32768}};
  level.sector_count = 1;
  level.sidedefs.assign(1, SideDef{});
  for (int i = 0; i < 4; ++i) {
    level.linedefs.push_back(CheckLine{i, (i + 1) % 4, 1, 0, 0, 0, -1});
  }
  for (int i = 0; i < lines; ++i) {
    const int16_t x = static_cast<int16_t>(-30000 + i * 60000 / std::max(1, lines));
    const int16_t v = static_cast<int16_t>(level.vertices.size());
    level.vertices.push_back({x, -32000});
    level.vertices.push_back({static_cast<int16_t>(x + 7), 32000});
    level.linedefs.push_back(CheckLine{v, v + 1, 4, 0, 0, 0, 0});
  }
  level.segs = {{0, 1, 0x4000, 0, 0, 0}, {1, 2, 0, 1, 0, 0}, {2, 3, 0xC000, 2, 0, 0}, {3, 0, 0x8000, 3, 0, 0}};
  level.ssectors.push_back(CheckSubsector{4, 0});
  for (int i = 0; i < depth; ++i) {
    level.ssectors.push_back(CheckSubsector{0, 0});
    CheckNode node{};
    node.x = -32768;
    node.y = -32768;
    node.dy = 1;
    node.right_child = i == 0 ? leaf(0) : static_cast<uint32_t>(i - 1);
    node.left_child = leaf(static_cast<uint32_t>(i + 1));
    level.nodes.push_back(node);
  }
  for (int i = 0; i < things; ++i) {
    level.things.push_back({static_cast<int16_t>(-32000 + (i * 7919) % 64000), static_cast<int16_t>(-32000 + i * 3)});
  }
  if (shared_list) {
    constexpr uint16_t kSide = 255;
    level.blockmap = {0x8000, 0x8000, kSide, kSide};
    level.blockmap.resize(4 + kSide * kSide, static_cast<uint16_t>(4 + kSide * kSide));
    level.blockmap.push_back(0);
    for (size_t l = 0; l < level.linedefs.size(); ++l) level.blockmap.push_back(static_cast<uint16_t>(l));
    level.blockmap.push_back(0xFFFF);
  }
  return wadfile_bytes(wad_of({level_lumps(level)}));
}

TEST(Validator, WorkBoundedOnAStretchedMap) {
  struct Case {
    const char* what;
    int lines, depth, things;
    bool shared_list;
    int64_t least_step;    // the grids' spacing must have widened to this at least
    const char* left_out;  // what the work bound leaves out, or null
  };
  const Case cases[] = {
      // 65,536 units a side: 8,192 x 8,192 points at 8 units, 1,024 x 1,024 at 64.
      {"a room at the limits", 0, 1, 0, false, 64, nullptr},
      {"crossed by 1,000 lines, with 5,000 things", 1000, 1, 5000, false, 64, nullptr},
      // Each thing's row passes all 1,000 lines.
      {"crossed by 1,000 lines, with 30,000 things", 1000, 1, 30000, false, 64, " things, beyond the "},
      // Every point walks 1,000 nodes down: some 65,000 points fit the work.
      {"a chain of 1,000 nodes", 0, 1000, 0, false, 256, nullptr},
      // 65,025 blocks of 8,004 lines each: over 500 million tests.
      {"one BLOCKMAP list of 8,000 lines for every block", 8000, 1, 0, true, 64, "the lines listed in BLOCKMAP blocks"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const ValidateReport report = validate_wad(stretched_level(c.lines, c.depth, c.things, c.shared_list));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(1u, report.levels.size()) << c.what;
    const LevelReport& level = report.levels[0];
    for (const GridReport* grid : {&level.half_grid, &level.integer_grid}) {
      EXPECT_GE(grid->step, c.least_step) << c.what << ":\n" << level.text();
      EXPECT_GT(grid->points, 0) << c.what << ":\n" << level.text();
      EXPECT_LE(grid->points, 4'000'000) << c.what;
    }
    EXPECT_NE(std::string::npos, level.text().find(" at step " + std::to_string(level.half_grid.step))) << level.text();
    // Every thing was walked (the few within a unit of a line are not
    // judged), or the report says how many were not.
    if (c.left_out) {
      ASSERT_EQ(1u, level.unchecked.size()) << c.what << ":\n" << level.text();
      EXPECT_NE(std::string::npos, level.unchecked[0].find(c.left_out)) << level.unchecked[0];
    } else {
      EXPECT_TRUE(level.unchecked.empty()) << c.what << ":\n" << level.text();
    }
    if (!c.left_out || c.shared_list) {
      EXPECT_GE(level.things_judged, c.things * 9 / 10) << c.what << ":\n" << level.text();
    }
    // Seconds even in a sanitizer's build, where the ordinary spacing took
    // minutes.
    EXPECT_LT(seconds, 60.0) << c.what;
  }
}

// --- GL nodes. ---

// A hand GL seg's vertex: k for the level's vertex k, gl(k) for GL vertex k.
constexpr int32_t gl(int32_t k) { return (1 << 30) | k; }
// A GL seg by its ends, linedef (-1: a miniseg), side and partner (-1:
// none; the index of the seg in the whole list).
struct HandGlSeg {
  int32_t v1, v2, linedef, side, partner;
};
// GL nodes by hand: the GL vertices (in units, written in 16.16) and each
// subsector's ring; the tree is the level's own.
struct HandGl {
  std::vector<std::pair<double, double>> vertices;
  std::vector<std::vector<HandGlSeg>> subsectors;
};

// The GL lumps of `gl` beside `level`, in version 2 or 5, under `marker`
// with `text` in it.
std::vector<WadLump> gl_lumps(const LevelLumps& level, const HandGl& nodes_of, int version,
                              const std::string& marker = "GL_E1M1", const std::string& text = "") {
  const bool v5 = version == 5;
  std::vector<uint8_t> vert = {'g', 'N', 'd', static_cast<uint8_t>('0' + version)};
  auto put = [](std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  };
  for (const auto& [x, y] : nodes_of.vertices) {
    put(vert, static_cast<uint32_t>(static_cast<int32_t>(std::lround(x * 65536))), 4);
    put(vert, static_cast<uint32_t>(static_cast<int32_t>(std::lround(y * 65536))), 4);
  }
  auto ref = [&](int32_t v) -> uint64_t {
    if ((v & gl(0)) == 0) return static_cast<uint64_t>(v);
    return (v5 ? 0x80000000u : 0x8000u) | static_cast<uint32_t>(v & ~gl(0));
  };
  std::vector<uint8_t> segs, subsectors, nodes;
  size_t first = 0;
  for (const std::vector<HandGlSeg>& ring : nodes_of.subsectors) {
    put(subsectors, ring.size(), v5 ? 4 : 2);
    put(subsectors, first, v5 ? 4 : 2);
    first += ring.size();
    for (const HandGlSeg& s : ring) {
      put(segs, ref(s.v1), v5 ? 4 : 2);
      put(segs, ref(s.v2), v5 ? 4 : 2);
      put(segs, static_cast<uint16_t>(s.linedef), 2);
      put(segs, static_cast<uint16_t>(s.side), 2);
      put(segs, v5 ? static_cast<uint32_t>(s.partner) : static_cast<uint16_t>(s.partner), v5 ? 4 : 2);
    }
  }
  for (const CheckNode& n : level.nodes) {
    for (const int16_t f : {n.x, n.y, n.dx, n.dy}) put(nodes, static_cast<uint16_t>(f), 2);
    for (const int16_t f : n.right_box) put(nodes, static_cast<uint16_t>(f), 2);
    for (const int16_t f : n.left_box) put(nodes, static_cast<uint16_t>(f), 2);
    for (const uint32_t c : {n.right_child, n.left_child}) {
      put(nodes, v5 ? c : ((c & kCheckLeaf) ? (0x8000u | (c & 0x7FFFu)) : c), v5 ? 4 : 2);
    }
  }
  return {wadfile_lump(marker, std::vector<uint8_t>(text.begin(), text.end())), wadfile_lump("GL_VERT", vert),
          wadfile_lump("GL_SEGS", segs), wadfile_lump("GL_SSECT", subsectors), wadfile_lump("GL_NODES", nodes),
          wadfile_lump("GL_PVS", {})};
}

// The square room of one subsector: one ring of its four walls.
HandGl square_room_gl() { return {{}, {{{0, 1, 0, 0, -1}, {1, 2, 1, 0, -1}, {2, 3, 2, 0, -1}, {3, 0, 3, 0, -1}}}}; }

// The four rooms: each ring of its four walls, the walls between rooms
// partners across them.
HandGl four_rooms_gl() {
  return {{},
          {{{3, 6, 7, 0, -1}, {6, 7, 4, 0, -1}, {7, 4, 9, 1, 8}, {4, 3, 10, 1, 5}},      // C: segs 0-3
           {{0, 3, 6, 0, -1}, {3, 4, 10, 0, 3}, {4, 1, 8, 1, 12}, {1, 0, 0, 0, -1}},     // A: 4-7
           {{4, 7, 9, 0, 2}, {7, 8, 5, 0, -1}, {8, 5, 3, 0, -1}, {5, 4, 11, 1, 13}},     // D: 8-11
           {{1, 4, 8, 0, 6}, {4, 5, 11, 0, 11}, {5, 2, 2, 0, -1}, {2, 1, 1, 0, -1}}}};  // B: 12-15
}

// The square room divided on x = 128 with no line there: the walls cut at
// (128, 0) and (128, 256) (vertices 4 and 5), the left leaf first; the GL
// rings meet in two minisegs on the partition line, partners, the cut
// points GL vertices 0 and 1.
LevelLumps split_room() {
  return hand_level({{0, 0}, {0, 256}, {256, 256}, {256, 0}, {128, 0}, {128, 256}},
                    {{0, 1, 0, -1}, {1, 2, 0, -1}, {2, 3, 0, -1}, {3, 0, 0, -1}},
                    {{{0, 0, 0, 1, 0}, {1, 0, 1, 5, 0}, {3, 0, 4, 0, 128}}, {{1, 0, 5, 2, 128}, {2, 0, 2, 3, 0}, {3, 0, 3, 4, 0}}},
                    {{128, 0, 0, 256, 0x8001, 0x8000}}, 1);
}
HandGl split_room_gl() {
  return {{{128, 0}, {128, 256}},
          {{{0, 1, 0, 0, -1}, {1, gl(1), 1, 0, -1}, {gl(1), gl(0), -1, 0, 7}, {gl(0), 0, 3, 0, -1}},
           {{gl(1), 2, 1, 0, -1}, {2, 3, 2, 0, -1}, {3, gl(0), 3, 0, -1}, {gl(0), gl(1), -1, 0, 2}}}};
}

// The square room with a second linedef over its west wall, the same way:
// two walls of the one leaf over one stretch. Its ring lists the two in
// turn, a miniseg back between them.
LevelLumps doubled_wall_room() {
  return hand_level({{0, 0}, {0, 256}, {256, 256}, {256, 0}},
                    {{0, 1, 0, -1}, {1, 2, 0, -1}, {2, 3, 0, -1}, {3, 0, 0, -1}, {0, 1, 0, -1}},
                    {{{0, 0, 0, 1, 0}, {4, 0, 0, 1, 0}, {1, 0, 1, 2, 0}, {2, 0, 2, 3, 0}, {3, 0, 3, 0, 0}}},
                    {{0, 0, 0, 256, 0x8000, 0x8000}}, 1);
}
HandGl doubled_wall_room_gl() {
  return {{},
          {{{0, 1, 0, 0, -1}, {1, 0, -1, 0, -1}, {0, 1, 4, 0, -1}, {1, 2, 1, 0, -1}, {2, 3, 2, 0, -1},
            {3, 0, 3, 0, -1}}}};
}

// Leaf 0's ring of the divided room carried past the partition line into
// the next leaf, the partner across the line dropped: the two overlap.
void ring_past_the_partition(HandGl& g) {
  g.vertices.push_back({160, 0});
  g.vertices.push_back({160, 256});
  g.subsectors[0] = {{0, 1, 0, 0, -1}, {1, gl(1), 1, 0, -1}, {gl(1), gl(3), -1, 0, -1},
                     {gl(3), gl(2), -1, 0, -1}, {gl(2), gl(0), -1, 0, -1}, {gl(0), 0, 3, 0, -1}};
  g.subsectors[1][3].partner = -1;
}

ValidateReport validate_with_gl(const LevelLumps& level, const HandGl& nodes_of, int version,
                                const std::string& name = "E1M1", const std::string& marker = "GL_E1M1",
                                const std::string& text = "") {
  WadFile wad;
  wad.lumps = level_lumps(level, name);
  for (WadLump& lump : gl_lumps(level, nodes_of, version, marker, text)) wad.lumps.push_back(std::move(lump));
  ValidateOptions options;
  options.accept_empty_blockmap = true;
  return validate_wad(wadfile_bytes(wad), options);
}

// GL nodes that agree with the normal ones, in both versions: no fault,
// nothing left unjudged, and the grid points tested in their GL subsectors.
TEST(ValidatorGl, AgreeingGlNodesPass) {
  struct Case {
    const char* what;
    LevelLumps (*level)();
    HandGl nodes;
    std::string name, marker, text;
  };
  HandGl cut_wall = split_room_gl();  // GL_SEGS may cut a normal seg further
  cut_wall.vertices.push_back({0, 100});
  cut_wall.subsectors[0][0] = {0, gl(2), 0, 0, -1};
  cut_wall.subsectors[0].insert(cut_wall.subsectors[0].begin() + 1, HandGlSeg{gl(2), 1, 0, 0, -1});
  cut_wall.subsectors[0][3].partner = 8;
  cut_wall.subsectors[1][3].partner = 3;
  // A wall cut into pieces at exact points that stand 0.3 units off its
  // normal seg: the short middle piece's own line, carried across the
  // room, passes 45 units outside the far corner (0, 256) and has grid
  // points of the room on its outer side, but the ring keeps within the
  // normal seg's line, which the leaf was cut along.
  HandGl kinked_wall = split_room_gl();
  kinked_wall.vertices.push_back({0, 100});
  kinked_wall.vertices.push_back({0.3, 101});
  kinked_wall.subsectors[0][0] = {0, gl(2), 0, 0, -1};
  kinked_wall.subsectors[0].insert(kinked_wall.subsectors[0].begin() + 1,
                                   {HandGlSeg{gl(2), gl(3), 0, 0, -1}, HandGlSeg{gl(3), 1, 0, 0, -1}});
  kinked_wall.subsectors[0][4].partner = 9;
  kinked_wall.subsectors[1][3].partner = 4;
  HandGl off_by_rounding = split_room_gl();  // the normal split vertices rounded to a neighbouring unit
  off_by_rounding.vertices = {{128.9, 0.8}, {127.1, 255.2}};
  const Case cases[] = {
      {"a square room: one ring of four walls", square_room, square_room_gl(), "E1M1", "GL_E1M1", ""},
      {"exact cut points 1.2 units from the rounded ones", split_room, off_by_rounding, "E1M1", "GL_E1M1", ""},
      {"four rooms: partners across the walls between them", four_rooms, four_rooms_gl(), "E1M1", "GL_E1M1", ""},
      {"a divided room: minisegs on the partition line", split_room, split_room_gl(), "E1M1", "GL_E1M1", ""},
      {"a normal seg cut in two GL pieces", split_room, cut_wall, "E1M1", "GL_E1M1", ""},
      {"a wall in pieces 0.3 units off its normal seg", split_room, kinked_wall, "E1M1", "GL_E1M1", ""},
      {"two walls over one stretch, listed in turn with a miniseg back between them", doubled_wall_room,
       doubled_wall_room_gl(), "E1M1", "GL_E1M1", ""},
      {"a long name under GL_LEVEL", square_room, square_room_gl(), "LONGMAP1", "GL_LEVEL",
       "LEVEL=LONGMAP1\nBUILDER=hand\n"},
  };
  for (const Case& c : cases) {
    for (const int version : {2, 5}) {
      const ValidateReport report = validate_with_gl(c.level(), c.nodes, version, c.name, c.marker, c.text);
      ASSERT_EQ(1u, report.levels.size()) << c.what;
      const LevelReport& level = report.levels[0];
      EXPECT_EQ(0, level.fault_count()) << c.what << " v" << version << ":\n" << level.text();
      EXPECT_TRUE(level.checked_in_full()) << c.what << ":\n" << level.text();
      EXPECT_EQ(version, level.gl_version) << c.what;
      EXPECT_EQ(level.gl_points, level.half_grid.points + level.integer_grid.points) << c.what << ":\n" << level.text();
      EXPECT_GT(level.gl_points, 0) << c.what;
      EXPECT_EQ(0, report.exit_status()) << c.what;
    }
  }
}

// One fault planted in agreeing GL nodes, in each version: it is counted
// under its cause.
TEST(ValidatorGl, PlantedFaultsCountedByCause) {
  struct Case {
    const char* what;
    LevelLumps (*level)();
    HandGl (*nodes)();
    void (*plant)(HandGl&);
    const char* kind;
    int64_t count;  // -1: at least one
  };
  const Case cases[] = {
      {"a ring left open", split_room, split_room_gl, [](HandGl& g) { g.subsectors[0][1].v2 = 2; }, kind::kGlNotClosed, 1},
      {"a ring with a dent", square_room, square_room_gl,
       [](HandGl& g) {
         g.vertices.push_back({128, 64});
         g.subsectors[0][3] = {3, gl(0), -1, 0, -1};
         g.subsectors[0].push_back({gl(0), 0, -1, 0, -1});
       },
       kind::kGlNotConvex, 1},
      // A way back with no second wall after it bounds the ring by its line.
      {"a miniseg back over a wall, then a miniseg", doubled_wall_room, doubled_wall_room_gl,
       [](HandGl& g) { g.subsectors[0][2].linedef = -1; }, kind::kGlNotConvex, 1},
      {"a miniseg back over a wall, the wall before it a miniseg", doubled_wall_room, doubled_wall_room_gl,
       [](HandGl& g) { g.subsectors[0][0].linedef = -1; }, kind::kGlNotConvex, 1},
      {"a partner that names another seg", four_rooms, four_rooms_gl, [](HandGl& g) { g.subsectors[0][2].partner = 9; },
       kind::kGlPartnerNotMutual, 2},
      {"partners on different stretches", split_room, split_room_gl,
       [](HandGl& g) {
         g.subsectors[0][1].partner = 6;
         g.subsectors[1][2].partner = 1;
       },
       kind::kGlPartnerStretch, 1},
      {"a partner past GL_SEGS", four_rooms, four_rooms_gl, [](HandGl& g) { g.subsectors[3][3].partner = 16; },
       kind::kGlPartnerIndex, 1},
      {"a GL vertex past GL_VERT", split_room, split_room_gl, [](HandGl& g) { g.vertices.pop_back(); },
       kind::kGlSegVertex, 4},
      {"a cut point 2 units from the normal seg's end", split_room, split_room_gl,
       [](HandGl& g) { g.vertices[0] = {130, 0}; }, kind::kGlNotCovered, 2},
      {"a miniseg where a normal seg has its piece", split_room, split_room_gl,
       [](HandGl& g) { g.subsectors[1][2].linedef = -1; }, kind::kGlNotCovered, 1},
      {"a GL seg on another linedef's side", four_rooms, four_rooms_gl, [](HandGl& g) { g.subsectors[1][1].side = 1; },
       kind::kGlStraySeg, 1},
      {"the GL subsectors of two leaves swapped", four_rooms, four_rooms_gl,
       [](HandGl& g) {
         std::swap(g.subsectors[0], g.subsectors[1]);
         for (auto& ring : g.subsectors) {
           for (HandGlSeg& s : ring) s.partner = -1;
         }
       },
       kind::kGlNotCovered, 8},
      {"a ring past the partition into the next leaf", split_room, split_room_gl,
       ring_past_the_partition,
       kind::kGlOverlap, 1},
      {"a ring that leaves out a corner of its leaf", split_room, split_room_gl,
       [](HandGl& g) {
         g.vertices.push_back({256, 64});
         g.subsectors[1] = {{gl(1), 2, 1, 0, -1}, {2, gl(2), 2, 0, -1}, {gl(2), gl(0), -1, 0, -1},
                            {gl(0), gl(1), -1, 0, 2}};
       },
       kind::kGlPointOutside, -1},
  };
  for (const Case& c : cases) {
    for (const int version : {2, 5}) {
      HandGl g = c.nodes();
      c.plant(g);
      const ValidateReport report = validate_with_gl(c.level(), g, version);
      ASSERT_EQ(1u, report.levels.size()) << c.what;
      const LevelReport& level = report.levels[0];
      if (c.count < 0) {
        EXPECT_GT(level.faults_of(c.kind), 0) << c.what << " v" << version << ":\n" << level.text();
      } else {
        EXPECT_EQ(c.count, level.faults_of(c.kind)) << c.what << " v" << version << ":\n" << level.text();
      }
      EXPECT_EQ(1, report.exit_status()) << c.what;
    }
  }
}

// The tree compared node by node, the marker with the level, and GL lumps
// cut short or of another version: faults, or the GL nodes left unjudged.
TEST(ValidatorGl, TreeMarkerAndLumps) {
  const LevelLumps rooms = four_rooms();
  struct Case {
    const char* what;
    std::vector<WadLump> lumps;  // the level's, then its GL lumps
    const char* kind;            // the fault expected, or null for none
    const char* unjudged;        // how the reason the GL nodes are not judged begins, or null
  };
  auto with = [&](int version, void (*change)(std::vector<WadLump>&), const std::string& name = "E1M1") {
    std::vector<WadLump> lumps = level_lumps(rooms, name);
    std::vector<WadLump> more = gl_lumps(rooms, four_rooms_gl(), version);
    change(more);
    lumps.insert(lumps.end(), more.begin(), more.end());
    return lumps;
  };
  const Case cases[] = {
      {"a GL partition that is not the normal one",
       with(2, [](std::vector<WadLump>& l) { l[4].data[28 + 4] ^= 1; }), kind::kGlTree, nullptr},
      {"GL children swapped", with(5, [](std::vector<WadLump>& l) {
         std::swap_ranges(l[4].data.begin() + 24, l[4].data.begin() + 28, l[4].data.begin() + 28);
       }),
       kind::kGlTree, nullptr},
      {"a GL node left out", with(2, [](std::vector<WadLump>& l) { l[4].data.resize(56); }), kind::kGlTree, nullptr},
      {"GL_SEGS cut inside a record", with(5, [](std::vector<WadLump>& l) { l[2].data.pop_back(); }), "lump size",
       nullptr},
      {"GL_SSECT naming segs past GL_SEGS", with(2, [](std::vector<WadLump>& l) { l[3].data[12] = 200; }),
       kind::kGlSubsectorRange, nullptr},
      {"GL_NODES missing", with(2, [](std::vector<WadLump>& l) { l.erase(l.begin() + 4, l.end()); }), "lump size",
       nullptr},
      {"the marker of another level", with(2, [](std::vector<WadLump>& l) { l[0] = wadfile_lump("GL_E1M2", {}); }),
       kind::kGlMarker, nullptr},
      {"GL_LEVEL without the level's name",
       with(2, [](std::vector<WadLump>& l) { l[0] = wadfile_lump("GL_LEVEL", {'L', 'E', 'V', 'E', 'L', '=', 'X'}); }),
       kind::kGlMarker, nullptr},
      {"GL_VERT of version 3", with(2, [](std::vector<WadLump>& l) { l[1].data[3] = '3'; }), nullptr,
       "its GL nodes (GL_E1M1): GL_VERT does not begin gNd2 or gNd5"},
      {"GL_VERT without its magic", with(2, [](std::vector<WadLump>& l) { l[1].data.clear(); }), nullptr,
       "its GL nodes (GL_E1M1): GL_VERT does not begin gNd2 or gNd5"},
  };
  for (const Case& c : cases) {
    WadFile wad;
    wad.lumps = c.lumps;
    ValidateOptions options;
    options.accept_empty_blockmap = true;
    const ValidateReport report = validate_wad(wadfile_bytes(wad), options);
    ASSERT_EQ(1u, report.levels.size()) << c.what;
    const LevelReport& level = report.levels[0];
    if (c.kind) {
      EXPECT_GT(level.faults_of(c.kind), 0) << c.what << ":\n" << level.text();
      EXPECT_EQ(1, report.exit_status()) << c.what;
    } else {
      EXPECT_EQ(0, level.fault_count()) << c.what << ":\n" << level.text();
      ASSERT_EQ(1u, level.unchecked.size()) << c.what << ":\n" << level.text();
      EXPECT_TRUE(level.unchecked[0].starts_with(c.unjudged)) << level.unchecked[0];
      EXPECT_EQ(3, report.exit_status()) << c.what;
    }
  }
}

// One room with extended normal nodes, whose split vertex the XNOD lump
// gives exactly: the wall (6, 79) -> (0, 0) is cut at y = 5, its normal seg
// from the exact cut (0.3797, 5) to (0, 0), rounded (0, 5) -> (0, 0), and
// the room runs on down x = 0 to (0, -123). The exact seg's line, carried
// down, passes 9.3 units west of (0, -123); the line of the rounded ends,
// along which a tree would be cut there, holds it. A corner a unit east
// of x = 0 lies beyond both: a fault.
TEST(ValidatorGl, ExactSplitVertexJudgedByItsRoundedSegToo) {
  const double cut_x = 24887 / 65536.0;  // 6 * 5 / 79 in 16.16
  for (const int16_t corner_x : {int16_t{0}, int16_t{1}}) {
    SCOPED_TRACE(corner_x);
    // The last vertex is the cut, rounded; extended nodes give it exactly.
    const LevelLumps level =
        hand_level({{6, 79}, {0, 0}, {corner_x, -123}, {-11, -123}, {-11, 5}, {6, 5}, {0, 5}},
                   {{0, 1, 0, -1}, {1, 2, 0, -1}, {2, 3, 0, -1}, {3, 4, 0, -1}, {4, 5, 0, -1}},
                   {{{0, 0, 6, 1, 0}, {1, 0, 1, 2, 0}, {2, 0, 2, 3, 0}, {3, 0, 3, 4, 0}, {4, 0, 4, 6, 0}}}, {}, 0);
    const HandGl ring{{{cut_x, 5}},
                      {{{gl(0), 1, 0, 0, -1}, {1, 2, 1, 0, -1}, {2, 3, 2, 0, -1}, {3, 4, 3, 0, -1}, {4, gl(0), 4, 0, -1}}}};
    WadFile wad;
    wad.lumps = level_lumps(level);
    // VERTEXES the level's own six; XNOD the cut exactly, the one
    // subsector's segs, no node; SEGS and SSECTORS empty.
    std::vector<uint8_t> xnod = {'X', 'N', 'O', 'D'};
    auto put = [&](uint64_t v, int bytes) {
      for (int b = 0; b < bytes; ++b) xnod.push_back(static_cast<uint8_t>(v >> (8 * b)));
    };
    put(6, 4);
    put(1, 4);
    put(24887, 4);
    put(5 * 65536, 4);
    put(1, 4);
    put(level.segs.size(), 4);
    put(level.segs.size(), 4);
    for (const CheckSeg& seg : level.segs) {
      put(static_cast<uint32_t>(seg.v1), 4);
      put(static_cast<uint32_t>(seg.v2), 4);
      put(static_cast<uint16_t>(seg.linedef), 2);
      put(static_cast<uint8_t>(seg.side), 1);
    }
    put(0, 4);
    for (WadLump& lump : wad.lumps) {
      if (lump.name == "VERTEXES") lump.data.resize(6 * 4);
      if (lump.name == "SEGS" || lump.name == "SSECTORS") lump.data.clear();
      if (lump.name == "NODES") lump.data = xnod;
    }
    for (WadLump& lump : gl_lumps(level, ring, 5)) wad.lumps.push_back(std::move(lump));
    ValidateOptions options;
    options.accept_empty_blockmap = true;
    const ValidateReport report = validate_wad(wadfile_bytes(wad), options);
    ASSERT_EQ(1u, report.levels.size());
    const LevelReport& judged = report.levels[0];
    EXPECT_EQ(5, judged.gl_version) << judged.text();
    EXPECT_EQ(corner_x == 0 ? 0 : 1, judged.faults_of(kind::kGlNotConvex)) << judged.text();
    EXPECT_EQ(0, judged.faults_of(kind::kGlNotCovered)) << judged.text();
  }
}

// GL nodes with no normal nodes beside them are judged on their own: their
// tree walked from its root, their rings, partners and overlaps, in both
// versions; only what would compare them with normal nodes is left
// unjudged (the level checked in part).
TEST(ValidatorGl, GlNodesAloneJudgedOnTheirOwn) {
  struct Case {
    const char* what;
    LevelLumps (*level)();
    HandGl (*nodes)();
    void (*plant)(HandGl&);                // on the rings; null for none
    void (*plant_tree)(std::vector<uint8_t>&);  // on version 2's GL_NODES; null for none
    const char* kind;                      // the fault expected; null for none
  };
  const Case cases[] = {
      {"a square room", square_room, square_room_gl, nullptr, nullptr, nullptr},
      {"four rooms with partners", four_rooms, four_rooms_gl, nullptr, nullptr, nullptr},
      {"a divided room with minisegs", split_room, split_room_gl, nullptr, nullptr, nullptr},
      {"a ring left open", split_room, split_room_gl, [](HandGl& g) { g.subsectors[0][1].v2 = 2; }, nullptr,
       kind::kGlNotClosed},
      {"a ring with a dent", square_room, square_room_gl,
       [](HandGl& g) {
         g.vertices.push_back({128, 64});
         g.subsectors[0][3] = {3, gl(0), -1, 0, -1};
         g.subsectors[0].push_back({gl(0), 0, -1, 0, -1});
       },
       nullptr, kind::kGlNotConvex},
      {"a partner that names another seg", four_rooms, four_rooms_gl,
       [](HandGl& g) { g.subsectors[0][2].partner = 9; }, nullptr, kind::kGlPartnerNotMutual},
      {"a ring past the partition into the next leaf", split_room, split_room_gl,
       ring_past_the_partition,
       nullptr, kind::kGlOverlap},
      {"a GL child past GL_SSECT", four_rooms, four_rooms_gl, nullptr,
       [](std::vector<uint8_t>& n) { n[24] = 9; }, kind::kGlChildIndex},
      {"a GL subsector reached twice, another never", four_rooms, four_rooms_gl, nullptr,
       [](std::vector<uint8_t>& n) { n[28 + 24] = 1; }, kind::kGlReach},
  };
  for (const Case& c : cases) {
    for (const int version : {2, 5}) {
      if (c.plant_tree && version == 5) continue;
      HandGl g = c.nodes();
      if (c.plant) c.plant(g);
      const LevelLumps level = c.level();
      WadFile wad;
      wad.lumps = level_lumps(level);
      for (const size_t k : {5, 6, 7}) wad.lumps[k].data.clear();  // no SEGS, SSECTORS or NODES
      for (WadLump& lump : gl_lumps(level, g, version)) wad.lumps.push_back(std::move(lump));
      if (c.plant_tree) c.plant_tree(wad.lumps[15].data);
      ValidateOptions options;
      options.accept_empty_blockmap = true;
      const ValidateReport report = validate_wad(wadfile_bytes(wad), options);
      ASSERT_EQ(1u, report.levels.size()) << c.what;
      const LevelReport& judged = report.levels[0];
      ASSERT_TRUE(judged.checked()) << c.what << ": " << judged.not_checked;
      EXPECT_EQ(version, judged.gl_version) << c.what;
      ASSERT_EQ(1u, judged.unchecked.size()) << c.what << ":\n" << judged.text();
      EXPECT_TRUE(judged.unchecked[0].starts_with("its GL nodes (GL_E1M1) against normal nodes, which it has none of"))
          << judged.unchecked[0];
      if (c.kind) {
        EXPECT_GT(judged.faults_of(c.kind), 0) << c.what << " v" << version << ":\n" << judged.text();
        EXPECT_EQ(1, report.exit_status()) << c.what;
      } else {
        EXPECT_EQ(0, judged.fault_count()) << c.what << " v" << version << ":\n" << judged.text();
        EXPECT_EQ(3, report.exit_status()) << c.what;
      }
    }
  }
}

}  // namespace
