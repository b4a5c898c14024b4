// The node builder: seg angles, classification against a partition line,
// splitting, scoring, division order, convexity, the partitioning of whole
// levels and the numbering of their trees, the refused levels, builds side
// by side on two threads, and real levels.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/console.h"
#include "formats/doom.h"
#include "levelgen.h"
#include "nodes/encode/vanilla.h"
#include "wad/records.h"
#include "nodes/internal.h"
#include "nodes/nodes.h"
#include "nodes/testing.h"
#include "wad/records.h"

namespace {

// ---------------------------------------------------------------------------
// Levels built in code.

struct Level : BuildInput {
  int32_t vertex(int16_t x, int16_t y) {
    vertices.push_back(BuildVertex{x, y});
    return static_cast<int32_t>(vertices.size() - 1);
  }
  void line(int32_t v1, int32_t v2, bool two_sided = false) { lines.push_back(BuildLine{v1, v2, two_sided}); }
  void line(NodesVertex a, NodesVertex b, bool two_sided = false) {
    const int32_t v1 = vertex(a.x, a.y);
    const int32_t v2 = vertex(b.x, b.y);
    line(v1, v2, two_sided);
  }
};

// The records of a lump as the vanilla encoder wrote them, in host order:
// every field of these lumps is 16 bits wide.
template <class Record>
std::vector<Record> records_of(const NamedLump& lump) {
  std::vector<uint16_t> words(lump.bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<uint16_t>(lump.bytes[2 * i] | lump.bytes[2 * i + 1] << 8);
  std::vector<Record> records(words.size() * 2 / sizeof(Record));
  if (!records.empty()) std::memcpy(records.data(), words.data(), records.size() * sizeof(Record));
  return records;
}

// A build's tree, the records the vanilla encoder packs it into, and the
// text the build printed; the build stops at the format's limits, as the
// program's do.
struct Built {
  bool ok = false;
  NodesTree tree;
  std::vector<Node> nodes;
  std::vector<SSector> ssectors;
  std::vector<Seg> segs;
  std::vector<NodesVertex> vertices;
  NodesError error;
  std::string console;

  int32_t node_count() const { return static_cast<int32_t>(nodes.size()); }
  int32_t ssector_count() const { return static_cast<int32_t>(ssectors.size()); }
  int32_t seg_count() const { return static_cast<int32_t>(segs.size()); }
  int32_t vertex_count() const { return static_cast<int32_t>(vertices.size()); }
};

Built built_from(NodesResult result, BuildConsole& console) {
  Built b;
  b.console = console.take_captured();
  if (!result.ok) {
    b.error = std::move(result.error);
    return b;
  }
  NodesEncoded encoded = vanilla_encode(result.tree);
  b.tree = std::move(result.tree);
  if (!encoded.ok) {
    b.error = std::move(encoded.error);
    return b;
  }
  b.ok = true;
  EXPECT_EQ(encoded.lumps.size(), 4u);
  for (const NamedLump& lump : encoded.lumps) {
    if (lump.name == "VERTEXES") b.vertices = records_of<NodesVertex>(lump);
    if (lump.name == "SEGS") b.segs = records_of<Seg>(lump);
    if (lump.name == "SSECTORS") b.ssectors = records_of<SSector>(lump);
    if (lump.name == "NODES") b.nodes = records_of<Node>(lump);
  }
  return b;
}

NodesOptions vanilla_options() {
  NodesOptions options;
  options.limits = vanilla_limits();
  return options;
}

Built build_level(const Level& level, bool quiet = false, const NodesOptions& options = vanilla_options()) {
  BuildConsole console(BuildConsole::Target::kCapture, quiet);
  return built_from(nodes_make(level, console, options), console);
}

// With the given hooks; their options get the vanilla limits.
Built build_level(const Level& level, NodesHooks hooks) {
  BuildConsole console(BuildConsole::Target::kCapture);
  hooks.options.limits = vanilla_limits();
  return built_from(nodes_make_hooked(level, console, hooks), console);
}

std::string spinner(int candidates) {
  std::string s;
  for (int i = 0; i < candidates; ++i) s += i % 2 == 0 ? "\\\b" : "/\b";
  return s;
}

const std::string kLeaf = "*\b\b";

// Records as text, so that a mismatch shows which field differs.
std::string text(const std::vector<Seg>& segs) {
  std::ostringstream t;
  for (const Seg& s : segs)
    t << "{" << s.v1 << "," << s.v2 << "," << s.angle << "," << s.linedef << "," << s.side << "," << s.offset << "}";
  return t.str();
}
std::string text(const std::vector<SSector>& ssectors) {
  std::ostringstream t;
  for (const SSector& s : ssectors) t << "{" << s.seg_count << "," << s.first_seg << "}";
  return t.str();
}

bool same_records(const void* a, const void* b, size_t bytes) { return bytes == 0 || std::memcmp(a, b, bytes) == 0; }

// Checks what an engine relies on: every index in range, the tree reaches
// each node and subsector exactly once with children below their parents,
// subsectors numbered in left-first order, SEGS tiled by the subsectors,
// and the level's own vertices carried unchanged in front.
void expect_sound_tree(const Level& level, const Built& b) {
  ASSERT_TRUE(b.ok) << b.error.reason;
  ASSERT_GE(b.node_count(), 1);
  // A node whose division left one side without segs has its other child
  // on both sides; every other node has two children of its own.
  const auto one_leaf = [](const Node& n) { return n.left_child == n.right_child && (n.left_child & kSubsectorFlag); };
  const int32_t one_leaf_nodes = static_cast<int32_t>(std::count_if(b.nodes.begin(), b.nodes.end(), one_leaf));
  ASSERT_EQ(b.ssector_count(), b.node_count() + 1 - one_leaf_nodes);

  int32_t referenced = 0, sides = 0;
  for (const BuildLine& l : level.lines) {
    referenced = std::max<int32_t>({referenced, l.v1 + 1, l.v2 + 1});
    sides += l.two_sided ? 2 : 1;
  }
  ASSERT_GE(b.vertex_count(), referenced);
  EXPECT_EQ(b.console.rfind(std::to_string(sides) + " sides ==>  ", 0), 0u);
  EXPECT_EQ(b.seg_count() - sides, b.vertex_count() - referenced);  // one seg and one vertex per split
  for (int32_t i = 0; i < referenced; ++i) {
    const size_t at = static_cast<size_t>(i);
    ASSERT_TRUE(b.vertices[at].x == level.vertices[at].x && b.vertices[at].y == level.vertices[at].y) << "vertex " << i;
  }
  // The build's own counts, and the exact place beside each split vertex.
  EXPECT_EQ(b.tree.counts.sides, sides);
  EXPECT_EQ(b.tree.counts.kept_vertices, referenced);
  EXPECT_EQ(b.tree.counts.splits, b.seg_count() - sides);
  ASSERT_EQ(static_cast<int64_t>(b.tree.split_points.size()), b.tree.counts.splits);
  for (size_t k = 0; k < b.tree.split_points.size(); ++k) {
    const NodesFixedPoint& p = b.tree.split_points[k];
    const BuildVertex& v = b.tree.vertices[static_cast<size_t>(referenced) + k];
    // The rounded vertex is the exact place rounded, but for a half.
    ASSERT_LE(std::abs(int64_t{v.x} * 65536 - p.x), 32768) << "split vertex " << k;
    ASSERT_LE(std::abs(int64_t{v.y} * 65536 - p.y), 32768) << "split vertex " << k;
  }

  int32_t next_first = 0;
  for (const SSector& s : b.ssectors) {
    ASSERT_GE(s.seg_count, 1);  // an engine refuses a subsector without segs
    EXPECT_EQ(s.first_seg, next_first);
    next_first += s.seg_count;
  }
  EXPECT_EQ(next_first, b.seg_count());
  for (const Seg& s : b.segs) {
    ASSERT_TRUE(s.v1 >= 0 && s.v1 < b.vertex_count() && s.v2 >= 0 && s.v2 < b.vertex_count());
    ASSERT_TRUE(s.linedef >= 0 && static_cast<size_t>(s.linedef) < level.lines.size());
    ASSERT_TRUE(s.side == 0 || s.side == 1);
  }

  // Walk from the root (the last node), left child first.
  std::vector<int> node_seen(b.nodes.size()), ssector_seen(b.ssectors.size());
  std::vector<int32_t> leaves;
  std::vector<uint16_t> stack{static_cast<uint16_t>(b.node_count() - 1)};
  while (!stack.empty()) {
    const uint16_t child = stack.back();
    stack.pop_back();
    if (child & kSubsectorFlag) {
      const int32_t k = child & 0x7FFF;
      ASSERT_LT(k, b.ssector_count());
      ++ssector_seen[static_cast<size_t>(k)];
      leaves.push_back(k);
      continue;
    }
    ASSERT_LT(child, b.node_count());
    ++node_seen[child];
    const Node& n = b.nodes[child];
    for (const uint16_t c : {n.left_child, n.right_child}) {
      if ((c & kSubsectorFlag) == 0) {
        ASSERT_LT(c, child);
      }
    }
    stack.push_back(n.right_child);
    if (!one_leaf(n)) stack.push_back(n.left_child);
    if (one_leaf(n)) {
      EXPECT_EQ(std::memcmp(n.left_box, n.right_box, sizeof n.left_box), 0);
    }
  }
  for (const int seen : node_seen) ASSERT_EQ(seen, 1);
  for (const int seen : ssector_seen) ASSERT_EQ(seen, 1);
  std::vector<int32_t> in_order(leaves.size());
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(leaves, in_order);
}

void expect_same_build(const Built& a, const Built& b) {
  EXPECT_EQ(a.ok, b.ok);
  EXPECT_EQ(a.console, b.console);
  ASSERT_EQ(a.node_count(), b.node_count());
  ASSERT_EQ(a.ssector_count(), b.ssector_count());
  ASSERT_EQ(a.seg_count(), b.seg_count());
  ASSERT_EQ(a.vertex_count(), b.vertex_count());
  EXPECT_TRUE(same_records(a.nodes.data(), b.nodes.data(), sizeof(Node) * a.nodes.size()));
  EXPECT_TRUE(same_records(a.ssectors.data(), b.ssectors.data(), sizeof(SSector) * a.ssectors.size()));
  EXPECT_TRUE(same_records(a.segs.data(), b.segs.data(), sizeof(Seg) * a.segs.size()));
  EXPECT_TRUE(same_records(a.vertices.data(), b.vertices.data(), sizeof(NodesVertex) * a.vertices.size()));
  EXPECT_TRUE(a.tree.split_points == b.tree.split_points);
}

// ---------------------------------------------------------------------------
// Runs set up by hand over a vertex array, for the single steps.

class NodesSteps : public ::testing::Test {
 protected:
  NodesBuild& build() { return *build_; }
  NodesInfo& ninfo() { return build_->ninfo; }
  // Starts over with a build of nothing.
  void fresh_build() { build_ = std::make_unique<NodesBuild>(console_); }

  int32_t vertex(int16_t x, int16_t y) {
    ninfo().vertices.push_back(NodesVertex{x, y});
    ninfo().vertex_count = static_cast<int32_t>(ninfo().vertices.size());
    return ninfo().vertex_count - 1;
  }
  WorkSeg* seg(NodesVertex a, NodesVertex b, int16_t linedef = 0, int16_t side = 0, int16_t offset = 0) {
    WorkSeg* s = nodes_new_seg(build());
    s->v1 = vertex(a.x, a.y);
    s->v2 = vertex(b.x, b.y);
    s->angle = nodes_seg_angle(a, b);
    s->linedef = static_cast<uint32_t>(linedef);
    s->side = static_cast<uint32_t>(side);
    s->offset = offset;
    return s;
  }
  // Links the segs into one list, in order, owned by a fresh node that
  // takes their box.
  BspNode* run(const std::vector<WorkSeg*>& segs) {
    for (size_t i = 0; i + 1 < segs.size(); ++i) nodes_insert_seg(segs[i], segs[i + 1], false);
    BspNode* node = nodes_new_node(build());
    node->segs = segs.empty() ? nullptr : segs[0];
    node->seg_count = static_cast<int32_t>(segs.size());
    nodes_segs_bounds(build(), node);
    return node;
  }
  NodesVertex at(int32_t index) { return nodes_vertex(build(), index); }

 private:
  BuildConsole console_{BuildConsole::Target::kCapture};
  std::unique_ptr<NodesBuild> build_ = std::make_unique<NodesBuild>(console_);
};

TEST(NodesAngles, RoundedToNearestUnitWithNegativeAnglesWrapped) {
  struct Case {
    NodesVertex from, to;
    uint16_t angle;
  };
  const Case cases[] = {
      {{0, 0}, {10, 0}, 0x0000},    {{0, 0}, {0, 10}, 0x4000},    {{0, 0}, {-10, 0}, 0x8000},
      {{0, 0}, {0, -10}, 0xC000},   {{0, 0}, {10, 10}, 0x2000},   {{0, 0}, {10, -10}, 0xE000},
      {{0, 0}, {3, 1}, 0x0D1C},     {{0, 0}, {-3, -1}, 0x8D1C},   {{0, 0}, {1000, 1}, 0x000A},
      {{0, 0}, {1000, -1}, 0xFFF6}, {{0, 0}, {-1000, 1}, 0x7FF6}, {{0, 0}, {-1000, -1}, 0x800A},
      {{10, 0}, {0, 0}, 0x8000},    {{7, 7}, {7, 7}, 0x0000},     {{-32768, 0}, {32767, 1}, 0x0000},
      {{32767, -32768}, {-32768, 32767}, 0x6000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nodes_seg_angle(c.from, c.to), c.angle) << c.from.x << "," << c.from.y << " -> " << c.to.x << ","
                                                       << c.to.y;
}

TEST_F(NodesSteps, InitialSegsFollowLinedefOrderWithReversedSegsAfterTheirForwardOnes) {
  ninfo().vertices = {{0, 0}, {64, 0}, {64, 64}, {0, 64}, {10, 10}};
  // As the records give them: every left side but -1 makes a second side.
  const LineDef lines[] = {
      {0, 1, 0, 0, 0, 0, -1},  // one-sided
      {1, 2, 0, 0, 0, 0, 0},   // two-sided
      {2, 0, 0, 0, 0, 0, -1},
      {3, 3, 0, 0, 0, 0, 0x7FFF},               // zero length, two-sided
      {2, 3, 0, 0, 0, 0, static_cast<int16_t>(0xFFFE)},  // two-sided too
  };
  const BuildInput input = doom_build_input(lines, {});
  ASSERT_EQ(nodes_segs_init(build(), input.lines), 8);
  struct Expected {
    int16_t v1, v2;
    uint16_t angle;
    int16_t linedef, side;
  };
  const Expected expected[] = {{0, 1, 0x0000, 0, 0}, {1, 2, 0x4000, 1, 0}, {2, 1, 0xC000, 1, 1},
                               {2, 0, 0xA000, 2, 0}, {3, 3, 0x0000, 3, 0}, {3, 3, 0x8000, 3, 1},
                               {2, 3, 0x8000, 4, 0}, {3, 2, 0x0000, 4, 1}};
  const WorkSeg* s = ninfo().seg_list;
  ASSERT_EQ(s->prev, nullptr);
  for (const Expected& e : expected) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->v1, e.v1);
    EXPECT_EQ(s->v2, e.v2);
    EXPECT_EQ(s->angle, e.angle);
    EXPECT_EQ(static_cast<int16_t>(s->linedef), e.linedef);
    EXPECT_EQ(static_cast<int16_t>(s->side), e.side);
    EXPECT_EQ(s->offset, 0);
    if (s->next != nullptr) {
      EXPECT_EQ(s->next->prev, s);
    }
    s = s->next;
  }
  EXPECT_EQ(s, nullptr);
}

TEST_F(NodesSteps, InsertingAtEitherEndOfTheList) {
  WorkSeg* a = seg({0, 0}, {1, 0});
  WorkSeg* b = seg({1, 0}, {2, 0});
  run({a, b});
  WorkSeg* last = seg({2, 0}, {3, 0});
  nodes_insert_seg(b, last, false);
  EXPECT_EQ(b->next, last);
  EXPECT_EQ(last->prev, b);
  EXPECT_EQ(last->next, nullptr);
  WorkSeg* first = seg({-1, 0}, {0, 0});
  nodes_insert_seg(a, first, true);
  EXPECT_EQ(a->prev, first);
  EXPECT_EQ(first->next, a);
  EXPECT_EQ(first->prev, nullptr);
  WorkSeg* middle = seg({5, 5}, {6, 6});
  nodes_insert_seg(b, middle, true);
  EXPECT_EQ(a->next, middle);
  EXPECT_EQ(middle->next, b);
  EXPECT_EQ(b->prev, middle);
}

TEST_F(NodesSteps, BoundsOfARunAndTheInvertedBoxOfAnEmptyOne) {
  WorkSeg* outside = seg({-100, -100}, {100, 100});  // follows the run, not part of it
  WorkSeg* a = seg({-5, 7}, {3, 7});
  WorkSeg* b = seg({3, 7}, {3, -2});
  BspNode* node = run({a, b, outside});
  node->seg_count = 2;
  nodes_segs_bounds(build(), node);
  EXPECT_EQ(node->ymin, -2);
  EXPECT_EQ(node->ymax, 7);
  EXPECT_EQ(node->xmin, -5);
  EXPECT_EQ(node->xmax, 3);
  node->seg_count = 0;
  nodes_segs_bounds(build(), node);
  EXPECT_EQ(node->ymin, 32767);
  EXPECT_EQ(node->ymax, -32768);
  EXPECT_EQ(node->xmin, 32767);
  EXPECT_EQ(node->xmax, -32768);
}

TEST_F(NodesSteps, ClassificationAgainstAPartitionLine) {
  struct Case {
    NodesVertex p1, p2;  // partition
    NodesVertex s1, s2;  // seg
    int side;
  };
  const Case cases[] = {
      // Wholly on one side, or crossing.
      {{0, 0}, {10, 0}, {2, 5}, {8, 5}, 1},
      {{0, 0}, {10, 0}, {2, -5}, {8, -5}, 0},
      {{0, 0}, {10, 0}, {5, -5}, {5, 5}, -1},
      {{0, 0}, {10, 0}, {5, 5}, {5, -5}, -1},
      // One end on the line: the other end decides.
      {{0, 0}, {10, 0}, {5, 0}, {5, 5}, 1},
      {{0, 0}, {10, 0}, {5, 0}, {5, -5}, 0},
      {{0, 0}, {10, 0}, {0, 0}, {1, 1}, 1},
      // pd = 100 against (0,0)-(100,1): d = 100y - x. d = 50 and d = 99 lie
      // within a unit; d = +-100 (exactly pd) is off the line.
      {{0, 0}, {100, 1}, {50, 1}, {60, -5}, 0},
      {{0, 0}, {100, 1}, {1, 1}, {1, -1}, 0},
      {{0, 0}, {100, 1}, {0, 1}, {0, -1}, -1},
      {{0, 0}, {100, 1}, {0, 1}, {200, 2}, 1},
      {{0, 0}, {100, 1}, {-1, -1}, {99, 0}, 0},
      // pd = floor(sqrt 2) = 1: a point 0.71 units away is off the line.
      {{0, 0}, {1, 1}, {0, 1}, {1, 0}, -1},
      // Both ends within a unit: the angle decides.
      {{0, 0}, {10, 0}, {20, 0}, {30, 0}, 0},
      {{0, 0}, {10, 0}, {30, 0}, {20, 0}, 1},
      {{0, 0}, {100, 1}, {50, 1}, {150, 1}, 1},  // along the line, other angle
      {{0, 0}, {10, 0}, {0, 0}, {10, 0}, 0},     // the partition itself
      {{4, 4}, {4, 4}, {100, -7}, {-3, 9}, 1},   // zero-length partition
      {{4, 4}, {4, 4}, {0, 0}, {0, 0}, 0},
  };
  for (const Case& c : cases) {
    WorkSeg* partition = seg(c.p1, c.p2);
    WorkSeg* s = seg(c.s1, c.s2);
    EXPECT_EQ(nodes_select_side(build(), partition, s), c.side)
        << "partition " << c.p1.x << "," << c.p1.y << " -> " << c.p2.x << "," << c.p2.y << ", seg " << c.s1.x << ","
        << c.s1.y << " -> " << c.s2.x << "," << c.s2.y;
  }
}

TEST_F(NodesSteps, RememberedPartitionGivesTheSameAnswersAsAFreshOne) {
  // Partitions sharing a start vertex, and one with the same vertices the
  // other way round: each must be recomputed when it comes up.
  const int32_t o = vertex(0, 0), e = vertex(10, 0), n = vertex(0, 10);
  WorkSeg along{{o, e, 0, 0, nodes_seg_angle(at(o), at(e)), 0}, nullptr, nullptr};
  WorkSeg up{{o, n, 0, 0, nodes_seg_angle(at(o), at(n)), 0}, nullptr, nullptr};
  WorkSeg back{{e, o, 0, 0, nodes_seg_angle(at(e), at(o)), 0}, nullptr, nullptr};
  std::vector<WorkSeg*> segs;
  for (int16_t x = -3; x <= 3; ++x)
    for (int16_t y = -3; y <= 3; y += 2) segs.push_back(seg({x, y}, {static_cast<int16_t>(-y), x}));
  std::vector<const WorkSeg*> order = {&along, &up, &along, &back, &up, &back, &along};
  std::vector<int> remembered, fresh;
  for (const WorkSeg* p : order)
    for (const WorkSeg* s : segs) remembered.push_back(nodes_select_side(build(), p, s));
  for (const WorkSeg* p : order) {
    for (const WorkSeg* s : segs) {
      nodes_side_reset(build());
      fresh.push_back(nodes_select_side(build(), p, s));
    }
  }
  EXPECT_EQ(remembered, fresh);
  // The answers differ between the partitions, so a stale line would show.
  EXPECT_NE(std::vector<int>(remembered.begin(), remembered.begin() + 28),
            std::vector<int>(remembered.begin() + 28, remembered.begin() + 56));
}

TEST_F(NodesSteps, SplittingACrossingSeg) {
  struct Case {
    NodesVertex p1, p2, s1, s2;
    int16_t side, offset;
    NodesVertex n;
    NodesFixedPoint exact;  // the meeting point in 16.16
    NodesVertex right1, right2;
    int16_t right_offset;
    NodesVertex left1, left2;
    int16_t left_offset;
  };
  const Case cases[] = {
      {{0, 0}, {10, 0}, {5, -5}, {5, 5}, 0, 0, {5, 0}, {327680, 0}, {5, -5}, {5, 0}, 0, {5, 0}, {5, 5}, 5},
      {{0, 0}, {10, 0}, {5, 6}, {5, -2}, 0, 7, {5, 0}, {327680, 0}, {5, 0}, {5, -2}, 13, {5, 6}, {5, 0}, 7},
      {{0, 0}, {10, 0}, {5, 6}, {5, -2}, 1, 7, {5, 0}, {327680, 0}, {5, 0}, {5, -2}, 13, {5, 6}, {5, 0}, 7},
      // Halves round away from zero: (2.5, -2.5) and (-0.5, 0.5); in 16.16
      // they are exact.
      {{0, 0}, {10, -10}, {0, -5}, {5, 0}, 0, 0, {3, -3}, {163840, -163840}, {0, -5}, {3, -3}, 0, {3, -3}, {5, 0}, 3},
      {{-1, 0}, {0, 1}, {-1, 1}, {0, 0}, 0, 0, {-1, 1}, {-32768, 32768}, {-1, 1}, {0, 0}, 0, {-1, 1}, {-1, 1}, 0},
      // Thirds: (4/3, 0) rounds to (1, 0), 87381.33 to 87381; (0, -5/3) to
      // (0, -2), -109226.67 to -109227. The second seg starts on the left.
      {{0, 0}, {10, 0}, {1, -1}, {2, 2}, 0, 0, {1, 0}, {87381, 0}, {1, -1}, {1, 0}, 0, {1, 0}, {2, 2}, 1},
      {{0, 0}, {0, 10}, {-1, -2}, {2, -1}, 0, 0, {0, -2}, {0, -109227}, {0, -2}, {2, -1}, 1, {-1, -2}, {0, -2}, 0},
      // The new offset is truncated toward zero, then kept to 16 bits.
      {{0, 0}, {10, 0}, {2, -3}, {4, 3}, 0, -10, {3, 0}, {196608, 0}, {2, -3}, {3, 0}, -10, {3, 0}, {4, 3}, -6},
      {{0, 0}, {10, 0}, {5, -10}, {5, 10}, 0, 32760, {5, 0}, {327680, 0}, {5, -10}, {5, 0}, 32760, {5, 0}, {5, 10},
       -32766},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seg " << c.s1.x << "," << c.s1.y << " -> " << c.s2.x << "," << c.s2.y
                                    << " side " << c.side);
    WorkSeg* partition = seg(c.p1, c.p2);
    WorkSeg* s = seg(c.s1, c.s2, 9, c.side, c.offset);
    ASSERT_EQ(nodes_select_side(build(), partition, s), -1);
    const WorkSeg before = *s;
    const int32_t index = ninfo().vertex_count;
    const size_t exact_points = ninfo().split_points.size();
    WorkSeg* right = nullptr;
    WorkSeg* left = nullptr;
    nodes_split_seg(build(), partition, s, &right, &left);
    ASSERT_TRUE(right != nullptr && left != nullptr);
    ASSERT_EQ(ninfo().vertex_count, index + 1);
    EXPECT_EQ(at(index).x, c.n.x);
    EXPECT_EQ(at(index).y, c.n.y);
    ASSERT_EQ(ninfo().split_points.size(), exact_points + 1);
    EXPECT_EQ(ninfo().split_points.back().x, c.exact.x);
    EXPECT_EQ(ninfo().split_points.back().y, c.exact.y);
    // The seg itself is unchanged.
    EXPECT_TRUE(static_cast<const NodesSeg&>(before) == static_cast<const NodesSeg&>(*s));
    EXPECT_TRUE(s->prev == before.prev && s->next == before.next);
    for (const auto& [piece, p1, p2, offset] :
         {std::tuple{right, c.right1, c.right2, c.right_offset}, std::tuple{left, c.left1, c.left2, c.left_offset}}) {
      EXPECT_EQ(at(piece->v1).x, p1.x);
      EXPECT_EQ(at(piece->v1).y, p1.y);
      EXPECT_EQ(at(piece->v2).x, p2.x);
      EXPECT_EQ(at(piece->v2).y, p2.y);
      EXPECT_TRUE(piece->v1 == index || piece->v2 == index);
      EXPECT_EQ(piece->offset, offset);
      EXPECT_EQ(piece->angle, s->angle);
      EXPECT_EQ(static_cast<int32_t>(piece->linedef), 9);
      EXPECT_EQ(static_cast<int16_t>(piece->side), c.side);
      EXPECT_EQ(piece->prev, nullptr);
      EXPECT_EQ(piece->next, nullptr);
    }
  }
}

TEST_F(NodesSteps, ASplitAtOneOfTheSegsOwnEndsIsTold) {
  struct Case {
    NodesVertex p1, p2, s1, s2;
    bool degenerate;
  };
  const Case cases[] = {
      {{-1, 0}, {0, 1}, {-1, 1}, {0, 0}, true},  // rounds onto the seg's start
      {{-1, 0}, {0, 1}, {0, 0}, {-1, 1}, true},  // onto its end
      {{0, 0}, {10, 0}, {5, -5}, {5, 5}, false},
      {{0, 0}, {10, -10}, {0, -5}, {5, 0}, false},
  };
  for (const Case& c : cases) {
    WorkSeg* partition = seg(c.p1, c.p2);
    WorkSeg* s = seg(c.s1, c.s2);
    const int32_t count = ninfo().vertex_count;
    EXPECT_EQ(nodes_split_degenerate(build(), partition, s), c.degenerate);
    EXPECT_EQ(ninfo().vertex_count, count);  // nothing appended
  }
}

TEST(NodesScore, TruncatingDivisionsInSixtyFourBits) {
  struct Case {
    int64_t right, left, splits, score;
  };
  const Case cases[] = {
      {10, 5, 0, 10000}, {10, 5, 1, 1666}, {10, 5, 2, 909}, {10, 5, 3, 588},
      {7, 0, 0, 0},      {7, 0, 5, 0},     {1, 1, 6, 6},    // divisor 33
      // 16000 * 16000 * 200 does not fit 32 bits.
      {16000, 16000, 0, 51200000000}, {20000, 12767, 3, 3004000000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nodes_partition_score(c.right, c.left, c.splits), c.score) << c.right << " " << c.left << " " << c.splits;
}

// Vertical segs at the given x, each from y = 0 up to y = 10 (its left is -x).
TEST_F(NodesSteps, ChoiceTakesTheEarliestOfEqualScoresAndPrefersDividingCandidates) {
  auto upward = [&](int16_t x) { return seg({x, 0}, {x, 10}); };
  // Middle and last both score 400: the middle one comes first.
  EXPECT_EQ(nodes_choose_plain(build(), run({upward(0), upward(10), upward(20)})), 1);
  EXPECT_EQ(nodes_choose_plain(build(), run({upward(20), upward(10), upward(0)})), 0);
  // Everything lies right of the first seg (divides nothing, scores 0); the
  // second only splits the first (also 0) but divides, so it is taken.
  EXPECT_EQ(nodes_choose_plain(build(), run({seg({-5, -5}, {-5, 5}), seg({0, 0}, {10, 0})})), 1);
  // A convex run: nothing divides and the first seg is taken.
  EXPECT_EQ(
      nodes_choose_plain(build(), run({seg({0, 0}, {0, 64}), seg({0, 64}, {64, 64}), seg({64, 64}, {64, 0})})), 0);
  // The first seg has nothing on its left and would cut the second at the
  // second's own start: it divides nothing. The second cuts the first
  // properly, so it is chosen.
  EXPECT_EQ(nodes_choose_plain(build(), run({seg({-1, 0}, {0, 1}), seg({-1, 1}, {0, 0})})), 1);
  // A seg of zero length has no line an engine could walk: by the angle
  // rule it would divide the three others best, but it is never taken; the
  // next best that divides is.
  EXPECT_EQ(nodes_choose_plain(build(), run({seg({5, 5}, {5, 5}), upward(0), upward(10), upward(20)})), 2);
  // Nothing with a length divides: the first seg that has one is taken,
  // not the zero-length seg before it.
  EXPECT_EQ(nodes_choose_plain(build(), run({seg({7, 7}, {7, 7}), seg({0, 0}, {0, 64}), seg({0, 64}, {64, 64})})), 1);
  // The fast search agrees on every one of these.
  for (const std::vector<WorkSeg*>& r :
       {std::vector<WorkSeg*>{seg({5, 5}, {5, 5}), upward(0), upward(10), upward(20)},
        std::vector<WorkSeg*>{seg({7, 7}, {7, 7}), seg({0, 0}, {0, 64}), seg({0, 64}, {64, 64})}}) {
    const BspNode* node = run(r);
    EXPECT_EQ(nodes_choose_fast(build(), node), nodes_choose_plain(build(), node));
  }
}

// Candidates an engine would divide by wrongly are passed over while
// another candidate divides. Against the line from (0, 0) to (100, 1)
// (length 100.005, so pd = 100) a point counts as on the line while
// |d| < 100, d = 100y - x: (50, 1) lies half a unit on its left, (100, 1)
// on it. Each run is chosen with the reasons applied and without them, by
// the plain and the fast search, and the reasons of the choice made
// without them are told.
TEST_F(NodesSteps, CandidatesPassedOverForTheirReasons) {
  using Ends = std::array<NodesVertex, 2>;
  struct Ancestor {
    Ends line;
    bool node_on_left;
  };
  struct Case {
    const char* what;
    std::vector<Ends> run;
    std::optional<Ancestor> above;  // the line of the node's parent, and the node's side of it
    int chosen;                     // with the reasons
    int plain;                      // without them
    uint32_t reasons_of_plain;      // the reasons that apply to the plain choice
    std::vector<BuildPolyobject> polyobjects = {};  // the level's polyobject areas
  };
  const Ends slanted{{{0, 0}, {100, 1}}};
  // Walls up x = 0, along y = 50 and y = -50 (both +x), and down x = 50:
  // the wall along y = -50 divides them best, its mirror along y = 50 next.
  // A polyobject covers a square of half-width r around (x, y) where it
  // starts.
  const std::vector<Ends> cross = {{{{0, -100}, {0, 100}}}, {{{-50, 50}, {50, 50}}}, {{{-50, -50}, {50, -50}}},
                                   {{{50, 10}, {50, -10}}}};
  auto square = [](int32_t number, int32_t x, int32_t y, int32_t r) {
    return BuildPolyobject{number, {x, y}, {{x - r, y - r}, {x + r, y - r}, {x + r, y + r}, {x - r, y + r}}};
  };
  const Case cases[] = {
      {"a near miss passed over: (50, 1) lies on the left, its wall goes right and crosses",
       {slanted, {{{50, 1}, {50, -20}}}, {{{0, 50}, {100, 50}}}, {{{0, -50}, {100, -50}}}}, {}, 3, 0,
       kNodesNearMiss},
      {"a near miss kept: the only other candidate divides nothing",
       {slanted, {{{150, 40}, {150, 1}}}}, {}, 0, 0, kNodesNearMiss},
      {"an end exactly on the line is no near miss",
       {slanted, {{{100, 1}, {100, -20}}}, {{{0, 50}, {100, 50}}}, {{{0, -50}, {100, -50}}}}, {}, 0, 0, 0},
      {"a wall along the line within its band, sent left by its angle although it lies right",
       {slanted, {{{150, 1}, {260, 2}}}, {{{0, 50}, {100, 50}}}, {{{0, -50}, {100, -50}}}}, {}, 1, 0,
       kNodesNearMiss},
      {"back along the slanted line of a parent that has the node on its left: passed over",
       {{{{100, 50}, {0, 0}}}, {{{10, 5}, {110, 54}}}, {{{-20, 40}, {-20, 100}}}, {{{-40, 60}, {-40, 100}}},
        {{{20, 100}, {20, 60}}}},
       Ancestor{{{{0, 0}, {200, 100}}}, true}, 2, 0, kNodesReversedBound},
      {"the same run with the node on the parent's right: the points on the line never come here",
       {{{{100, 50}, {0, 0}}}, {{{10, 5}, {110, 54}}}, {{{-20, 40}, {-20, 100}}}, {{{-40, 60}, {-40, 100}}},
        {{{20, 100}, {20, 60}}}},
       Ancestor{{{{0, 0}, {200, 100}}}, false}, 0, 0, 0},
      {"along the parent's line in the parent's own direction: no reason",
       {{{{100, 50}, {0, 0}}}, {{{10, 5}, {110, 54}}}, {{{-20, 40}, {-20, 100}}}, {{{-40, 60}, {-40, 100}}},
        {{{20, 100}, {20, 60}}}},
       Ancestor{{{{200, 100}, {0, 0}}}, true}, 0, 0, 0},
      {"a line through a polyobject's area passed over for its mirror", cross, {}, 1, 2, kNodesPolyobjectArea,
       {square(1, 0, -50, 10)}},
      {"two areas: the line that passes through neither", cross, {}, 1, 2, kNodesPolyobjectArea,
       {square(1, 0, -50, 10), square(2, 50, 60, 10)}},
      {"every dividing line through an area: the best of them, as without the reasons", cross, {}, 2, 2,
       kNodesPolyobjectArea, {square(1, 0, -50, 10), square(2, 50, 50, 10)}},
      {"an area touched along an edge only", cross, {}, 2, 2, 0, {square(1, 0, -60, 10)}},
      {"an area the region no longer holds: a line above left it on its far side", cross,
       Ancestor{{{{-100, -20}, {100, -20}}}, true}, 2, 2, 0, {square(1, 0, -50, 10)}},
      {"an area the region holds: the line above left it on the node's side", cross,
       Ancestor{{{{-100, -20}, {100, -20}}}, false}, 1, 2, kNodesPolyobjectArea, {square(1, 0, -50, 10)}},
      {"kept when no other candidate divides", {{{{0, -100}, {0, 100}}}, {{{10, -100}, {10, 100}}}}, {}, 1, 1,
       kNodesPolyobjectArea, {square(1, 5, 0, 20)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WorkSeg*> segs;
    for (const Ends& e : c.run) segs.push_back(seg(e[0], e[1]));
    BspNode* node = run(segs);
    if (c.above) {
      BspNode* parent = nodes_new_node(build());
      WorkSeg* line = seg(c.above->line[0], c.above->line[1]);
      parent->partition = line;
      parent->partition_v1 = line->v1;
      parent->partition_v2 = line->v2;
      node->parent = parent;
      node->on_left = c.above->node_on_left;
    }
    build().polyobjects = c.polyobjects;
    build().reasons = kNodesAllReasons;
    EXPECT_EQ(nodes_choose_plain(build(), node), c.chosen);
    EXPECT_EQ(nodes_choose_fast(build(), node), c.chosen);
    build().reasons = 0;
    EXPECT_EQ(nodes_choose_plain(build(), node), c.plain);
    EXPECT_EQ(nodes_choose_fast(build(), node), c.plain);
    build().reasons = kNodesAllReasons;
    EXPECT_EQ(nodes_reasons(build(), node, segs[static_cast<size_t>(c.plain)]), c.reasons_of_plain);
  }
}

// A cut whose rounding would lie a unit or more beyond a line that bounds
// the node's region takes the first other corner of the unit square around
// the meeting point that does not. The node's partition runs up x = 10;
// the seg from (0, 0) to (20, 1) meets it at (10, 0.5), which rounds to
// (10, 1): exactly a unit above y = 0.
TEST_F(NodesSteps, ACutRoundedBeyondALineOfTheRegionTakesAnotherCorner) {
  struct Case {
    const char* what;
    std::optional<std::array<NodesVertex, 2>> above;  // the parent's line; the node is its right child
    NodesVertex cut;
  };
  const Case cases[] = {
      {"no line above: the rounding", {}, {10, 1}},
      {"on the right of y = 0 running +x, (10, 1) lies a unit beyond: (10, 0)", {{{{0, 0}, {100, 0}}}}, {10, 0}},
      {"on the right of y = 0 running -x, (10, 1) lies on the node's side", {{{{100, 0}, {0, 0}}}}, {10, 1}},
      {"on the right of y = 1 running +x, (10, 1) lies on it", {{{{0, 1}, {100, 1}}}}, {10, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BspNode* node = run({seg({10, -50}, {10, 50})});
    node->partition = node->segs;
    node->partition_v1 = node->segs->v1;
    node->partition_v2 = node->segs->v2;
    if (c.above) {
      BspNode* parent = nodes_new_node(build());
      WorkSeg* line = seg((*c.above)[0], (*c.above)[1]);
      parent->partition_v1 = line->v1;
      parent->partition_v2 = line->v2;
      node->parent = parent;
    }
    WorkSeg* crossing = seg({0, 0}, {20, 1});
    ASSERT_EQ(nodes_select_side(build(), node->partition, crossing), -1);
    const NodesVertex cut = nodes_split_vertex(build(), node, crossing);
    EXPECT_EQ(cut.x, c.cut.x);
    EXPECT_EQ(cut.y, c.cut.y);
    WorkSeg* right = nullptr;
    WorkSeg* left = nullptr;
    nodes_split_seg(build(), node->partition, crossing, &right, &left, node);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(at(static_cast<int16_t>(ninfo().vertex_count - 1)).y, c.cut.y);
  }
}

TEST_F(NodesSteps, DivisionKeepsTheRightRunInPlaceAndAppendsTheLeftOne) {
  struct Case {
    std::string run;       // seg names in run order; A is the partition
    std::string expected;  // the list afterwards; "C>" and "C<" are C's right and left pieces
    int right_count;
    int16_t right_ymin, left_ymin, left_ymax;  // the children's boxes (x spans 0..10 or is empty)
  };
  const Case cases[] = {
      {"ABCDE", "A C> D B C< E", 3, -5, 0, 8},
      {"BAD", "A D B", 2, -5, 5, 5},
      {"ADC", "A D C> C<", 3, -5, 0, 5},
      {"EBA", "A E B", 1, 0, 5, 8},
      {"A", "A", 1, 0, 32767, -32768},
  };
  // Each run divided twice: once finding its last seg by walking it, once
  // told it as a division tells its children.
  for (size_t k = 0; k < 2 * std::size(cases); ++k) {
    const Case& c = cases[k / 2];
    const bool last_known = k % 2 == 1;
    SCOPED_TRACE(c.run + (last_known ? ", the run's last seg known" : ""));
    fresh_build();
    // Partition along the x axis, pointing +x: its left is y > 0.
    std::map<char, WorkSeg*> named;
    named['A'] = seg({0, 0}, {10, 0}, 'A');
    named['B'] = seg({0, 5}, {10, 5}, 'B');
    named['C'] = seg({5, -5}, {5, 5}, 'C');
    named['D'] = seg({0, -5}, {10, -5}, 'D');
    named['E'] = seg({0, 8}, {10, 8}, 'E');
    std::vector<WorkSeg*> segs;
    for (const char name : c.run) segs.push_back(named[name]);
    WorkSeg* before = seg({-99, -99}, {-98, -99}, 'X');  // neighbours outside the run stay linked
    WorkSeg* after = seg({99, 99}, {98, 99}, 'Y');
    segs.insert(segs.begin(), before);
    segs.push_back(after);
    BspNode* node = run(segs);
    node->segs = segs[1];
    node->seg_count = static_cast<int16_t>(c.run.size());
    node->partition = named['A'];
    node->last = last_known ? segs[segs.size() - 2] : nullptr;
    BspNode* right = nodes_new_node(build());
    BspNode* left = nodes_new_node(build());
    const int32_t total = ninfo().seg_total = static_cast<int32_t>(c.run.size());
    const int32_t first_new = ninfo().vertex_count;

    nodes_divide_node(build(), node, right, left);

    std::string list;
    const WorkSeg* s = before->next;
    for (size_t i = 0; s != after && i < 20; ++i, s = s->next) {
      ASSERT_EQ(s->next->prev, s);
      if (!list.empty()) list += ' ';
      list += static_cast<char>(s->linedef);
      if (s->v1 == first_new) list += '<';
      if (s->v2 == first_new) list += '>';
    }
    EXPECT_EQ(list, c.expected);
    const bool split = c.run.find('C') != std::string::npos;
    EXPECT_EQ(ninfo().seg_total, total + (split ? 1 : 0));
    EXPECT_EQ(right->seg_count, c.right_count);
    EXPECT_EQ(left->seg_count, static_cast<int>(c.run.size()) - c.right_count + (split ? 1 : 0));
    EXPECT_EQ(right->segs, node->segs);
    EXPECT_EQ(right->segs, before->next);
    const WorkSeg* first_left = right->segs;
    for (int i = 0; i < right->seg_count; ++i) first_left = first_left->next;
    EXPECT_EQ(left->segs, first_left);
    EXPECT_EQ(right->last, first_left->prev);  // each child knows its run's last seg
    EXPECT_EQ(left->last, left->seg_count > 0 ? after->prev : nullptr);
    EXPECT_EQ(right->ymin, c.right_ymin);
    EXPECT_EQ(right->ymax, 0);
    EXPECT_TRUE(right->xmin == 0 && right->xmax == 10);
    EXPECT_EQ(left->ymin, c.left_ymin);
    EXPECT_EQ(left->ymax, c.left_ymax);
  }
}

// Convexity of small runs, the answers written out; the plain test and the
// fast one must both give them.
TEST_F(NodesSteps, ConvexRuns) {
  struct Case {
    const char* what;
    std::vector<std::vector<int16_t>> segs;  // x1, y1, x2, y2
    bool convex;
  };
  const Case cases[] = {
      {"no segs", {}, true},
      {"one seg", {{0, 0, 64, 0}}, true},
      {"two walls facing", {{0, 0, 0, 10}, {10, 10, 10, 0}}, true},
      {"two walls back to back", {{0, 0, 0, 10}, {-10, 10, -10, 0}}, false},
      {"right of one but not of the other", {{0, 0, 0, 10}, {10, 0, 10, 10}}, false},
      {"square room, walls facing in", {{0, 0, 0, 64}, {0, 64, 64, 64}, {64, 64, 64, 0}, {64, 0, 0, 0}}, true},
      {"square room, walls facing out", {{0, 0, 64, 0}, {64, 0, 64, 64}, {64, 64, 0, 64}, {0, 64, 0, 0}}, false},
      {"apart along one line, one way", {{0, 0, 0, 10}, {0, 20, 0, 30}}, true},
      {"apart along one line, both ways", {{0, 0, 0, 10}, {0, 30, 0, 20}}, false},
      {"collinear pieces one way", {{0, 0, 10, 0}, {10, 0, 30, 0}, {30, 0, 31, 0}}, true},
      {"collinear pieces both ways", {{0, 0, 10, 0}, {30, 0, 10, 0}}, false},
      {"zero-length seg among pieces of its angle", {{0, 0, 10, 0}, {5, 0, 5, 0}, {10, 0, 20, 0}}, true},
      {"zero-length seg in a room", {{0, 0, 0, 64}, {0, 64, 64, 64}, {64, 64, 64, 0}, {64, 0, 0, 0}, {9, 9, 9, 9}},
       false},
      {"slanted pieces of one line", {{0, 0, 100, 1}, {200, 2, 300, 3}}, true},
      {"a wall exactly pd off another's line", {{0, 0, 100, 1}, {300, 4, 200, 3}}, false},
      {"parallel walls less than pd apart, one way", {{0, 0, 100, 1}, {1, 1, 101, 2}}, true},
      {"a seg less than pd off a line, at another angle", {{0, 0, 100, 1}, {40, 1, 60, 1}}, false},
  };
  for (const Case& c : cases) {
    std::vector<WorkSeg*> segs;
    for (const std::vector<int16_t>& s : c.segs) segs.push_back(seg({s[0], s[1]}, {s[2], s[3]}));
    const BspNode* node = run(segs);
    EXPECT_EQ(nodes_subsector_plain(build(), node), c.convex) << c.what;
    EXPECT_EQ(nodes_subsector_fast(build(), node), c.convex) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Whole levels.

// The division leaves the left side without segs: the message says so,
// and the node has the room's one leaf on both sides, with its box on both.
TEST(NodesLevels, ConvexRoomGivesOneNodeWithItsLeafOnBothSides) {
  Level room;
  const int32_t a = room.vertex(0, 0), b = room.vertex(0, 64), c = room.vertex(64, 64), d = room.vertex(64, 0);
  room.line(a, b);
  room.line(b, c);
  room.line(c, d);
  room.line(d, a);
  const Built built = build_level(room);
  expect_sound_tree(room, built);
  EXPECT_EQ(built.console,
            "4 sides ==>  " + spinner(4) + kLeaf + "\n<<error, going on with Partition Line 0==>1>>\n" + kLeaf);
  // A quiet sink keeps the counts and the message, and drops the progress.
  EXPECT_EQ(build_level(room, true).console, "4 sides ==>  \n<<error, going on with Partition Line 0==>1>>\n");
  ASSERT_EQ(built.node_count(), 1);
  const Node& node = built.nodes[0];
  EXPECT_EQ(node.x, 0);
  EXPECT_EQ(node.y, 0);
  EXPECT_EQ(node.dx, 0);
  EXPECT_EQ(node.dy, 64);
  const int16_t room_box[4] = {64, 0, 0, 64};
  EXPECT_EQ(std::memcmp(node.right_box, room_box, sizeof room_box), 0);
  EXPECT_EQ(std::memcmp(node.left_box, room_box, sizeof room_box), 0);
  EXPECT_EQ(node.left_child, 0x8000);
  EXPECT_EQ(node.right_child, 0x8000);
  ASSERT_EQ(built.ssector_count(), 1);
  EXPECT_EQ(built.ssectors[0].seg_count, 4);
  EXPECT_EQ(built.ssectors[0].first_seg, 0);
  EXPECT_EQ(text(built.segs), text(std::vector<Seg>{{0, 1, 0x4000, 0, 0, 0}, {1, 2, 0x0000, 1, 0, 0}, {2, 3, 0xC000, 2, 0, 0}, {3, 0, 0x8000, 3, 0, 0}}));
  EXPECT_EQ(built.vertex_count(), 4);
  // The format-free tree has it so, for every encoder.
  ASSERT_EQ(built.tree.nodes.size(), 1u);
  const NodesNode& tree_node = built.tree.nodes[0];
  EXPECT_EQ(tree_node.left, (NodesChild{true, 0}));
  EXPECT_EQ(tree_node.right, (NodesChild{true, 0}));
  EXPECT_EQ(tree_node.left_box, (NodesBox{64, 0, 0, 64}));
  EXPECT_EQ(tree_node.right_box, tree_node.left_box);
  EXPECT_EQ(built.tree.subsectors, (std::vector<NodesSubsector>{{0, 4}}));
}

// The root's left child is a leaf, its right child a node with two leaves;
// the root's partition seg is cut by that node's partition, and the root's
// Node still carries the whole line it was divided by.
TEST(NodesLevels, PostOrderNumberingAndThePartitionLineAsChosen) {
  Level level;
  level.line(NodesVertex{0, 0}, NodesVertex{0, 100});    // P: vertices 0, 1
  level.line(NodesVertex{60, 50}, NodesVertex{10, 50});  // H: 2, 3; its left is y < 50
  level.line(NodesVertex{-10, 0}, NodesVertex{-10, 100});  // L: 4, 5
  const Built built = build_level(level);
  expect_sound_tree(level, built);
  EXPECT_EQ(built.console, "3 sides ==>  " + spinner(3) + kLeaf + "R" + spinner(2) + kLeaf + kLeaf);
  ASSERT_EQ(built.node_count(), 2);
  ASSERT_EQ(built.vertex_count(), 7);
  EXPECT_EQ(built.vertices[6].x, 0);
  EXPECT_EQ(built.vertices[6].y, 50);
  ASSERT_EQ(built.tree.split_points.size(), 1u);
  EXPECT_TRUE(built.tree.split_points[0] == (NodesFixedPoint{0, 50 * 65536}));
  // The tree itself: children with their leaf marker, the lines exact.
  ASSERT_EQ(built.tree.nodes.size(), 2u);
  EXPECT_TRUE(built.tree.nodes[0].left == (NodesChild{true, 1}));
  EXPECT_TRUE(built.tree.nodes[0].right == (NodesChild{true, 2}));
  EXPECT_TRUE(built.tree.nodes[1].left == (NodesChild{true, 0}));
  EXPECT_TRUE(built.tree.nodes[1].right == (NodesChild{false, 0}));
  EXPECT_TRUE(built.tree.nodes[1].right_box == (NodesBox{100, 0, 0, 60}));
  EXPECT_TRUE(built.tree.subsectors ==
              (std::vector<NodesSubsector>{{0, 1}, {1, 1}, {2, 2}}));

  const Node& inner = built.nodes[0];  // partition H
  EXPECT_EQ(inner.x, 60);
  EXPECT_EQ(inner.y, 50);
  EXPECT_EQ(inner.dx, -50);
  EXPECT_EQ(inner.dy, 0);
  EXPECT_EQ(inner.left_child, 0x8001);
  EXPECT_EQ(inner.right_child, 0x8002);
  const int16_t inner_left[4] = {50, 0, 0, 0}, inner_right[4] = {100, 50, 0, 60};
  EXPECT_EQ(std::memcmp(inner.left_box, inner_left, sizeof inner_left), 0);
  EXPECT_EQ(std::memcmp(inner.right_box, inner_right, sizeof inner_right), 0);

  const Node& root = built.nodes[1];  // partition P as chosen, though its seg is now (0,50)-(0,100)
  EXPECT_EQ(root.x, 0);
  EXPECT_EQ(root.y, 0);
  EXPECT_EQ(root.dx, 0);
  EXPECT_EQ(root.dy, 100);
  EXPECT_EQ(root.left_child, 0x8000);
  EXPECT_EQ(root.right_child, 0);
  const int16_t root_left[4] = {100, 0, -10, -10}, root_right[4] = {100, 0, 0, 60};
  EXPECT_EQ(std::memcmp(root.left_box, root_left, sizeof root_left), 0);
  EXPECT_EQ(std::memcmp(root.right_box, root_right, sizeof root_right), 0);

  EXPECT_EQ(text(built.ssectors), text(std::vector<SSector>{{1, 0}, {1, 1}, {2, 2}}));
  EXPECT_EQ(text(built.segs), text(std::vector<Seg>{{4, 5, 0x4000, 2, 0, 0}, {0, 6, 0x4000, 0, 0, 0}, {6, 1, 0x4000, 0, 0, 50}, {2, 3, 0x8000, 1, 0, 0}}));
}

// A slanted partition seg that a deeper partition cuts a unit from its end:
// the split vertex rounds off the seg's line, so the piece left of the seg
// (the last unit, straight up) leans 21.8 degrees from the line that divided
// the node. The Node must carry that line, or an engine walking the tree
// would send a wedge beside the piece the wrong way.
TEST(NodesLevels, ANodeKeepsItsLineWhenADeeperCutLeavesALeaningPiece) {
  Level level;
  level.line(NodesVertex{0, 0}, NodesVertex{40, 100});    // P: vertices 0, 1
  level.line(NodesVertex{60, 99}, NodesVertex{50, 99});   // H: 2, 3; right of P, its right is y > 99
  level.line(NodesVertex{-10, 0}, NodesVertex{-10, 100});  // L: 4, 5; left of P
  const Built built = build_level(level);
  expect_sound_tree(level, built);
  EXPECT_EQ(built.console, "3 sides ==>  " + spinner(3) + kLeaf + "R" + spinner(2) + kLeaf + kLeaf);
  ASSERT_EQ(built.node_count(), 2);
  ASSERT_EQ(built.vertex_count(), 7);
  // H's line meets P at (39.6, 99), which rounds to (40, 99); its exact
  // place is 39.6 * 65536 = 2595225.6.
  EXPECT_EQ(built.vertices[6].x, 40);
  EXPECT_EQ(built.vertices[6].y, 99);
  ASSERT_EQ(built.tree.split_points.size(), 1u);
  EXPECT_TRUE(built.tree.split_points[0] == (NodesFixedPoint{2595226, 99 * 65536}));
  // Subsectors: L; P below H's line; P's last unit, with H.
  EXPECT_EQ(text(built.ssectors), text(std::vector<SSector>{{1, 0}, {1, 1}, {2, 2}}));
  EXPECT_EQ(text(built.segs), text(std::vector<Seg>{{4, 5, 0x4000, 2, 0, 0}, {0, 6, 0x307F, 0, 0, 0}, {6, 1, 0x307F, 0, 0, 106}, {2, 3, 0x8000, 1, 0, 0}}));

  const Node& inner = built.nodes[0];  // partition H
  EXPECT_EQ(inner.x, 60);
  EXPECT_EQ(inner.y, 99);
  EXPECT_EQ(inner.dx, -10);
  EXPECT_EQ(inner.dy, 0);
  const Node& root = built.nodes[1];  // P as chosen, not its piece (40, 99)-(40, 100)
  EXPECT_EQ(root.x, 0);
  EXPECT_EQ(root.y, 0);
  EXPECT_EQ(root.dx, 40);
  EXPECT_EQ(root.dy, 100);
}

TEST_F(NodesSteps, SubsectorsStartWhereThePreviousOnesEnd) {
  // A hand-made tree: root (left leaf of 3 segs, right node with leaves of
  // 2 and 4 segs).
  NodesInfo& ninfo = this->ninfo();
  ninfo.vertices = {{0, 0}, {1, 0}};
  std::vector<WorkSeg*> segs;
  for (int16_t i = 0; i < 9; ++i) {
    WorkSeg* s = nodes_new_seg(build());
    s->v1 = 0;
    s->v2 = 1;
    s->linedef = static_cast<uint32_t>(i);
    if (!segs.empty()) nodes_insert_seg(segs.back(), s, false);
    segs.push_back(s);
  }
  auto leaf = [&](int first, int16_t count) {
    BspNode* n = nodes_new_node(build());
    n->segs = segs[static_cast<size_t>(first)];
    n->seg_count = count;
    return n;
  };
  auto interior = [&](BspNode* left, BspNode* right) {
    BspNode* n = nodes_new_node(build());
    n->left = left;
    n->right = right;
    n->partition = segs[0];
    return n;
  };
  BspNode* root = interior(leaf(0, 3), interior(leaf(3, 2), leaf(5, 4)));
  ninfo.nodes_out.assign(2, NodesNode{});
  ninfo.ssectors_out.assign(3, NodesSubsector{});
  ninfo.segs_out.assign(9, NodesSeg{});
  EXPECT_TRUE(nodes_place_node(build(), ninfo.nodes_out.data(), &ninfo.node_count, &ninfo.ssector_count, root) ==
              (NodesChild{false, 1}));
  EXPECT_EQ(ninfo.node_count, 2);
  EXPECT_EQ(ninfo.ssector_count, 3);
  EXPECT_EQ(ninfo.seg_total, 9);
  EXPECT_TRUE(ninfo.ssectors_out == (std::vector<NodesSubsector>{{0, 3}, {3, 2}, {5, 4}}));  // first seg, count
  for (int16_t i = 0; i < 9; ++i) EXPECT_EQ(static_cast<int16_t>(ninfo.segs_out[static_cast<size_t>(i)].linedef), i);
  EXPECT_TRUE(ninfo.nodes_out[0].left == (NodesChild{true, 1}));
  EXPECT_TRUE(ninfo.nodes_out[0].right == (NodesChild{true, 2}));
  EXPECT_TRUE(ninfo.nodes_out[1].left == (NodesChild{true, 0}));
  EXPECT_TRUE(ninfo.nodes_out[1].right == (NodesChild{false, 0}));
}

TEST(NodesLevels, OnlyTheReferencedVerticesAreCarried) {
  Level level;
  for (int16_t i = 0; i < 12; ++i) level.vertex(static_cast<int16_t>(i * 10), static_cast<int16_t>(i % 3));
  // A cross of two lines over vertices 0..9 (2..7 unused but below 9).
  level.vertices[0] = {0, -50};
  level.vertices[1] = {0, 50};
  level.vertices[8] = {-50, 0};
  level.vertices[9] = {50, 0};
  level.line(0, 1);
  level.line(8, 9);
  const Built built = build_level(level);
  expect_sound_tree(level, built);
  // 0..9 carried; each line is cut by the other at (0, 0), and each cut
  // adds its own vertex.
  ASSERT_EQ(built.vertex_count(), 12);
  for (const size_t i : {10u, 11u}) EXPECT_TRUE(built.vertices[i].x == 0 && built.vertices[i].y == 0);
  EXPECT_EQ(built.vertices[5].x, 50);  // unreferenced below the highest: carried as it was
  EXPECT_EQ(built.vertices[5].y, 2);
}

// A grid of two-sided lines splits far more segs than it has vertices.
Level grid_level(int16_t lines_each_way) {
  Level level;
  const int16_t span = static_cast<int16_t>(lines_each_way * 100 + 50);
  for (int16_t i = 0; i < lines_each_way; ++i) {
    const int16_t at = static_cast<int16_t>(i * 100 + 25 + i * 7);
    level.line(NodesVertex{-50, at}, NodesVertex{span, static_cast<int16_t>(at + i)}, true);
    level.line(NodesVertex{static_cast<int16_t>(at + 2 * i), -50}, NodesVertex{at, span}, true);
  }
  return level;
}

TEST(NodesLevels, VertexArrayGrowsWithResultsUnchanged) {
  const Level level = grid_level(6);
  const Built grown = build_level(level);
  NodesHooks roomy_from_the_start;
  roomy_from_the_start.vertex_room = 32768;
  const Built roomy = build_level(level, roomy_from_the_start);
  expect_sound_tree(level, grown);
  const int32_t n = static_cast<int32_t>(level.vertices.size());
  EXPECT_GT(grown.vertex_count(), 2 * n);  // more splits than the first 2 x N room holds
  expect_same_build(grown, roomy);
}

TEST(NodesLevels, RefusedBeforeBuildingGivesNoLumpsAndPrintsNothing) {
  Level no_lines;
  no_lines.vertex(0, 0);
  Level bad_vertex;
  bad_vertex.line(NodesVertex{0, 0}, NodesVertex{10, 0});
  bad_vertex.line(0, 2);
  bad_vertex.line(-1, 0);
  Level negative_vertex;
  negative_vertex.line(NodesVertex{0, 0}, NodesVertex{10, 0});
  negative_vertex.line(1, -3);
  Level too_many_segs;  // 16384 two-sided lines: 32768 segs
  for (int16_t i = 0; i < 16384; ++i)
    too_many_segs.line(NodesVertex{static_cast<int16_t>(i), 0}, NodesVertex{static_cast<int16_t>(i), 10}, true);
  Level two_walls;  // 4 segs
  two_walls.line(NodesVertex{0, 0}, NodesVertex{0, 64}, true);
  two_walls.line(NodesVertex{64, 0}, NodesVertex{64, 64}, true);
  Level far_vertex = two_walls;  // a vertex a line names beyond 16-bit map coordinates
  far_vertex.vertices[1] = BuildVertex{40000, 64};
  Level far_unnamed = two_walls;  // beyond them, but named by no line
  far_unnamed.vertex(0, 0);
  far_unnamed.vertices.back() = BuildVertex{-40000, 0};
  NodesOptions three_sides = vanilla_options();
  three_sides.limits.sides = 3;
  struct Case {
    const char* name;
    const Level* level;
    const char* reason;  // empty: built
    int32_t linedef;
    NodesOptions options = vanilla_options();
  };
  const Case cases[] = {
      {"no linedefs", &no_lines, "the level has no linedefs", -1},
      {"vertex beyond VERTEXES", &bad_vertex, "linedef 1 names vertex 2, but VERTEXES holds 2 vertices", 1},
      {"negative vertex", &negative_vertex, "linedef 1 names vertex -3, but VERTEXES holds 2 vertices", 1},
      {"too many segs", &too_many_segs, "more than 32767 segs (32768)", -1},
      {"more segs than the format's limit", &two_walls, "more than 3 segs (4)", -1, three_sides},
      {"as many segs as the limit", &two_walls, "", -1, [] {
         NodesOptions four = vanilla_options();
         four.limits.sides = 4;
         return four;
       }()},
      {"a vertex beyond 16 bits", &far_vertex, "vertex 1 lies at (40000, 64), beyond the 16-bit map coordinates", -1},
      {"an unnamed vertex beyond 16 bits", &far_unnamed, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Built b = build_level(*c.level, false, c.options);
    if (*c.reason == '\0') {
      expect_sound_tree(*c.level, b);
      continue;
    }
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error.reason, c.reason);
    EXPECT_EQ(b.error.linedef, c.linedef);
    EXPECT_FALSE(b.error.after_build);
    EXPECT_EQ(b.console, "");
    EXPECT_TRUE(b.nodes.empty() && b.ssectors.empty() && b.segs.empty() && b.vertices.empty());
    EXPECT_TRUE(b.tree.vertices.empty() && b.tree.segs.empty() && b.tree.nodes.empty());
  }
}

// A cross of two lines needs two splits. Its four vertices are the highest
// ones named, so the split vertices get the indices after `top`.
Level cross_at_the_top(int32_t top) {
  Level level;
  level.vertices.assign(static_cast<size_t>(top) + 1, BuildVertex{0, 0});
  const auto at = [&](int32_t i) { return top - i; };
  level.vertices[static_cast<size_t>(at(3))] = {-10, 0};
  level.vertices[static_cast<size_t>(at(2))] = {10, 0};
  level.vertices[static_cast<size_t>(at(1))] = {0, -10};
  level.vertices[static_cast<size_t>(at(0))] = {0, 10};
  level.line(at(3), at(2));
  level.line(at(1), at(0));
  return level;
}

TEST(NodesLevels, ASplitBeyondTheLastVertexIndexStopsTheBuild) {
  struct Case {
    int32_t top;
    bool builds;
  };
  for (const Case c : {Case{32765, true}, Case{32766, false}, Case{32767, false}}) {
    SCOPED_TRACE(c.top);
    const Level level = cross_at_the_top(c.top);
    const Built b = build_level(level);
    if (c.builds) {
      expect_sound_tree(level, b);
      EXPECT_EQ(b.vertex_count(), 32768);
      continue;
    }
    EXPECT_FALSE(b.ok);
    EXPECT_TRUE(b.error.after_build);
    EXPECT_EQ(b.error.reason, "the splits need more than 32768 vertices; vertex indices stop at 32767");
    EXPECT_EQ(b.console.rfind("2 sides ==>  " + spinner(2), 0), 0u);
    EXPECT_TRUE(b.nodes.empty() && b.ssectors.empty() && b.segs.empty() && b.vertices.empty());
  }
}

// The stop is where the options put it: at another limit, or nowhere, the
// tree's 32-bit vertex numbers going on past 32767.
TEST(NodesLevels, TheVertexStopIsTheOptionsLimit) {
  struct Case {
    int32_t top;
    int64_t limit;   // 0: the options' default, no format's limit
    size_t vertices;  // 0: the build stops
    const char* reason;
  };
  const Case cases[] = {
      {9, 12, 12, ""},
      {9, 11, 0, "the splits need more than 11 vertices; vertex indices stop at 10"},
      {9, 10, 0, "the splits need more than 10 vertices; vertex indices stop at 9"},
      {32767, 0, 32770, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "top " << c.top << ", limit " << c.limit);
    NodesOptions options;
    if (c.limit > 0) options.limits.vertices = c.limit;
    BuildConsole console(BuildConsole::Target::kCapture);
    const NodesResult result = nodes_make(cross_at_the_top(c.top), console, options);
    EXPECT_EQ(console.take_captured().rfind("2 sides ==>  " + spinner(2), 0), 0u);
    if (c.vertices == 0) {
      EXPECT_FALSE(result.ok);
      EXPECT_TRUE(result.error.after_build);
      EXPECT_EQ(result.error.reason, c.reason);
      continue;
    }
    ASSERT_TRUE(result.ok) << result.error.reason;
    const NodesTree& tree = result.tree;
    ASSERT_EQ(tree.vertices.size(), c.vertices);
    EXPECT_EQ(tree.counts.kept_vertices, c.top + 1);
    EXPECT_EQ(tree.counts.splits, 2);
    // Both cuts at the centre, each with its own vertex: numbers above the
    // kept ones, which the segs name.
    int32_t named_above = 0;
    for (const NodesSeg& seg : tree.segs)
      for (const int32_t v : {seg.v1, seg.v2}) named_above += v > c.top;
    EXPECT_EQ(named_above, 4);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_TRUE(tree.vertices[static_cast<size_t>(c.top) + 1 + k].x == 0 &&
                  tree.vertices[static_cast<size_t>(c.top) + 1 + k].y == 0);
      EXPECT_TRUE(tree.split_points[k] == (NodesFixedPoint{0, 0}));
    }
  }
}

// Past what 16-bit records hold: more segs to start with than the vanilla
// limit, and line numbers beyond 32767, in a tree whose indices are 32-bit.
TEST(NodesLevels, ALevelPastTheVanillaLimitsBuildsWithoutThem) {
  Level level;
  constexpr int32_t kLines = 33000;
  for (int32_t i = 0; i < kLines; ++i) {
    const int16_t x = static_cast<int16_t>(i - kLines / 2);
    level.line(NodesVertex{x, 0}, NodesVertex{x, 10}, i % 33 == 0);
  }
  const Built vanilla = build_level(level);
  EXPECT_FALSE(vanilla.ok);
  EXPECT_EQ(vanilla.error.reason, "more than 32767 segs (34000)");
  BuildConsole console(BuildConsole::Target::kCapture, true);
  const NodesResult result = nodes_make(level, console, NodesOptions{});
  ASSERT_TRUE(result.ok) << result.error.reason;
  const NodesTree& tree = result.tree;
  EXPECT_EQ(tree.counts.sides, 34000);
  EXPECT_EQ(tree.counts.splits, 0);  // parallel lines cut nothing
  ASSERT_EQ(tree.segs.size(), 34000u);
  EXPECT_EQ(tree.subsectors.size(), tree.nodes.size() + 1);
  // Every side of every line once, in subsectors that tile the segs.
  std::vector<int32_t> sides_of(static_cast<size_t>(kLines), 0);
  for (const NodesSeg& seg : tree.segs) sides_of[seg.linedef] += 1 + static_cast<int32_t>(seg.side);
  for (int32_t i = 0; i < kLines; ++i) ASSERT_EQ(sides_of[static_cast<size_t>(i)], i % 33 == 0 ? 3 : 1) << i;
  int32_t next = 0;
  for (const NodesSubsector& s : tree.subsectors) {
    ASSERT_EQ(s.first_seg, next);
    next += s.seg_count;
  }
  EXPECT_EQ(next, 34000);
  EXPECT_FALSE(tree.nodes.back().right.subsector || tree.nodes.back().left.subsector);
}

// Rounding that puts a split on the split seg's own start (a partition
// ~1.4 units long, the start exactly pd from its line). Followed blindly,
// the first seg would be chosen again and again: its right child is its
// parent over again.
TEST(NodesLevels, ACandidateWhoseEverySplitIsEmptyDividesNothing) {
  Level level;
  level.line(NodesVertex{-1, 0}, NodesVertex{0, 1});  // P
  level.line(NodesVertex{-1, 1}, NodesVertex{0, 0});  // Q: P would cut it at its start
  const Built built = build_level(level);
  expect_sound_tree(level, built);
  EXPECT_EQ(built.console, "2 sides ==>  " + spinner(2) + kLeaf + kLeaf);
  ASSERT_EQ(built.node_count(), 1);
  const Node& node = built.nodes[0];  // Q's line, cutting P at (-1, 1)
  EXPECT_EQ(node.x, -1);
  EXPECT_EQ(node.y, 1);
  EXPECT_EQ(node.dx, 1);
  EXPECT_EQ(node.dy, -1);
  ASSERT_EQ(built.vertex_count(), 5);
  EXPECT_EQ(built.vertices[4].x, -1);
  EXPECT_EQ(built.vertices[4].y, 1);
  EXPECT_EQ(text(built.segs), text(std::vector<Seg>{{4, 1, 0x2000, 0, 0, 1}, {0, 4, 0x2000, 0, 0, 0}, {2, 3, 0xE000, 1, 0, 0}}));
}

// Here no candidate divides: the first is taken, its only split is empty,
// and its right child, the run over again, is kept as a leaf.
TEST(NodesLevels, AChildThatRepeatsItsParentIsALeaf) {
  Level level;
  level.line(NodesVertex{-5, -3}, NodesVertex{-4, -2});  // P
  level.line(NodesVertex{-1, 2}, NodesVertex{0, 1});     // R: P's line would cut it at its start
  const Built built = build_level(level);
  expect_sound_tree(level, built);
  EXPECT_EQ(built.console, "2 sides ==>  " + spinner(2) + kLeaf + kLeaf);
  ASSERT_EQ(built.node_count(), 1);
  EXPECT_EQ(built.nodes[0].x, -5);
  EXPECT_EQ(built.nodes[0].y, -3);
  ASSERT_EQ(built.vertex_count(), 5);
  EXPECT_EQ(text(built.segs), text(std::vector<Seg>{{2, 4, 0xE000, 1, 0, 0}, {0, 1, 0x2000, 0, 0, 0}, {4, 3, 0xE000, 1, 0, 0}}));
}

// A tree made by hand for the output phase: leaf k holds leaf_counts[k]
// segs (all read from one shared run), each node has a leaf on its left and
// the rest of the comb on its right, so the leaves come in order.
BspNode* comb_tree(NodesBuild& build, const std::vector<int16_t>& leaf_counts, WorkSeg* run) {
  auto leaf = [&build, run](int16_t count) {
    BspNode* n = nodes_new_node(build);
    n->segs = run;
    n->seg_count = count;
    return n;
  };
  BspNode* tail = leaf(leaf_counts.back());
  for (size_t i = leaf_counts.size() - 1; i-- > 0;) {
    BspNode* n = nodes_new_node(build);
    n->left = leaf(leaf_counts[i]);
    n->right = tail;
    n->partition = run;
    tail = n;
  }
  return tail;
}

// Sets up the build for a hand-made tree over a run of `length` segs.
WorkSeg* hand_made_run(NodesBuild& build, int32_t length, int32_t seg_total) {
  build.ninfo.vertices = {{0, 0}, {8, 0}};
  build.ninfo.vertex_count = 2;
  build.ninfo.seg_total = seg_total;
  WorkSeg* first = nodes_new_seg(build);
  first->v2 = 1;
  for (int32_t i = 1; i < length; ++i) {
    WorkSeg* s = nodes_new_seg(build);
    s->v2 = 1;
    s->linedef = static_cast<uint32_t>(i);
    nodes_insert_seg(first, s, false);  // the order does not matter here
  }
  return first;
}

// The tree a hand-made build numbered, as nodes_make hands it out.
NodesTree tree_of(const NodesInfo& ninfo) {
  NodesTree tree;
  for (const NodesVertex& v : ninfo.vertices) tree.vertices.push_back(BuildVertex{v.x, v.y});
  tree.segs = ninfo.segs_out;
  tree.subsectors = ninfo.ssectors_out;
  tree.nodes = ninfo.nodes_out;
  return tree;
}

struct OutputRun {
  NodesBuild* build;
  BspNode* root;
  int32_t elements;
  int32_t result;
};

void* output_in_thread(void* arg) {
  OutputRun* run = static_cast<OutputRun*>(arg);
  run->result = nodes_output(*run->build, run->root, run->elements);
  return nullptr;
}

// Combs of one-seg leaves: numbered on a small stack whatever their depth,
// and refused by the vanilla encoder once the subsector numbers no longer
// fit the child fields beside the subsector bit.
TEST(NodesLevels, DeepCombsAreNumberedAndTreesBeyondTheChildFieldsAreRefused) {
  for (const int32_t leaves : {32767, 32768}) {
    SCOPED_TRACE(leaves);
    BuildConsole console(BuildConsole::Target::kCapture);
    NodesBuild build(console);
    const NodesInfo& ninfo = build.ninfo;
    WorkSeg* run = hand_made_run(build, 1, leaves);
    OutputRun out{&build, comb_tree(build, std::vector<int16_t>(static_cast<size_t>(leaves), 1), run),
                  2 * leaves - 1, 0};
    // 32767 levels deep: placement must not recurse, and this stack is far
    // too small for a call per level.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 32 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, output_in_thread, &out), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    const int32_t nodes = leaves - 1;
    ASSERT_EQ(out.result, nodes);
    ASSERT_EQ(ninfo.ssector_count, leaves);
    ASSERT_EQ(ninfo.seg_total, leaves);
    // Post-order: node i has leaf nodes - 1 - i on its left and node i - 1
    // on its right; node 0 holds the last two leaves.
    bool numbered = true;
    for (int32_t i = 0; i < nodes; ++i) {
      const NodesNode& n = ninfo.nodes_out[static_cast<size_t>(i)];
      numbered = numbered && n.left == NodesChild{true, nodes - 1 - i} &&
                 n.right == (i == 0 ? NodesChild{true, nodes} : NodesChild{false, i - 1}) &&
                 ninfo.ssectors_out[static_cast<size_t>(i)].first_seg == i;
    }
    EXPECT_TRUE(numbered);

    const NodesEncoded encoded = vanilla_encode(tree_of(ninfo));
    if (leaves == 32768) {
      EXPECT_FALSE(encoded.ok);
      EXPECT_EQ(encoded.error.reason, "the tree needs 32768 subsectors; at most 32767 fit");
      EXPECT_TRUE(encoded.error.after_build);
      EXPECT_TRUE(encoded.lumps.empty());
      continue;
    }
    ASSERT_TRUE(encoded.ok);
    ASSERT_EQ(encoded.lumps[3].name, "NODES");
    const std::vector<Node> records = records_of<Node>(encoded.lumps[3]);
    ASSERT_EQ(records.size(), 32766u);
    for (int32_t i = 0; i < 32766; ++i) {
      const Node& n = records[static_cast<size_t>(i)];
      numbered = numbered && n.left_child == (0x8000 | (32765 - i)) &&
                 n.right_child == (i == 0 ? 0x8000 | 32766 : i - 1);
    }
    EXPECT_TRUE(numbered);
  }
}

TEST(NodesLevels, ASubsectorStartingBeyondSegIndex65535IsRefused) {
  struct Case {
    std::vector<int16_t> leaves;
    int32_t last_first_seg;
    bool fits;
  };
  const Case cases[] = {
      {{32767, 32767, 1, 5}, 65535, true},
      {{32767, 32767, 2, 5}, 65536, false},
  };
  for (const Case& c : cases) {
    BuildConsole console(BuildConsole::Target::kCapture);
    NodesBuild build(console);
    const NodesInfo& ninfo = build.ninfo;
    const int32_t total = std::accumulate(c.leaves.begin(), c.leaves.end(), 0);
    WorkSeg* run = hand_made_run(build, 32767, total);
    BspNode* root = comb_tree(build, c.leaves, run);
    ASSERT_EQ(nodes_output(build, root, 2 * static_cast<int32_t>(c.leaves.size()) - 1), 3);
    EXPECT_EQ(ninfo.ssectors_out[3].first_seg, c.last_first_seg);
    EXPECT_EQ(ninfo.seg_total, total);
    const NodesEncoded encoded = vanilla_encode(tree_of(ninfo));
    if (c.fits) {
      ASSERT_TRUE(encoded.ok);
      const std::vector<SSector> ssectors = records_of<SSector>(encoded.lumps[2]);
      ASSERT_EQ(ssectors.size(), 4u);
      EXPECT_EQ(ssectors[3].first_seg, c.last_first_seg);
      EXPECT_EQ(encoded.lumps[1].bytes.size(), static_cast<size_t>(total) * sizeof(Seg));
    } else {
      EXPECT_FALSE(encoded.ok);
      EXPECT_EQ(encoded.error.reason, "the last subsector would start at seg 65536; SEGS indices stop at 65535");
      EXPECT_TRUE(encoded.error.after_build);
      EXPECT_TRUE(encoded.lumps.empty());
    }
  }
}

// A strictly convex polygon whose segs all face outward: every seg has all
// the others on its left, so each partition peels off one seg and the tree
// is as deep as the polygon has sides.
Level outward_polygon(int max_step) {
  struct Step {
    int x, y;
  };
  std::vector<Step> steps;
  for (int x = -max_step; x <= max_step; ++x)
    for (int y = -max_step; y <= max_step; ++y)
      if ((x != 0 || y != 0) && std::gcd(x, y) == 1) steps.push_back({x, y});
  std::sort(steps.begin(), steps.end(), [](Step a, Step b) { return std::atan2(a.y, a.x) < std::atan2(b.y, b.x); });
  Level level;
  int x = 0, y = 0;
  std::vector<int16_t> corners;
  for (const Step& s : steps) {
    corners.push_back(level.vertex(static_cast<int16_t>(x), static_cast<int16_t>(y)));
    x += s.x;
    y += s.y;
  }
  // Counter-clockwise with the inside on the left: every other seg lies left.
  for (size_t i = 0; i < corners.size(); ++i) level.line(corners[i], corners[(i + 1) % corners.size()]);
  return level;
}

struct DeepRun {
  const Level* level;
  Built built;
};

void* build_in_thread(void* arg) {
  DeepRun* run = static_cast<DeepRun*>(arg);
  run->built = build_level(*run->level);
  return nullptr;
}

TEST(NodesLevels, DeepTreeBuildsOnASmallStack) {
  const Level level = outward_polygon(16);
  const int32_t sides = static_cast<int32_t>(level.lines.size());
  ASSERT_GT(sides, 600);
  // A recursive build would take at least a frame per level of depth; this
  // stack is far smaller than that needs.
  DeepRun run{&level, {}};
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 32 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, build_in_thread, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  expect_sound_tree(level, run.built);
  EXPECT_EQ(run.built.node_count(), sides - 1);
  EXPECT_EQ(std::count(run.built.console.begin(), run.built.console.end(), 'L'), sides - 2);
  EXPECT_EQ(run.built.vertex_count(), sides);
}

Level generated_level(uint64_t seed, int32_t lines) {
  const ::Level generated = levelgen_make(seed, lines);
  Level level;
  static_cast<BuildInput&>(level) = doom_build_input(generated);
  return level;
}

// The builder's text with the progress characters taken out: the spinner
// pairs, "L", "R" and "*\b\b", but not the letters of its messages.
std::string without_progress(const std::string& text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 9, "\n<<error,") == 0) {
      const size_t end = text.find(">>\n", i) + 3;
      kept.append(text, i, end - i);
      i = end;
    } else if (text.compare(i, 2, "\\\b") == 0 || text.compare(i, 2, "/\b") == 0) {
      i += 2;
    } else if (text.compare(i, 3, "*\b\b") == 0) {
      i += 3;
    } else if (text[i] == 'L' || text[i] == 'R') {
      ++i;
    } else {
      kept += text[i++];
    }
  }
  return kept;
}

TEST(NodesLevels, AQuietSinkDropsExactlyTheProgressCharacters) {
  for (const uint64_t seed : {0x9017E1u, 0x9017E2u, 0x9017E3u}) {
    SCOPED_TRACE(seed);
    const Level level = generated_level(seed, 300);
    const Built loud = build_level(level);
    const Built quiet = build_level(level, true);
    expect_sound_tree(level, loud);
    ASSERT_GT(std::count(loud.console.begin(), loud.console.end(), '\b'), 100);
    EXPECT_EQ(quiet.console, without_progress(loud.console));
    EXPECT_EQ(quiet.console.find('\b'), std::string::npos);
  }
}

// Lets a number of threads go on together once all have come. Not
// std::latch: the Windows build's C++ library waits on a latch with a check
// and a sleep that its wake-up does not lock against, so a thread can sleep
// through the wake-up and the test hang for good (seen under wine, once in a
// few thousand starts).
class StartTogether {
 public:
  explicit StartTogether(int32_t threads) : left_(threads) {}
  StartTogether(const StartTogether&) = delete;
  StartTogether& operator=(const StartTogether&) = delete;

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) {
      all_came_.notify_all();
      return;
    }
    all_came_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_came_;
  int32_t left_;  // threads still to come
};

// Two builds alive at once, on two threads, each building its level a few
// times over: every result, records and console text, is the one the same
// level gives when built alone.
TEST(NodesLevels, TwoBuildsAtOnceOnTwoThreadsAsOneAfterTheOther) {
  const Level levels[2] = {generated_level(0x7B0A1, 1500), generated_level(0x7B0A2, 900)};
  const Built alone[2] = {build_level(levels[0]), build_level(levels[1])};
  for (const int k : {0, 1}) expect_sound_tree(levels[k], alone[k]);
  ASSERT_NE(alone[0].console, alone[1].console);  // so that text crossing over would show
  ASSERT_NE(alone[0].seg_count(), alone[1].seg_count());

  // Both threads start together and build their level many times over, so
  // that even on a busy machine the two builds overlap for most rounds.
  constexpr size_t kRounds = 24;
  std::vector<Built> side_by_side[2] = {std::vector<Built>(kRounds), std::vector<Built>(kRounds)};
  {
    StartTogether start(2);
    auto rounds = [&](int k) {
      start.arrive_and_wait();
      for (Built& b : side_by_side[k]) b = build_level(levels[k]);
    };
    std::thread first(rounds, 0);
    std::thread second(rounds, 1);
    first.join();
    second.join();
  }
  for (const int k : {0, 1}) {
    for (size_t round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(testing::Message() << "level " << k << ", round " << round);
      expect_same_build(alone[k], side_by_side[k][round]);
    }
  }
}

// ---------------------------------------------------------------------------
// Real levels.

const char* const kFreedoom1 = "/usr/share/games/doom/freedoom1.wad";

// Reads the LINEDEFS and VERTEXES of one level straight from the WAD.
bool load_level(const char* path, const std::string& name, Level* level) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  if (bytes.size() < 12) return false;
  WadHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  const int32_t count = le32s(header.lump_count), dir = le32s(header.dir_offset);
  auto entry = [&](int32_t i) {
    DirEntry e;
    std::memcpy(&e, bytes.data() + dir + 16 * static_cast<size_t>(i), sizeof e);
    return e;
  };
  for (int32_t i = 0; i + 4 < count; ++i) {
    const DirEntry marker = entry(i);
    if (std::string(marker.name, strnlen(marker.name, 8)) != name) continue;
    const DirEntry lines = entry(i + 2), vertices = entry(i + 4);
    std::vector<LineDef> line_records(static_cast<size_t>(le32s(lines.size)) / sizeof(LineDef));
    std::memcpy(line_records.data(), bytes.data() + le32s(lines.offset), line_records.size() * sizeof(LineDef));
    std::vector<Vertex> vertex_records(static_cast<size_t>(le32s(vertices.size)) / sizeof(Vertex));
    std::memcpy(vertex_records.data(), bytes.data() + le32s(vertices.offset), vertex_records.size() * sizeof(Vertex));
    static_cast<BuildInput&>(*level) = doom_build_input(line_records, vertex_records);
    return true;  // a little-endian host reads the records as they are
  }
  return false;
}

TEST(NodesRealLevels, E2M9WithItsEmptySplitsBuilds) {
  Level level;
  if (!load_level(kFreedoom1, "E2M9", &level)) GTEST_SKIP() << kFreedoom1 << " is not installed";
  const Built built = build_level(level);
  expect_sound_tree(level, built);
}

TEST(NodesRealLevels, SmallLevelsBuildSoundTrees) {
  for (const char* name : {"E1M1", "E1M2", "E3M3"}) {
    SCOPED_TRACE(name);
    Level level;
    if (!load_level(kFreedoom1, name, &level)) GTEST_SKIP() << kFreedoom1 << " is not installed";
    const Built built = build_level(level);
    expect_sound_tree(level, built);
    const Built again = build_level(level);
    expect_same_build(built, again);  // nothing carried over from the build before
  }
}

}  // namespace
