// GL nodes: every GL subsector closed and clockwise, partners mutual and on
// the same stretch reversed, every real seg of the normal nodes covered end
// to end by GL pieces of its line and side that start and end at its exact
// places, the GL tree the normal tree; hand-worked rooms, the real levels
// of the Debian packages when installed, the switch to version 5 past the
// 16-bit limits, and the GL set in the file: after BEHAVIOR, replaced when
// the level is rebuilt with GL nodes, carried when it is not rebuilt, one
// note when it is rebuilt without them, none in a patch file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/console.h"
#include "driver/builds.h"
#include "formats/doom.h"
#include "levelgen.h"
#include "nodes/encode/gl.h"
#include "nodes/encode/vanilla.h"
#include "nodes/nodes.h"
#include "support/fixture.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "wadfile.h"

namespace {

// Little-endian fields of a lump, read in turn; `bad` once one runs past
// the end.
struct Fields {
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
  bool bad = false;
  int64_t u(size_t n) {
    if (at + n > bytes.size()) {
      bad = true;
      at = bytes.size();
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
    at += n;
    return static_cast<int64_t>(v);
  }
  int64_t s(size_t n) {
    const int64_t v = u(n);
    return (v >> (8 * n - 1)) != 0 ? v - (int64_t{1} << (8 * n)) : v;
  }
  bool done() const { return at >= bytes.size(); }
};

struct GlSegRecord {
  int64_t v1;  // vertex reference as stored: -1 - n for GL vertex n, else the own vertex
  int64_t v2;
  int64_t linedef;  // -1: a miniseg
  int64_t side;
  int64_t partner;  // -1: none
};

// The GL lumps read back, independently of the encoder.
struct GlSet {
  int version = 0;
  std::vector<std::pair<int64_t, int64_t>> gl_vertices;  // 16.16
  std::vector<GlSegRecord> segs;
  std::vector<std::pair<int64_t, int64_t>> subsectors;  // count, first
  std::vector<std::vector<int64_t>> nodes;  // x, y, dx, dy, 8 box fields, right, left (leaf: -1 - n)
  std::string error;
};

GlSet gl_read(const std::vector<uint8_t>& vert, const std::vector<uint8_t>& segs, const std::vector<uint8_t>& ssect,
              const std::vector<uint8_t>& nodes) {
  GlSet set;
  if (vert.size() < 4 || vert[0] != 'g' || vert[1] != 'N' || vert[2] != 'd' || (vert[3] != '2' && vert[3] != '5')) {
    set.error = "GL_VERT has no gNd2 or gNd5 signature";
    return set;
  }
  set.version = vert[3] - '0';
  const bool v5 = set.version == 5;
  const size_t wide = v5 ? 4 : 2;
  const int64_t gl_bit = v5 ? (int64_t{1} << 31) : 0x8000;
  const int64_t none = v5 ? 0xFFFFFFFF : 0xFFFF;
  Fields v{vert, 4};
  while (!v.done()) {
    const int64_t x = v.s(4);
    const int64_t y = v.s(4);
    set.gl_vertices.emplace_back(x, y);
  }
  const auto reference = [&](int64_t field) { return (field & gl_bit) != 0 ? -1 - (field & (gl_bit - 1)) : field; };
  Fields s{segs};
  while (!s.done()) {
    GlSegRecord r{};
    r.v1 = reference(s.u(wide));
    r.v2 = reference(s.u(wide));
    const int64_t linedef = s.u(2);
    r.linedef = linedef == 0xFFFF ? -1 : linedef;
    r.side = s.u(2);
    const int64_t partner = s.u(wide);
    r.partner = partner == none ? -1 : partner;
    set.segs.push_back(r);
  }
  Fields ss{ssect};
  while (!ss.done()) {
    const int64_t count = ss.u(wide);
    const int64_t first = ss.u(wide);
    set.subsectors.emplace_back(count, first);
  }
  Fields n{nodes};
  const int64_t leaf_bit = v5 ? (int64_t{1} << 31) : 0x8000;
  while (!n.done()) {
    std::vector<int64_t> node;
    for (int k = 0; k < 12; ++k) node.push_back(n.s(2));
    for (int k = 0; k < 2; ++k) {
      const int64_t c = n.u(wide);
      node.push_back((c & leaf_bit) != 0 ? -1 - (c & (leaf_bit - 1)) : c);
    }
    set.nodes.push_back(node);
  }
  if (v.bad || s.bad || ss.bad || n.bad) set.error = "a GL lump ends inside a record";
  return set;
}

GlSet gl_read(const std::vector<NamedLump>& lumps) {
  std::map<std::string, std::vector<uint8_t>> by_name;
  for (const NamedLump& lump : lumps) by_name[lump.name] = lump.bytes;
  return gl_read(by_name["GL_VERT"], by_name["GL_SEGS"], by_name["GL_SSECT"], by_name["GL_NODES"]);
}

// What the judge found, by cause.
struct GlJudgement {
  int64_t bad_index = 0;     // a vertex, seg or partner index out of range
  int64_t open = 0;          // a subsector whose seg ends do not meet the next seg's start
  int64_t anticlockwise = 0;  // a subsector that runs the other way (area beyond a square unit)
  int64_t not_mutual = 0;    // a partner that does not name the seg back, or lies in the same subsector
  int64_t not_reversed = 0;  // a partner that is not the same stretch the other way
  int64_t not_covered = 0;   // a real seg not covered end to end by pieces of its line and side
  int64_t not_convex = 0;    // a subsector with a seg end a unit or more left of another seg's line
  int64_t wrong_way = 0;     // a corner between two minisegs that turns left, or runs short there and back
  int64_t tree_differs = 0;  // a node or subsector that is not the normal tree's
  int64_t outside_cell = 0;  // a grid point well inside a GL subsector that the tree places in another
  int64_t minisegs = 0;
  int64_t pairable = 0;      // minisegs and segs of two-sided lines
  int64_t pairable_partnered = 0;
  bool clean() const {
    return bad_index + open + anticlockwise + not_mutual + not_reversed + not_covered + wrong_way + tree_differs +
               outside_cell ==
           0;
  }
};

struct Place {
  double x;
  double y;
};

// The subsector the tree places a point in, by the node lines as written;
// a point on a line goes to its left child, as an engine sends it.
int64_t walk(const NodesTree& tree, double x, double y) {
  if (tree.nodes.empty()) return 0;
  NodesChild at{false, static_cast<int32_t>(tree.nodes.size() - 1)};
  while (!at.subsector) {
    const NodesNode& n = tree.nodes[static_cast<size_t>(at.index)];
    const double side = n.dx * (y - n.y) - n.dy * (x - n.x);  // positive on the left
    at = side >= 0 ? n.left : n.right;
  }
  return at.index;
}

// Where a GL seg's vertex lies: one of the level's own (v >= 0) or a GL
// vertex (-1 - v), in hand-made sets that add no split vertices of their own.
Place place_of(const GlSet& set, const BuildInput& input, int64_t v) {
  if (v >= 0) {
    const BuildVertex& own = input.vertices.at(static_cast<size_t>(v));
    return Place{static_cast<double>(own.x), static_cast<double>(own.y)};
  }
  const auto& [x, y] = set.gl_vertices.at(static_cast<size_t>(-1 - v));
  return Place{static_cast<double>(x) / 65536, static_cast<double>(y) / 65536};
}

// `step`: the spacing of the grid of points tested against the tree (0 for
// none); a point counts when it lies a unit or more inside its GL subsector.
GlJudgement gl_judge(const GlSet& set, const NodesTree& tree, const BuildInput& input, int step = 0) {
  GlJudgement j;
  const int64_t own = tree.counts.kept_vertices;
  const auto place = [&](int64_t ref, bool* ok) -> Place {
    if (ref >= 0 && ref < own) {
      return Place{static_cast<double>(tree.vertices[static_cast<size_t>(ref)].x),
                   static_cast<double>(tree.vertices[static_cast<size_t>(ref)].y)};
    }
    const int64_t g = -1 - ref;
    if (ref < 0 && g < static_cast<int64_t>(set.gl_vertices.size())) {
      return Place{set.gl_vertices[static_cast<size_t>(g)].first / 65536.0,
                   set.gl_vertices[static_cast<size_t>(g)].second / 65536.0};
    }
    *ok = false;
    return Place{0, 0};
  };
  // The exact place of a vertex of the tree.
  const auto exact = [&](int32_t v) {
    if (v < own) return Place{static_cast<double>(tree.vertices[static_cast<size_t>(v)].x),
                              static_cast<double>(tree.vertices[static_cast<size_t>(v)].y)};
    const NodesFixedPoint& p = tree.split_points[static_cast<size_t>(v - own)];
    return Place{p.x / 65536.0, p.y / 65536.0};
  };
  const auto same = [](Place a, Place b) { return std::abs(a.x - b.x) < 1.0 / 256 && std::abs(a.y - b.y) < 1.0 / 256; };

  // The tree: the same nodes, fields as NODES holds them.
  j.tree_differs += set.nodes.size() != tree.nodes.size() ? 1 : 0;
  for (size_t i = 0; i < std::min(set.nodes.size(), tree.nodes.size()); ++i) {
    const NodesNode& n = tree.nodes[i];
    int16_t dx = 0;
    int16_t dy = 0;
    vanilla_written_direction(n, &dx, &dy);
    const auto child = [](const NodesChild& c) { return c.subsector ? -1 - int64_t{c.index} : int64_t{c.index}; };
    const std::vector<int64_t> want = {static_cast<int16_t>(n.x), static_cast<int16_t>(n.y), dx, dy,
                                       n.right_box.top, n.right_box.bottom, n.right_box.left, n.right_box.right,
                                       n.left_box.top, n.left_box.bottom, n.left_box.left, n.left_box.right,
                                       child(n.right), child(n.left)};
    j.tree_differs += set.nodes[i] == want ? 0 : 1;
  }
  j.tree_differs += set.subsectors.size() != tree.subsectors.size() ? 1 : 0;

  const int64_t seg_count = static_cast<int64_t>(set.segs.size());
  std::vector<int64_t> subsector_of(set.segs.size(), -1);
  for (size_t k = 0; k < set.subsectors.size(); ++k) {
    const auto [count, first] = set.subsectors[k];
    if (count < 1 || first < 0 || first + count > seg_count) {
      ++j.bad_index;
      continue;
    }
    for (int64_t i = first; i < first + count; ++i) subsector_of[static_cast<size_t>(i)] = static_cast<int64_t>(k);
    bool closed = true;
    double area = 0;
    std::vector<Place> corners;
    for (int64_t i = first; i < first + count; ++i) {
      const GlSegRecord& s = set.segs[static_cast<size_t>(i)];
      const GlSegRecord& next = set.segs[static_cast<size_t>(i + 1 < first + count ? i + 1 : first)];
      closed = closed && s.v2 == next.v1;
      bool ok = true;
      const Place a = place(s.v1, &ok);
      const Place b = place(s.v2, &ok);
      if (!ok) ++j.bad_index;
      area += a.x * b.y - b.x * a.y;
      corners.push_back(a);
      corners.push_back(b);
    }
    j.open += closed ? 0 : 1;
    j.anticlockwise += area / 2 > 1 ? 1 : 0;
    // Two minisegs meet at a corner of the cell: the ring turns right
    // there, or the corner lies within 1/32 of a unit of the way straight
    // on (a cut where a partner ends); never a short spike there and back.
    // A sliver's ring of no area runs back through its vertices by design.
    for (int64_t i = first; i < first + count && closed && area / 2 < -1; ++i) {
      const GlSegRecord& s = set.segs[static_cast<size_t>(i)];
      const GlSegRecord& next = set.segs[static_cast<size_t>(i + 1 < first + count ? i + 1 : first)];
      if (s.linedef >= 0 || next.linedef >= 0) continue;
      bool ok = true;
      const Place x = place(s.v1, &ok);
      const Place y = place(s.v2, &ok);
      const Place z = place(next.v2, &ok);
      const double in = std::hypot(y.x - x.x, y.y - x.y);
      const double out = std::hypot(z.x - y.x, z.y - y.y);
      const double turn = (y.x - x.x) * (z.y - y.y) - (y.y - x.y) * (z.x - y.x);  // positive: left
      const double along = (y.x - x.x) * (z.x - y.x) + (y.y - x.y) * (z.y - y.y);
      const double chord = std::hypot(z.x - x.x, z.y - x.y);
      const bool left = turn > 0 && (chord == 0 || turn / chord > 1.0 / 32);
      const bool spike = s.v1 == next.v2 || (along < 0 && std::min(in, out) <= 2 && std::abs(turn) <= 0.1 * in * out);
      j.wrong_way += ok && (left || spike) ? 1 : 0;
    }
    bool convex = true;
    for (int64_t i = first; i < first + count && convex; ++i) {
      bool ok = true;
      const Place a = place(set.segs[static_cast<size_t>(i)].v1, &ok);
      const Place b = place(set.segs[static_cast<size_t>(i)].v2, &ok);
      const double len = std::hypot(b.x - a.x, b.y - a.y);
      if (len == 0) continue;
      for (const Place& p : corners) {
        if (((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) / len >= 1) convex = false;
      }
    }
    j.not_convex += convex ? 0 : 1;
    if (step <= 0 || !convex || !closed || area / 2 > -1) continue;
    double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
    for (const Place& p : corners) {
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    for (double x = std::ceil(x0 / step) * step; x <= x1; x += step) {
      for (double y = std::ceil(y0 / step) * step; y <= y1; y += step) {
        bool inside = true;
        for (int64_t i = first; i < first + count && inside; ++i) {
          bool ok = true;
          const Place a = place(set.segs[static_cast<size_t>(i)].v1, &ok);
          const Place b = place(set.segs[static_cast<size_t>(i)].v2, &ok);
          const double len = std::hypot(b.x - a.x, b.y - a.y);
          if (len > 0 && ((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x)) / len > -1) inside = false;
        }
        if (inside && walk(tree, x, y) != static_cast<int64_t>(k)) ++j.outside_cell;
      }
    }
  }
  for (int64_t i = 0; i < seg_count; ++i) {
    const GlSegRecord& s = set.segs[static_cast<size_t>(i)];
    const bool mini = s.linedef < 0;
    j.minisegs += mini ? 1 : 0;
    const bool pairable = mini || (s.linedef < static_cast<int64_t>(input.lines.size()) &&
                                   input.lines[static_cast<size_t>(s.linedef)].two_sided);
    j.pairable += pairable ? 1 : 0;
    if (s.partner < 0) continue;
    j.pairable_partnered += pairable ? 1 : 0;
    if (s.partner >= seg_count) {
      ++j.bad_index;
      continue;
    }
    const GlSegRecord& p = set.segs[static_cast<size_t>(s.partner)];
    if (p.partner != i || subsector_of[static_cast<size_t>(s.partner)] == subsector_of[static_cast<size_t>(i)]) {
      ++j.not_mutual;
    }
    if (p.v1 != s.v2 || p.v2 != s.v1) ++j.not_reversed;
  }
  // Every real seg: pieces of its line and side in its subsector, one after
  // the other, from its exact start to its exact end.
  for (size_t k = 0; k < tree.subsectors.size() && k < set.subsectors.size(); ++k) {
    const auto [count, first] = set.subsectors[k];
    if (count < 1 || first < 0 || first + count > seg_count) continue;
    for (int32_t q = 0; q < tree.subsectors[k].seg_count; ++q) {
      const NodesSeg& seg = tree.segs[static_cast<size_t>(tree.subsectors[k].first_seg + q)];
      const Place from = exact(seg.v1);
      const Place to = exact(seg.v2);
      bool covered = false;
      for (int64_t i = first; i < first + count && !covered; ++i) {
        const GlSegRecord& s = set.segs[static_cast<size_t>(i)];
        bool ok = true;
        if (s.linedef != seg.linedef || s.side != seg.side || !same(place(s.v1, &ok), from)) continue;
        for (int64_t n = 0; n < count; ++n) {
          const GlSegRecord& piece = set.segs[static_cast<size_t>(first + (i - first + n) % count)];
          if (piece.linedef != seg.linedef || piece.side != seg.side) break;
          if (same(place(piece.v2, &ok), to)) {
            covered = true;
            break;
          }
        }
      }
      j.not_covered += covered ? 0 : 1;
    }
  }
  return j;
}

struct Built {
  NodesTree tree;
  BuildInput input;
  GlSet set;
  GlCounts counts;
};

Built build(BuildInput input) {
  Built b;
  b.input = std::move(input);
  BuildConsole console(BuildConsole::Target::kCapture, true);
  NodesOptions options;
  options.limits = NodesLimits{};
  NodesResult made = nodes_make(b.input, console, options);
  EXPECT_TRUE(made.ok) << made.error.reason;
  b.tree = std::move(made.tree);
  const NodesEncoded encoded = gl_encode(b.tree, b.input, &b.counts);
  EXPECT_TRUE(encoded.ok) << encoded.error.reason;
  EXPECT_EQ(encoded.lumps.size(), 5u);
  b.set = gl_read(encoded.lumps);
  EXPECT_EQ(b.set.error, "");
  return b;
}

// A level of outlines: each a loop of one-sided walls, a room's clockwise
// (its walls face in), a pillar's anticlockwise (they face out); and
// two-sided lines.
BuildInput outlines(const std::vector<std::vector<BuildVertex>>& loops,
                    const std::vector<std::pair<BuildVertex, BuildVertex>>& two_sided = {}) {
  BuildInput input;
  for (const auto& loop : loops) {
    const int32_t base = static_cast<int32_t>(input.vertices.size());
    for (const BuildVertex& v : loop) input.vertices.push_back(v);
    const int32_t n = static_cast<int32_t>(loop.size());
    for (int32_t i = 0; i < n; ++i) input.lines.push_back(BuildLine{base + i, base + (i + 1) % n, false});
  }
  for (const auto& [a, b] : two_sided) {
    const int32_t base = static_cast<int32_t>(input.vertices.size());
    input.vertices.push_back(a);
    input.vertices.push_back(b);
    input.lines.push_back(BuildLine{base, base + 1, true});
  }
  return input;
}

struct RoomCase {
  const char* what;
  BuildInput input;
  int64_t subsectors;  // -1: as many as the tree has (more than one)
  int64_t segs;        // -1: not worked by hand
  int64_t minisegs;    // -1: some
  int64_t gl_vertices;  // -1: not worked by hand
};


// The tree's GL set, encoded and read back: every ring closed, clockwise,
// convex and covering its normal segs. No subsectors when it could not be
// encoded or read.
GlSet encode_closed(const NodesTree& tree, const BuildInput& input, GlCounts* counts = nullptr) {
  const NodesEncoded encoded = gl_encode(tree, input, counts);
  EXPECT_TRUE(encoded.ok) << encoded.error.reason;
  if (!encoded.ok) return GlSet{};
  GlSet set = gl_read(encoded.lumps);
  EXPECT_EQ(set.error, "");
  if (!set.error.empty()) return GlSet{};
  const GlJudgement j = gl_judge(set, tree, input, 0);
  EXPECT_EQ(j.open, 0);
  EXPECT_EQ(j.anticlockwise, 0);
  EXPECT_EQ(j.not_covered, 0);
  EXPECT_EQ(j.not_convex, 0);
  return set;
}
TEST(GlNodes, HandWorkedRoomsAreClosedWithMutualPartners) {
  const std::vector<RoomCase> cases = {
      // One convex leaf: its four walls, nothing more.
      {"a square room", outlines({{{0, 0}, {0, 256}, {256, 256}, {256, 0}}}), 1, 4, 0, 0},
      // Two rooms split along the two-sided line between them: each leaf is
      // its room, and the two sides of the line are partners.
      {"two rooms joined by a two-sided line", doom_build_input(fixture_two_rooms("E1M1")), -1, -1, -1, -1},
      // Two rooms joined by an opening in the wall between them: the leaves
      // on the two sides of the opening meet along it with minisegs.
      {"two rooms joined by an opening",
       outlines({{{0, 0}, {0, 128}, {128, 128}, {128, 80}, {160, 80}, {160, 128}, {288, 128}, {288, 0}, {160, 0},
                  {160, 48}, {128, 48}, {128, 0}}}),
       -1, -1, -1, -1},
      {"a pillar in a room",
       outlines({{{0, 0}, {0, 256}, {256, 256}, {256, 0}}, {{96, 96}, {160, 96}, {160, 160}, {96, 160}}}), -1, -1,
       -1, -1},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Built b = build(c.input);
    const GlJudgement j = gl_judge(b.set, b.tree, b.input, 4);
    EXPECT_TRUE(j.clean()) << "bad index " << j.bad_index << ", open " << j.open << ", anticlockwise "
                           << j.anticlockwise << ", not mutual " << j.not_mutual << ", not reversed "
                           << j.not_reversed << ", not covered " << j.not_covered << ", tree " << j.tree_differs;
    EXPECT_EQ(j.not_convex, 0);
    EXPECT_EQ(b.set.version, 2);
    // The rooms are closed: every stretch between two leaves has its
    // partner on the other side, and only the walls have none.
    EXPECT_EQ(j.pairable_partnered, j.pairable);
    if (c.subsectors >= 0) {
      EXPECT_EQ(static_cast<int64_t>(b.set.subsectors.size()), c.subsectors);
    } else {
      EXPECT_GT(b.set.subsectors.size(), 1u);
    }
    if (c.segs >= 0) {
      EXPECT_EQ(static_cast<int64_t>(b.set.segs.size()), c.segs);
    }
    if (c.minisegs >= 0) {
      EXPECT_EQ(j.minisegs, c.minisegs);
    } else if (std::string(c.what) != "two rooms joined by a two-sided line") {
      EXPECT_GT(j.minisegs, 0);
    }
    if (c.gl_vertices >= 0) {
      EXPECT_EQ(static_cast<int64_t>(b.set.gl_vertices.size()), c.gl_vertices);
    }
    EXPECT_EQ(b.counts.minisegs, j.minisegs);
    EXPECT_EQ(b.counts.segs, static_cast<int64_t>(b.set.segs.size()));
  }
}

// A leaf the tree gives no room: two partitions along one line, the leaf
// on the left of both, so its cell is that line alone, and its two walls
// a little off it (as rounded partitions leave them). Walls that turn right
// all round, less than a unit from the line through the longest edge, are
// closed round them as a thin convex ring; walls on one line run there and
// back, to both ends of the cell where it reaches past them along that line
// (the tree walks the points on it to this leaf). Either way no corner lies
// a unit beyond the line of another seg.
struct SliverCase {
  const char* what;
  std::vector<BuildVertex> walls;  // two walls: 0 -> 1 and 2 -> 3; the partitions run along 1 -> 2
  std::vector<BuildVertex> more;   // vertices of no line, that widen the level's box
  bool has_area;                   // closed as a ring of area, not a way there and back
  double low_x;                    // the ring's least and greatest x
  double high_x;
};

TEST(GlNodes, LeafWithNoRoomIsClosedConvex) {
  const std::vector<SliverCase> cases = {
      {"walls that turn right, thinner than a unit", {{0, 0}, {3, -2}, {19, -15}, {30, -24}}, {}, true, 0, 30},
      {"walls on one line", {{0, 0}, {4, 0}, {10, 0}, {16, 0}}, {}, false, 0, 16},
      {"walls on one line, the cell reaching past them", {{0, 0}, {4, 0}, {6, 0}, {10, 0}}, {{-8, -8}, {40, 8}},
       false, -8, 40},
  };
  for (const SliverCase& c : cases) {
    SCOPED_TRACE(c.what);
    BuildInput input;
    input.vertices = c.walls;
    input.vertices.insert(input.vertices.end(), c.more.begin(), c.more.end());
    input.lines = {BuildLine{0, 1, false}, BuildLine{2, 3, false}};
    NodesTree tree;
    tree.vertices = input.vertices;
    tree.counts.kept_vertices = static_cast<int64_t>(input.vertices.size());
    tree.counts.sides = 2;
    tree.segs = {NodesSeg{0, 1, 0, 0, 0, 0}, NodesSeg{2, 3, 1, 0, 0, 0}};
    // Leaf 0 holds the two walls; leaf 1 is the rest, with no seg of its own.
    tree.subsectors = {NodesSubsector{0, 2}, NodesSubsector{2, 0}};
    const BuildVertex a = c.walls[1];
    const BuildVertex b = c.walls[2];
    const NodesBox box{64, -64, -64, 64};
    tree.nodes = {
        NodesNode{b.x, b.y, a.x - b.x, a.y - b.y, box, box, NodesChild{true, 1}, NodesChild{true, 0}},
        NodesNode{a.x, a.y, b.x - a.x, b.y - a.y, box, box, NodesChild{true, 1}, NodesChild{false, 0}},
    };
    GlCounts counts;
    const GlSet set = encode_closed(tree, input, &counts);
    // The ring of leaf 0: both walls, and its area.
    ASSERT_EQ(set.subsectors.size(), 2u);
    const auto [count, first] = set.subsectors[0];
    const auto place = [&](int64_t v) { return place_of(set, input, v); };
    int64_t walls = 0;
    double twice = 0;
    double low_x = std::numeric_limits<double>::infinity();
    double high_x = -low_x;
    for (int64_t i = first; i < first + count; ++i) {
      const GlSegRecord& s = set.segs[static_cast<size_t>(i)];
      walls += s.linedef >= 0 ? 1 : 0;
      const Place p = place(s.v1);
      const Place q = place(s.v2);
      twice += p.x * q.y - q.x * p.y;
      low_x = std::min(low_x, p.x);
      high_x = std::max(high_x, p.x);
    }
    EXPECT_EQ(walls, 2);
    if (c.has_area) {
      EXPECT_EQ(count, 4);        // wall, miniseg, wall, miniseg
      EXPECT_DOUBLE_EQ(twice, -13);  // clockwise, 6.5 square units
    } else {
      EXPECT_NEAR(twice, 0, 1e-6);
    }
    EXPECT_NEAR(low_x, c.low_x, 1.0 / 256);
    EXPECT_NEAR(high_x, c.high_x, 1.0 / 256);
  }
}

// A leaf whose cell has no room but reaches away from its one short wall:
// two partitions from one end of the wall, the leaf on the left of both,
// along one line (a stretch of no width) or a few degrees apart (a thin
// wedge), the wall's other end a little beyond one of them. The walk sends
// the points of that stretch to this leaf (a point on a line goes left),
// so the ring takes them in: the hull of the cell and the wall, convex,
// clockwise, and beyond no partition by a unit or more.
struct ReachCase {
  const char* what;
  BuildVertex from;  // the wall, one-sided, its leaf on its right
  BuildVertex to;
  NodesNode first;   // the partitions, the leaf on the left of each
  NodesNode second;
  bool along_wall = false;  // a two-sided wall of the other leaf runs along the stretch: nothing to take in
};

TEST(GlNodes, LeafWithNoRoomTakesInItsCell) {
  const NodesBox box{64, -64, -64, 64};
  const auto line = [&](int32_t x, int32_t y, int32_t dx, int32_t dy) {
    return NodesNode{x, y, dx, dy, box, box, NodesChild{true, 1}, NodesChild{true, 0}};
  };
  const std::vector<ReachCase> cases = {
      {"a stretch from the wall's start", {0, 0}, {-1, 0}, line(0, 0, 16, 16), line(16, 16, -16, -16)},
      {"a stretch from the wall's end", {1, 0}, {0, 0}, line(0, 0, 16, 16), line(16, 16, -16, -16)},
      {"a wedge from the wall's start", {0, 0}, {-1, 0}, line(0, 0, 16, 15), line(16, 16, -16, -16)},
      {"a stretch along the wall of another leaf", {0, 0}, {-1, 0}, line(0, 0, 16, 16), line(16, 16, -16, -16), true},
  };
  for (const ReachCase& c : cases) {
    SCOPED_TRACE(c.what);
    BuildInput input;
    input.vertices = {c.from, c.to, BuildVertex{32, 32}, BuildVertex{0, 0}};  // (32, 32) widens the level's box
    input.lines = {BuildLine{0, 1, false}};
    NodesTree tree;
    tree.segs = {NodesSeg{0, 1, 0, 0, 0, 0}};
    tree.subsectors = {NodesSubsector{0, 1}, NodesSubsector{1, 0}};
    if (c.along_wall) {
      input.lines.push_back(BuildLine{3, 2, true});
      tree.segs.push_back(NodesSeg{3, 2, 1, 0, 0, 0});
      tree.subsectors[1].seg_count = 1;
    }
    tree.vertices = input.vertices;
    tree.counts.kept_vertices = static_cast<int64_t>(input.vertices.size());
    tree.counts.sides = static_cast<int64_t>(tree.segs.size());
    NodesNode root = c.first;
    root.left = NodesChild{false, 0};
    tree.nodes = {c.second, root};
    const GlSet set = encode_closed(tree, input);
    ASSERT_EQ(set.subsectors.size(), 2u);
    const auto [count, first] = set.subsectors[0];
    std::vector<Place> ring;
    for (int64_t i = first; i < first + count; ++i) {
      ring.push_back(place_of(set, input, set.segs[static_cast<size_t>(i)].v1));
    }
    double twice = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
      twice += ring[i].x * ring[(i + 1) % ring.size()].y - ring[(i + 1) % ring.size()].x * ring[i].y;
    }
    if (c.along_wall) {
      // The points of the stretch lie on that wall: its way there and back.
      EXPECT_NEAR(twice, 0, 1e-6);
      continue;
    }
    EXPECT_LT(twice, -1);  // clockwise, with room
    // Beyond no partition by a unit: what it takes in beside the cell is thin.
    for (const NodesNode& n : tree.nodes) {
      for (const Place& p : ring) {
        const double right = (n.dy * (p.x - n.x) - n.dx * (p.y - n.y)) / std::hypot(n.dx, n.dy);
        EXPECT_LT(right, 1) << "(" << p.x << ", " << p.y << ")";
      }
    }
    // Every point of the grid the walk sends to this leaf lies inside the
    // ring or less than a unit from it.
    int64_t walked = 0;
    for (int x = -1; x <= 32; ++x) {
      for (int y = 0; y <= 32; ++y) {
        if (walk(tree, x, y) != 0) continue;
        ++walked;
        bool inside = true;
        double nearest = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < ring.size(); ++i) {
          const Place a = ring[i];
          const Place b = ring[(i + 1) % ring.size()];
          const double dx = b.x - a.x;
          const double dy = b.y - a.y;
          const double len2 = dx * dx + dy * dy;
          if (dx * (y - a.y) - dy * (x - a.x) > 0) inside = false;
          const double t = len2 == 0 ? 0 : std::clamp(((x - a.x) * dx + (y - a.y) * dy) / len2, 0.0, 1.0);
          nearest = std::min(nearest, std::hypot(x - a.x - t * dx, y - a.y - t * dy));
        }
        EXPECT_TRUE(inside || nearest < 1) << "(" << x << ", " << y << ") lies " << nearest << " units outside";
      }
    }
    EXPECT_GE(walked, 30);
  }
}

// A tree made by hand: `lines` one seg each (side 0) in leaf
// `leaf_of[line]` of `leaves` leaves, under `nodes`; the ring of leaf
// `leaf` the encoder closes, judged.
struct HandRing {
  GlJudgement judged;
  std::vector<GlSegRecord> segs;  // its segs, in order
  std::vector<Place> corners;     // their starts
  double twice = 0;               // twice its signed area
};

HandRing hand_ring(const std::vector<BuildVertex>& vertices, const std::vector<BuildLine>& lines,
                   const std::vector<int32_t>& leaf_of, const std::vector<NodesNode>& nodes, int32_t leaf,
                   int32_t leaves = 4) {
  HandRing out;
  BuildInput input;
  input.vertices = vertices;
  input.lines = lines;
  NodesTree tree;
  tree.vertices = input.vertices;
  tree.counts.kept_vertices = static_cast<int64_t>(input.vertices.size());
  tree.counts.sides = static_cast<int64_t>(lines.size());
  tree.subsectors.assign(static_cast<size_t>(leaves), NodesSubsector{0, 0});
  for (int32_t k = 0; k < leaves; ++k) {
    tree.subsectors[static_cast<size_t>(k)].first_seg = static_cast<int32_t>(tree.segs.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      if (leaf_of[i] != k) continue;
      tree.segs.push_back(NodesSeg{lines[i].v1, lines[i].v2, static_cast<uint32_t>(i), 0, 0, 0});
      ++tree.subsectors[static_cast<size_t>(k)].seg_count;
    }
  }
  tree.nodes = nodes;
  const NodesEncoded encoded = gl_encode(tree, input);
  EXPECT_TRUE(encoded.ok) << encoded.error.reason;
  if (!encoded.ok) return out;
  const GlSet set = gl_read(encoded.lumps);
  EXPECT_EQ(set.error, "");
  out.judged = gl_judge(set, tree, input, 0);
  EXPECT_EQ(set.subsectors.size(), static_cast<size_t>(leaves));
  if (set.subsectors.size() != static_cast<size_t>(leaves)) return out;
  const auto [count, first] = set.subsectors[static_cast<size_t>(leaf)];
  for (int64_t i = first; i < first + count; ++i) {
    const auto place = [&](int64_t v) { return place_of(set, input, v); };
    const Place p = place(set.segs[static_cast<size_t>(i)].v1);
    const Place q = place(set.segs[static_cast<size_t>(i)].v2);
    out.segs.push_back(set.segs[static_cast<size_t>(i)]);
    out.corners.push_back(p);
    out.twice += p.x * q.y - q.x * p.y;
  }
  return out;
}

// Rounded partitions can leave a leaf's wall on the far side of a
// partition, in the cell of the leaf beyond it. Nothing lies behind a
// one-sided wall: a one-sided wall that spans a cell (across it, or along
// its edge from end to end) cuts off what lies behind it, so that the two
// rings do not overlap. The cases:
// - a wedge between x = 0 (its wall, up to the apex) and a slant from the
//   apex, and a leaf of no width (two partitions along x = 0) whose wall
//   runs from the slant back to x = 0 across the wedge, facing the apex:
//   one-sided, it cuts the wedge; two-sided, it does not;
// - a triangle left of x = 0 whose one-sided wall runs along x = 0, and the
//   leaf right of it, whose wall runs from the corner at (0, 0) two units
//   along the triangle's lower edge: the triangle's wall spans that leaf's
//   edge and cuts it all away (a way there and back along its wall is
//   left); where the triangle's wall covers only half of that edge, the
//   leaf keeps its cell.
struct CutCase {
  const char* what;
  std::vector<BuildVertex> vertices;  // the last two only widen the level's box
  std::vector<BuildLine> lines;       // one seg each, side 0, in leaf `leaf_of[line]`
  std::vector<int32_t> leaf_of;
  std::vector<NodesNode> nodes;
  int32_t leaf;                       // the leaf whose ring is measured
  double twice;                       // twice its signed area
};

TEST(GlNodes, OneSidedWallSpanningACellCutsIt) {
  const NodesBox box{64, -64, -64, 64};
  const auto node = [&](int32_t x, int32_t y, int32_t dx, int32_t dy, NodesChild right, NodesChild left) {
    return NodesNode{x, y, dx, dy, box, box, right, left};
  };
  const auto leaf = [](int32_t i) { return NodesChild{true, i}; };
  const auto inner = [](int32_t i) { return NodesChild{false, i}; };
  // The wedge: leaf 0 the wedge, 1 of no width, 2 beyond the slant, 3 left of x = 0.
  const std::vector<NodesNode> wedge = {node(0, 0, 4, -32, leaf(0), leaf(2)), node(0, -16, 0, 16, inner(0), leaf(1)),
                                        node(0, 0, 0, -16, leaf(3), inner(1))};
  // The triangle: leaf 0 the triangle, 1 right of x = 0, 2 beyond the slant, 3 below y = 0.
  const std::vector<NodesNode> triangle = {node(0, 0, 0, 16, leaf(1), leaf(0)), node(0, 0, -16, 0, inner(0), leaf(3)),
                                           node(0, 16, -2, -16, leaf(2), inner(1))};
  const std::vector<CutCase> cases = {
      {"a one-sided wall across the wedge", {{0, -16}, {0, 0}, {2, -16}, {-8, -40}, {8, 8}},
       {BuildLine{0, 1, false}, BuildLine{2, 0, false}}, {0, 1}, wedge, 0, -32},  // (0, 0), (2, -16), (0, -16)
      {"a two-sided wall across the wedge", {{0, -16}, {0, 0}, {2, -16}, {-8, -40}, {8, 8}},
       {BuildLine{0, 1, false}, BuildLine{2, 0, true}}, {0, 1}, wedge, 0, -200},  // down to (5, -40), (0, -40)
      {"a one-sided wall along the whole edge", {{0, 16}, {0, 0}, {-2, 0}, {-8, -8}, {16, 24}},
       {BuildLine{0, 1, false}, BuildLine{1, 2, true}}, {0, 1}, triangle, 1, 0},  // its wall there and back
      {"a one-sided wall along half the edge", {{0, 8}, {0, 0}, {-2, 0}, {-8, -8}, {16, 24}},
       {BuildLine{0, 1, false}, BuildLine{1, 2, true}}, {0, 1}, triangle, 1, -792},  // its cell and (-2, 0)
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const HandRing ring = hand_ring(c.vertices, c.lines, c.leaf_of, c.nodes, c.leaf);
    EXPECT_EQ(ring.judged.open, 0);
    EXPECT_EQ(ring.judged.anticlockwise, 0);
    EXPECT_EQ(ring.judged.not_covered, 0);
    EXPECT_EQ(ring.judged.not_convex, 0);
    EXPECT_NEAR(ring.twice, c.twice, 1e-6);
  }
}

// A leaf between two partitions through one point at nearly the same
// angle (a wedge less than a unit wide for hundreds of units), with two
// walls on parallel lines a quarter of a unit apart: the first along the
// partition it made, the second a quarter unit inside it, its line meeting
// the other partition 17 units past its start. The ring goes straight
// from the first wall's end to the second's start, not up to where the
// second's line meets the partition and back down to its start, a spike
// whose line the corners below lie units beyond. (The path of a leaf of
// a generated level, moved near the origin.)
TEST(GlNodes, WallBesideACornerOfItsLineIsReachedStraight) {
  const NodesBox box{2000, -2000, -2000, 2000};
  const auto node = [&](int32_t x, int32_t y, int32_t dx, int32_t dy, NodesChild right, NodesChild left) {
    return NodesNode{x, y, dx, dy, box, box, right, left};
  };
  const auto leaf = [](int32_t i) { return NodesChild{true, i}; };
  const auto inner = [](int32_t i) { return NodesChild{false, i}; };
  const std::vector<NodesNode> nodes = {
      node(5, -144, -66, 98, leaf(0), leaf(1)),     node(5, -144, 80, -119, leaf(2), inner(0)),
      node(-405, 180, 2, 0, inner(1), leaf(3)),     node(-80, -259, 165, -4, leaf(4), inner(2)),
      node(85, -263, 10, 448, leaf(5), inner(3)),
  };
  const std::vector<BuildVertex> vertices = {{5, -144}, {-61, -46}, {-157, 97}, {-190, 146}, {-2000, -1500}, {1000, 1500}};
  const HandRing ring = hand_ring(vertices, {BuildLine{0, 1, false}, BuildLine{2, 3, false}}, {0, 0}, nodes, 0, 6);
  EXPECT_EQ(ring.judged.open, 0);
  EXPECT_EQ(ring.judged.anticlockwise, 0);
  EXPECT_EQ(ring.judged.not_covered, 0);
  EXPECT_EQ(ring.judged.not_convex, 0);
  // One miniseg from the first wall's end (vertex 1) to the second's start
  // (vertex 2), and no corner where the second's line meets the partition.
  int64_t straight = 0;
  for (const GlSegRecord& seg : ring.segs) straight += seg.linedef < 0 && seg.v1 == 1 && seg.v2 == 2 ? 1 : 0;
  EXPECT_EQ(straight, 1);
  for (const Place& p : ring.corners) EXPECT_GT(std::hypot(p.x + 166.43, p.y - 111), 1) << p.x << ", " << p.y;
}

// The judge itself: each kind of fault, made in a clean set, is counted
// under its own cause and no other.
TEST(GlNodes, JudgeNamesEachFault) {
  const Built b = build(outlines({{{0, 0}, {0, 256}, {256, 256}, {256, 0}}, {{96, 96}, {160, 96}, {160, 160}, {96, 160}}}));
  ASSERT_TRUE(gl_judge(b.set, b.tree, b.input, 4).clean());
  size_t partnered = 0;
  while (b.set.segs[partnered].partner < 0) ++partnered;
  struct Case {
    const char* what;
    void (*change)(GlSet&, size_t partnered);
    int64_t GlJudgement::*cause;
  };
  const Case cases[] = {
      {"an end moved", [](GlSet& s, size_t) { s.segs[0].v2 = s.segs[0].v1; }, &GlJudgement::open},
      {"a partner that names another",
       [](GlSet& s, size_t p) { s.segs[static_cast<size_t>(s.segs[p].partner)].partner = static_cast<int64_t>(p) + 1; },
       &GlJudgement::not_mutual},
      {"a partner past the segs", [](GlSet& s, size_t p) { s.segs[p].partner = 1 << 20; }, &GlJudgement::bad_index},
      {"a real seg's line changed", [](GlSet& s, size_t) { s.segs[0].linedef = 7; }, &GlJudgement::not_covered},
      {"a node's child changed", [](GlSet& s, size_t) { s.nodes.back()[12] = 0; }, &GlJudgement::tree_differs},
      {"two subsectors swapped", [](GlSet& s, size_t) { std::swap(s.subsectors[0], s.subsectors[1]); },
       &GlJudgement::outside_cell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GlSet changed = b.set;
    c.change(changed, partnered);
    const GlJudgement j = gl_judge(changed, b.tree, b.input, 4);
    EXPECT_GT(j.*c.cause, 0);
    EXPECT_FALSE(j.clean());
  }
}

// The square room's one subsector as bytes: version 2, four real segs in
// the order of the normal subsector (clockwise), no GL vertex, no partner.
TEST(GlNodes, SquareRoomBytes) {
  const Built b = build(outlines({{{0, 0}, {0, 256}, {256, 256}, {256, 0}}}));
  ASSERT_EQ(b.set.segs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const NodesSeg& seg = b.tree.segs[i];
    EXPECT_EQ(b.set.segs[i].v1, seg.v1);
    EXPECT_EQ(b.set.segs[i].v2, seg.v2);
    EXPECT_EQ(b.set.segs[i].linedef, seg.linedef);
    EXPECT_EQ(b.set.segs[i].partner, -1);
  }
  EXPECT_EQ(b.set.subsectors, (std::vector<std::pair<int64_t, int64_t>>{{4, 0}}));
}

// The marker: GL_ and the name up to five characters, GL_LEVEL past them,
// with the same text lines either way.
TEST(GlNodes, Marker) {
  struct Case {
    const char* level;
    const char* name;
  };
  for (const Case& c : {Case{"E1M1", "GL_E1M1"}, Case{"MAP07", "GL_MAP07"}, Case{"E1M1BAK", "GL_LEVEL"},
                        Case{"START1", "GL_LEVEL"}}) {
    const NamedLump marker = gl_marker(c.level, "tolvabsp 1.050");
    EXPECT_EQ(marker.name, c.name);
    EXPECT_EQ(std::string(marker.bytes.begin(), marker.bytes.end()),
              std::string("LEVEL=") + c.level + "\nBUILDER=tolvabsp 1.050\n");
  }
}

// The level of a WAD image named `name`, read as the codec reads it.
Level level_of(const WadFile& wad, const std::string& name) {
  Level level;
  level.name = name;
  for (size_t i = 0; i < wad.lumps.size(); ++i) {
    if (wad.lumps[i].name != name) continue;
    for (size_t k = i + 1; k < wad.lumps.size() && k <= i + 10; ++k) {
      doom_decode_lump(level, wad.lumps[k].name, wad.lumps[k].data);
    }
    break;
  }
  return level;
}

// Real levels: every GL set judged clean, and nearly every stretch between
// two subsectors partnered. The figures are printed.
TEST(GlNodes, RealLevelsJudgedClean) {
  const std::string doom = "/usr/share/games/doom/";
  int64_t levels = 0;
  for (const char* file : {"freedoom1.wad", "freedoom2.wad", "freedm.wad"}) {
    std::vector<uint8_t> image;
    std::string error;
    if (!wadfile_load(doom + file, &image, &error)) continue;
    WadFile wad;
    ASSERT_TRUE(wadfile_parse(image, &wad, &error)) << error;
    GlJudgement all;
    int64_t v5 = 0;
    int64_t subsectors = 0;
    for (const size_t m : wadfile_levels(wad)) {
      const Level level = level_of(wad, wad.lumps[m].name);
      const Built b = build(doom_build_input(level));
      const GlJudgement j = gl_judge(b.set, b.tree, b.input, 16);
      EXPECT_TRUE(j.clean()) << file << " " << level.name << ": bad index " << j.bad_index << ", open " << j.open
                             << ", anticlockwise " << j.anticlockwise << ", not mutual " << j.not_mutual
                             << ", not reversed " << j.not_reversed << ", not covered " << j.not_covered
                             << ", wrong way " << j.wrong_way << ", tree " << j.tree_differs << ", outside its cell "
                             << j.outside_cell;
      all.minisegs += j.minisegs;
      all.pairable += j.pairable;
      all.pairable_partnered += j.pairable_partnered;
      all.not_convex += j.not_convex;
      v5 += b.set.version == 5 ? 1 : 0;
      subsectors += static_cast<int64_t>(b.set.subsectors.size());
      ++levels;
    }
    std::printf("%s: %lld minisegs; %lld of %lld minisegs and two-sided segs partnered; %lld of %lld subsectors not "
                "convex within a unit; %lld levels in version 5\n",
                file, static_cast<long long>(all.minisegs), static_cast<long long>(all.pairable_partnered),
                static_cast<long long>(all.pairable), static_cast<long long>(all.not_convex),
                static_cast<long long>(subsectors),
                static_cast<long long>(v5));
    EXPECT_GE(all.pairable_partnered * 100, all.pairable * 99) << file;
  }
  if (levels == 0) GTEST_SKIP() << "the freedoom and freedm IWADs are not installed";
}

// Version 5 where a count passes what 16-bit fields hold, decided per
// level; version 2 below. Both judged clean.
TEST(GlNodes, VersionFollowsTheCountsOfEachLevel) {
  struct Case {
    int32_t lines;
    int version;
  };
  for (const Case& c : {Case{600, 2}, Case{40000, 5}}) {
    SCOPED_TRACE(c.lines);
    const Built b = build(doom_build_input(levelgen_make(11, c.lines)));
    EXPECT_EQ(b.set.version, c.version);
    EXPECT_EQ(b.counts.version, c.version);
    const bool fits = b.tree.counts.kept_vertices < 32768 && b.counts.gl_vertices < 32768 &&
                      b.counts.segs < 65535 && b.tree.subsectors.size() < 32768 && b.tree.nodes.size() < 32768;
    EXPECT_EQ(fits, c.version == 2);
    const GlJudgement j = gl_judge(b.set, b.tree, b.input);
    EXPECT_TRUE(j.clean()) << "open " << j.open << ", not mutual " << j.not_mutual << ", not reversed "
                           << j.not_reversed << ", not covered " << j.not_covered << ", tree " << j.tree_differs;
  }
}

// --- The GL set in the file. ---

class GlFileTest : public testing::Test {
 protected:
  ProgramRun run(const std::vector<std::string>& args) const { return program_run(args, dir_.path().string()); }
  WadFile read(const std::string& name) const {
    WadFile wad;
    std::string error;
    EXPECT_TRUE(wadfile_parse(dir_.read(name), &wad, &error)) << error;
    return wad;
  }
  TempDir dir_;
};

std::vector<std::string> names(const WadFile& wad) {
  std::vector<std::string> list;
  for (const WadLump& lump : wad.lumps) list.push_back(lump.name);
  return list;
}

const std::vector<std::string> kLevelNames = {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",
                                              "SSECTORS", "NODES", "SECTORS", "REJECT", "BLOCKMAP"};
const std::vector<std::string> kGlNames = {"GL_VERT", "GL_SEGS", "GL_SSECT", "GL_NODES", "GL_PVS"};

std::vector<std::string> level_then(const std::string& marker, std::vector<std::string> after) {
  std::vector<std::string> list = {marker};
  list.insert(list.end(), kLevelNames.begin(), kLevelNames.end());
  list.insert(list.end(), after.begin(), after.end());
  return list;
}

std::vector<std::string> gl_set(const std::string& marker) {
  std::vector<std::string> list = {marker};
  list.insert(list.end(), kGlNames.begin(), kGlNames.end());
  return list;
}

std::vector<std::string> joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> list;
  for (const auto& part : parts) list.insert(list.end(), part.begin(), part.end());
  return list;
}

// The GL set follows each level; a second run with -g on its own output
// replaces the sets, writing the same bytes; a run without -g keeps them
// with one note per level that has one; -g that selects one level keeps
// the other's set as it was.
TEST_F(GlFileTest, SetsFollowLevelsAndAreReplacedOrCarried) {
  dir_.write("in.wad", fixture_wad({fixture_square_room("E1M1"), fixture_two_rooms("E1M2")}));
  ProgramRun r = run({"-q", "-g", "in.wad", "gl.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const WadFile first = read("gl.wad");
  EXPECT_EQ(names(first), joined({level_then("E1M1", gl_set("GL_E1M1")), level_then("E1M2", gl_set("GL_E1M2"))}));
  for (const WadLump& lump : first.lumps) {
    if (lump.name == "GL_E1M1") {
          EXPECT_EQ(std::string(lump.data.begin(), lump.data.end()),
          "LEVEL=E1M1\nBUILDER=tolvabsp 1.050\n");
    }
    if (lump.name == "GL_PVS") {
      EXPECT_TRUE(lump.data.empty());
    }
    if (lump.name == "GL_VERT") {
      EXPECT_EQ(std::string(lump.data.begin(), lump.data.begin() + 4), "gNd2");
    }
  }

  r = run({"-q", "--gl", "gl.wad", "again.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fixture_same_bytes(dir_.read("again.wad"), dir_.read("gl.wad")));

  // In place, the sets added as to a separate output, then replaced.
  dir_.write("fresh.wad", dir_.read("in.wad"));
  r = run({"-q", "-g", "fresh.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(wadfile_bytes(read("fresh.wad")), wadfile_bytes(first));
  dir_.write("inplace.wad", dir_.read("gl.wad"));
  r = run({"-q", "-g", "inplace.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names(read("inplace.wad")), names(first));
  EXPECT_EQ(wadfile_bytes(read("inplace.wad")), wadfile_bytes(first));

  r = run({"-q", "gl.wad", "plain.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "gl.wad: level E1M1 keeps the GL nodes after it (GL_E1M1) as they were: they are not rebuilt, and no "
            "longer match its new nodes (--gl rebuilds them)\n"
            "gl.wad: level E1M2 keeps the GL nodes after it (GL_E1M2) as they were: they are not rebuilt, and no "
            "longer match its new nodes (--gl rebuilds them)\n");
  const WadFile plain = read("plain.wad");
  ASSERT_EQ(names(plain), names(first));
  for (size_t i = 0; i < plain.lumps.size(); ++i) {
    if (plain.lumps[i].name.starts_with("GL_")) {
      EXPECT_EQ(plain.lumps[i].data, first.lumps[i].data);
    }
  }

  // A level not rebuilt keeps its set; the one rebuilt gets a new one.
  dir_.write("stale.wad", dir_.read("plain.wad"));
  WadFile stale = read("stale.wad");
  for (WadLump& lump : stale.lumps) {
    if (lump.name == "GL_SEGS") lump.data.assign(lump.data.size(), 0xEE);  // marks both sets
  }
  dir_.write("stale.wad", wadfile_bytes(stale));
  r = run({"-q", "-g", "-e1m2", "stale.wad", "one.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  const WadFile one = read("one.wad");
  ASSERT_EQ(names(one), names(first));
  int gl_segs = 0;
  for (size_t i = 0; i < one.lumps.size(); ++i) {
    if (one.lumps[i].name != "GL_SEGS") continue;
    if (gl_segs++ == 0) {
      EXPECT_EQ(one.lumps[i].data, stale.lumps[i].data) << "E1M1's set, not rebuilt, is carried";
    } else {
      EXPECT_EQ(one.lumps[i].data, first.lumps[i].data) << "E1M2's set is rebuilt";
    }
  }
}

// An old set whose GL lumps after its marker come in another order, in
// another number or with some missing is taken out whole and the new set
// written in its place in the usual order, to a separate output and in
// place alike (the odd sets of the first two levels, so that a later pass
// in place takes entries out too); a GL lump after another lump belongs to
// no set and stays as it is. A run without -g keeps every set as it was,
// with its note.
TEST_F(GlFileTest, OddOldSetsAreReplacedWhole) {
  dir_.write("in.wad", fixture_wad({fixture_square_room("E1M1"), fixture_two_rooms("E1M2"),
                                    fixture_square_room("E1M3", 512)}));
  ASSERT_EQ(run({"-q", "-g", "in.wad", "gl.wad"}).status, 0);
  const WadFile first = read("gl.wad");
  struct Case {
    const char* what;
    std::vector<std::string> old_set;  // after the marker, each lump stale
    std::vector<std::string> stray;    // after the old set, a lump of another kind first
  };
  const std::vector<Case> cases = {
      {"two swapped", {"GL_SEGS", "GL_VERT", "GL_SSECT", "GL_NODES", "GL_PVS"}, {}},
      {"backwards without GL_PVS", {"GL_NODES", "GL_SSECT", "GL_SEGS", "GL_VERT"}, {}},
      {"a second GL_NODES after GL_PVS", {"GL_VERT", "GL_SEGS", "GL_SSECT", "GL_NODES", "GL_PVS", "GL_NODES"}, {}},
      {"one lump of the set", {"GL_SSECT"}, {}},
      {"the marker alone", {}, {}},
      {"the set twice", joined({kGlNames, kGlNames}), {}},
      {"a GL lump after another lump", kGlNames, {"DEHACKED", "GL_SEGS"}},
      {"odd order, then strays", {"GL_PVS", "GL_VERT", "GL_NODES"}, {"MUSIC", "GL_NODES", "GL_VERT"}},
  };
  const std::vector<uint8_t> stale(12, 0xEE);
  const std::vector<uint8_t> stray(7, 0xDD);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& test = cases[c];
    SCOPED_TRACE(test.what);
    WadFile old = first;
    WadFile want = first;
    old.lumps.clear();
    want.lumps.clear();
    for (size_t i = 0; i < first.lumps.size(); ++i) {
      const WadLump& lump = first.lumps[i];
      old.lumps.push_back(lump);
      want.lumps.push_back(lump);
      if (lump.name != "GL_E1M1" && lump.name != "GL_E1M2") continue;
      for (const std::string& name : test.old_set) old.lumps.push_back(wadfile_lump(name, stale));
      for (size_t k = 1; k <= kGlNames.size(); ++k) want.lumps.push_back(first.lumps[i + k]);
      for (const std::string& name : test.stray) {
        old.lumps.push_back(wadfile_lump(name, stray));
        want.lumps.push_back(wadfile_lump(name, stray));
      }
      i += kGlNames.size();
    }
    const std::string in = "odd" + std::to_string(c) + ".wad";
    const std::string out = "new" + std::to_string(c) + ".wad";
    const std::string plain = "plain" + std::to_string(c) + ".wad";
    const std::string in_place = "in_place" + std::to_string(c) + ".wad";
    dir_.write(in, wadfile_bytes(old));
    dir_.write(in_place, wadfile_bytes(old));
    ProgramRun r = run({"-q", "-g", in, out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names(read(out)), names(want));
    EXPECT_EQ(wadfile_bytes(read(out)), wadfile_bytes(want));
    r = run({"-q", "-g", in_place});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(wadfile_bytes(read(in_place)), wadfile_bytes(want));

    r = run({"-q", in, plain});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string notes;
    for (const char* level : {"E1M1", "E1M2", "E1M3"}) {
      notes += in + ": level " + level + " keeps the GL nodes after it (GL_" + level +
               ") as they were: they are not rebuilt, and no longer match its new nodes (--gl rebuilds them)\n";
    }
    EXPECT_EQ(r.err, notes);
    const WadFile kept = read(plain);
    ASSERT_EQ(names(kept), names(old));
    for (size_t i = 0; i < kept.lumps.size(); ++i) {
      if (kept.lumps[i].name.starts_with("GL_") || kept.lumps[i].data == stray) {
        EXPECT_EQ(kept.lumps[i].data, old.lumps[i].data) << kept.lumps[i].name;
      }
    }
  }
}

// The version is chosen per level: a small level's set in version 2 and a
// large one's in version 5 in one file.
TEST_F(GlFileTest, VersionPerLevelInOneFile) {
  Level small = levelgen_make(11, 600);
  Level large = levelgen_make(11, 40000);
  small.name = "MAP01";
  large.name = "MAP02";
  dir_.write("two.wad", wadfile_bytes(levelgen_wad({small, large}, 3)));
  const ProgramRun r = run({"-q", "-g", "two.wad", "out.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> signatures;
  for (const WadLump& lump : read("out.wad").lumps) {
    if (lump.name == "GL_VERT") signatures.emplace_back(lump.data.begin(), lump.data.begin() + 4);
  }
  EXPECT_EQ(signatures, (std::vector<std::string>{"gNd2", "gNd5"}));
}

// After a Hexen-format level's BEHAVIOR; a set that lacks a lump (an old
// one without GL_PVS) is completed, not doubled; a level whose name is
// longer than five characters gets GL_LEVEL.
TEST_F(GlFileTest, PlaceAfterBehaviorAndLongNames) {
  WadFile hexen = levelgen_wad({levelgen_make(5, 300, LevelFormat::kHexen)}, 3, LevelgenStyle{true, false});
  dir_.write("hexen.wad", wadfile_bytes(hexen));
  ProgramRun r = run({"-q", "-g", "hexen.wad", "out.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got = names(read("out.wad"));
  const auto behavior = std::find(got.begin(), got.end(), "BEHAVIOR");
  ASSERT_NE(behavior, got.end());
  EXPECT_EQ(std::vector<std::string>(behavior + 1, std::min(behavior + 7, got.end())), gl_set("GL_MAP01"));

  WadFile old = read("out.wad");
  for (size_t i = 0; i < old.lumps.size(); ++i) {
    if (old.lumps[i].name == "GL_PVS") {
      old.lumps.erase(old.lumps.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  dir_.write("old.wad", wadfile_bytes(old));
  r = run({"-q", "-g", "old.wad", "again.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names(read("again.wad")), got);

  Level backup = fixture_square_room("E1M1BAK");
  dir_.write("backup.wad", fixture_wad({backup}));
  r = run({"-q", "-g", "backup.wad", "backup_out.wad"});
  ASSERT_EQ(r.status, 0) << r.err;
  const WadFile out = read("backup_out.wad");
  EXPECT_EQ(names(out), level_then("E1M1BAK", gl_set("GL_LEVEL")));
  EXPECT_EQ(std::string(out.lumps[11].data.begin(), out.lumps[11].data.end()),
            "LEVEL=E1M1BAK\nBUILDER=tolvabsp 1.050\n");
}

// A patch file holds no GL nodes: one note, and the same file as without
// the option.
TEST_F(GlFileTest, PatchFileGetsNoneWithOneNote) {
  dir_.write("room.txt", kFixturePatchRoom);
  dir_.write("room2.txt", kFixturePatchRoom);
  ProgramRun plain = run({"-q", "room.txt", "plain.txt"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ProgramRun gl = run({"-q", "-g", "room2.txt", "gl.txt"});
  ASSERT_EQ(gl.status, 0) << gl.err;
  EXPECT_EQ(gl.err, "room2.txt: a patch file holds no GL nodes; none are written\n");
  EXPECT_EQ(dir_.read("gl.txt"), dir_.read("plain.txt"));
}

}  // namespace
