#include "nodes/encode/gl.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/lump_writer.h"
#include "nodes/encode/vanilla.h"

// How a leaf is closed. The cell of a leaf is the part of the level's
// bounding box on the leaf's side of every partition line on its path from
// the root; the walls of a convex leaf all face into it, so what the leaf
// holds of the level is that cell on the front of each of its walls' lines.
// The polygon made so (clockwise, since every wall has its front on its
// right) has the leaf's segs on its edges; what is left of an edge beside
// them lies on a partition line (or, where the level is open to the void,
// on its bounding box) and becomes a miniseg. A leaf whose region is not
// bounded by real segs is closed by the partition lines and the box alone.
// Nothing of the level lies behind a one-sided wall: where rounded
// partitions leave one leaf's one-sided wall across or along the cell of
// another from side to side (it reaches out of its own leaf's cell), that
// cell is cut by the wall's line too, unless a wall of its own lies behind
// it.
// A leaf with no room on the front of its walls (a sliver the rounded
// vertices of the normal tree leave) whose cell reaches away from them is
// closed as the convex hull of the cell and the walls, where every wall is
// an edge of it; else round its walls where they
// turn right all round within a unit of one line (a thin convex ring), else
// by its walls in turn and minisegs back through the same vertices: no area
// on the wrong side. That way there and back runs on to the ends of a cell
// of no width along the walls, whose points the tree walks to this leaf.
//
// The corners are found in floating point and given 16.16 places. A corner
// within a unit of a seg end beside it is that seg end; one with none of
// its leaf's beside it takes the seg end within a unit that the leaf on the
// other side took; and every place within 1/256 of a unit of a vertex
// already made is that vertex: two leaves that meet at a corner name one
// vertex. Where the leaves on the two sides of a stretch still have corners
// at different places, each piece of the stretch is cut at the corners of
// the other side's pieces that end on it; the pieces on the two sides then
// have the same ends, and each names the other as its partner.

namespace {

constexpr uint32_t kGl2Bit = 0x8000u;
constexpr uint32_t kGl5Bit = 0x80000000u;
constexpr uint32_t kGl5SubsectorBit = 0x80000000u;
constexpr uint16_t kGl2SubsectorBit = 0x8000u;
constexpr int64_t kVersion2Most = 32768;      // vertices of each kind, subsectors, nodes: 15 bits of number
constexpr int64_t kVersion2MostSegs = 65535;  // 0xFFFF is "no partner"
constexpr uint16_t kNoLine = 0xFFFF;

constexpr double kFixed = 65536.0;
constexpr double kClipOn = 1.0 / 1024;     // a corner this near a line lies on it
constexpr double kSnap = 1.0;              // a corner this near a seg end beside it is that end
constexpr double kOnEdge = 1.0 / 64;        // a seg's rounded ends this near a cell edge's line: its partition
constexpr double kSpike = 0.1;             // two minisegs that turn back at a sine below this, one of them
constexpr double kSpikeLength = 2.0;       // no longer than this: there and back
constexpr double kSliver = 1.0;            // a cell of less area (square units) has no room inside
constexpr double kInFront = 1.0 / 32;      // a wall's side is probed this far in front of it
constexpr double kHullThin = 1.0;          // a sliver closed round its walls lies this near its longest edge
constexpr double kFlatOff = 0.9;           // a way there and back bends no more than this off any piece's line
constexpr int64_t kSamePlace = 256;        // fixed units (1/256 of a unit): one vertex
constexpr int64_t kPlaceCell = 1024;       // the vertex index's cell, in fixed units
constexpr int64_t kEndCell = 2 * 65536;    // the seg end index's cell, in fixed units: more than kSnap
// A vertex this near a piece, between its ends, cuts it: a miniseg lies on
// a partition line, which the corners on its other side lie on too; a
// wall's two sides are cut at exact split points that may lie apart by
// as much as the rounded vertices their lines pass through.
constexpr double kOnMiniseg = 1.0 / 64;
constexpr double kOnSeg = 0.5;
constexpr double kCutEnd = 1.0 / 128;      // a cut lies at least this far from both ends of the piece
constexpr double kCutCell = 64.0;          // the cutting index's cell, in map units

// The GL records as the lumps hold them.
struct Gl2Seg {
  uint16_t start;
  uint16_t end;
  uint16_t linedef;
  uint16_t side;
  uint16_t partner;
};
struct Gl5Seg {
  uint32_t start;
  uint32_t end;
  uint16_t linedef;
  uint16_t side;
  uint32_t partner;
};
static_assert(sizeof(Gl2Seg) == 10);
static_assert(sizeof(Gl5Seg) == 16 && offsetof(Gl5Seg, partner) == 12);

struct Pt {
  double x;
  double y;
};

Pt sub(Pt a, Pt b) { return Pt{a.x - b.x, a.y - b.y}; }
double dot(Pt a, Pt b) { return a.x * b.x + a.y * b.y; }
double cross(Pt a, Pt b) { return a.x * b.y - a.y * b.x; }
double length(Pt a) { return std::sqrt(a.x * a.x + a.y * a.y); }

using Polygon = std::vector<Pt>;  // clockwise: the inside on the right of each edge

// The part of `in` on the right of the directed line from a to b (on its
// left when !keep_right), points within kClipOn of the line counting as on
// it. Fewer than three corners left: empty, or with `flat` those corners
// (a stretch of the line, where two partitions run along one line).
Polygon clip(const Polygon& in, Pt a, Pt b, bool keep_right, bool flat = false) {
  const Pt d = sub(b, a);
  const double len = length(d);
  if (len == 0 || in.empty()) return in;
  const auto value = [&](Pt q) {
    const double c = cross(d, sub(q, a)) / len;  // positive on the left
    return keep_right ? -c : c;
  };
  Polygon out;
  out.reserve(in.size() + 2);
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    const Pt p = in[i];
    const Pt q = in[(i + 1) % n];
    const double vp = value(p);
    const double vq = value(q);
    if (vp >= -kClipOn) out.push_back(p);
    if ((vp > kClipOn && vq < -kClipOn) || (vp < -kClipOn && vq > kClipOn)) {
      const double t = vp / (vp - vq);
      out.push_back(Pt{p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
    }
  }
  Polygon kept;
  kept.reserve(out.size());
  for (const Pt& p : out) {
    if (kept.empty() || length(sub(p, kept.back())) > 1e-9) kept.push_back(p);
  }
  while (kept.size() > 1 && length(sub(kept.front(), kept.back())) <= 1e-9) kept.pop_back();
  if (kept.size() < 3 && !flat) return {};
  return kept;
}

// What of `in` lies in front of the exact line of seg's linedef, on the
// seg's side.
Polygon clip_in_front(const Polygon& in, const NodesSeg& seg, const BuildInput& input) {
  const BuildLine& line = input.lines[seg.linedef];
  const BuildVertex& l1 = input.vertices[static_cast<size_t>(line.v1)];
  const BuildVertex& l2 = input.vertices[static_cast<size_t>(line.v2)];
  const Pt p1{static_cast<double>(l1.x), static_cast<double>(l1.y)};
  const Pt p2{static_cast<double>(l2.x), static_cast<double>(l2.y)};
  return seg.side == 0 ? clip(in, p1, p2, true) : clip(in, p2, p1, true);
}

// How far p lies beyond the line of the edge of `in` it is farthest
// outside of (the edges of a stretch of two corners run both ways along
// it): 0 or less inside, or on the line of a stretch.
double beyond_edges(const Polygon& in, Pt p) {
  double most = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < in.size(); ++i) {
    const Pt a = in[i];
    const Pt d = sub(in[(i + 1) % in.size()], a);
    const double dl = length(d);
    if (dl > 0) most = std::max(most, cross(d, sub(p, a)) / dl);  // on the left of a clockwise edge: outside
  }
  return most;
}

// How far p lies from the stretch from a to b.
double distance_to_stretch(Pt p, Pt a, Pt b) {
  const Pt d = sub(b, a);
  const double dd = dot(d, d);
  const double t = dd == 0 ? 0 : std::clamp(dot(d, sub(p, a)) / dd, 0.0, 1.0);
  return length(sub(p, Pt{a.x + t * d.x, a.y + t * d.y}));
}

// True when the stretch of the line through a and b that lies in the
// convex polygon `in` (or along its edge) reaches less than a unit past a
// and past b.
bool spans(const Polygon& in, Pt a, Pt b) {
  const Pt d = sub(b, a);
  const double dl = length(d);
  if (dl == 0) return false;
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  const auto take = [&](Pt q) {
    const double t = dot(d, sub(q, a)) / dl;
    low = std::min(low, t);
    high = std::max(high, t);
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const Pt p = in[i];
    const Pt q = in[(i + 1) % in.size()];
    const double op = cross(d, sub(p, a)) / dl;
    const double oq = cross(d, sub(q, a)) / dl;
    if (std::abs(op) <= kOnEdge) take(p);
    if ((op > kOnEdge && oq < -kOnEdge) || (op < -kOnEdge && oq > kOnEdge)) {
      const double t = op / (op - oq);
      take(Pt{p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
    }
  }
  return low <= high && low > -kHullThin && high < dl + kHullThin;
}

// The signed area, negative for a clockwise polygon.
double area(const Polygon& p) {
  double twice = 0;
  for (size_t i = 0; i < p.size(); ++i) twice += cross(p[i], p[(i + 1) % p.size()]);
  return twice / 2;
}

int32_t to_fixed(double v) {
  if (!std::isfinite(v)) return 0;
  const double f = std::round(v * kFixed);  // halves away from zero, as the split points
  return static_cast<int32_t>(std::clamp(f, -2147483648.0, 2147483647.0));
}

// The vertices the GL segs name: the level's own (ids below `own`) and the
// GL vertices made, each a 16.16 place, found again by place.
class Vertices {
 public:
  Vertices(const std::vector<BuildVertex>& vertices, int64_t own) : own_(own) {
    places_.reserve(static_cast<size_t>(own));
    for (int64_t i = 0; i < own; ++i) {
      const BuildVertex& v = vertices[static_cast<size_t>(i)];
      const NodesFixedPoint p{static_cast<int32_t>(int64_t{v.x} * 65536), static_cast<int32_t>(int64_t{v.y} * 65536)};
      places_.push_back(p);
      index(i);
    }
  }

  // The vertex at `p`: one within kSamePlace, the nearest, or a new GL one.
  int64_t at(NodesFixedPoint p) {
    const int64_t cx = cell(p.x);
    const int64_t cy = cell(p.y);
    int64_t best = -1;
    int64_t best_distance = kSamePlace + 1;
    for (int64_t ix = cx - 1; ix <= cx + 1; ++ix) {
      for (int64_t iy = cy - 1; iy <= cy + 1; ++iy) {
        const auto found = cells_.find(key(ix, iy));
        if (found == cells_.end()) continue;
        for (const int64_t id : found->second) {
          const NodesFixedPoint& q = places_[static_cast<size_t>(id)];
          const int64_t distance = std::max(std::abs(int64_t{q.x} - p.x), std::abs(int64_t{q.y} - p.y));
          if (distance < best_distance || (distance == best_distance && id < best)) {
            best = id;
            best_distance = distance;
          }
        }
      }
    }
    if (best >= 0) return best;
    const int64_t id = static_cast<int64_t>(places_.size());
    places_.push_back(p);
    index(id);
    return id;
  }
  int64_t at(Pt p) { return at(NodesFixedPoint{to_fixed(p.x), to_fixed(p.y)}); }

  // Marks `id` as the end of a real seg, for near_seg_end.
  void mark_seg_end(int64_t id) {
    const NodesFixedPoint& p = places_[static_cast<size_t>(id)];
    ends_[key(end_cell(p.x), end_cell(p.y))].push_back(id);
  }

  // Records that a real seg runs between the seg ends a and b.
  void link(int64_t a, int64_t b) {
    links_[a].push_back(b);
    links_[b].push_back(a);
  }
  // The other ends of the real segs that end at `id`.
  const std::vector<int64_t>& linked(int64_t id) const {
    static const std::vector<int64_t> none;
    const auto found = links_.find(id);
    return found == links_.end() ? none : found->second;
  }

  // The marked seg end nearest to `p` within `radius` units (less than an
  // end cell), or -1.
  int64_t near_seg_end(Pt p, double radius) const {
    const NodesFixedPoint f{to_fixed(p.x), to_fixed(p.y)};
    const int64_t cx = end_cell(f.x);
    const int64_t cy = end_cell(f.y);
    int64_t best = -1;
    double best_distance = radius;
    for (int64_t ix = cx - 1; ix <= cx + 1; ++ix) {
      for (int64_t iy = cy - 1; iy <= cy + 1; ++iy) {
        const auto found = ends_.find(key(ix, iy));
        if (found == ends_.end()) continue;
        for (const int64_t id : found->second) {
          const double distance = length(sub(point(id), p));
          if (distance < best_distance || (distance == best_distance && best >= 0 && id < best)) {
            best = id;
            best_distance = distance;
          }
        }
      }
    }
    return best;
  }

  Pt point(int64_t id) const {
    const NodesFixedPoint& q = places_[static_cast<size_t>(id)];
    return Pt{q.x / kFixed, q.y / kFixed};
  }
  const NodesFixedPoint& place(int64_t id) const { return places_[static_cast<size_t>(id)]; }
  int64_t own() const { return own_; }
  int64_t count() const { return static_cast<int64_t>(places_.size()); }

 private:
  static int64_t cell(int32_t v) {
    const int64_t w = v;
    return w >= 0 ? w / kPlaceCell : -((-w + kPlaceCell - 1) / kPlaceCell);
  }
  static int64_t end_cell(int32_t v) {
    const int64_t w = v;
    return w >= 0 ? w / kEndCell : -((-w + kEndCell - 1) / kEndCell);
  }
  static uint64_t key(int64_t x, int64_t y) {
    return (static_cast<uint64_t>(x) << 32) ^ (static_cast<uint64_t>(y) & 0xFFFFFFFFu);
  }
  void index(int64_t id) {
    const NodesFixedPoint& p = places_[static_cast<size_t>(id)];
    cells_[key(cell(p.x), cell(p.y))].push_back(id);
  }

  int64_t own_;
  std::vector<NodesFixedPoint> places_;
  std::unordered_map<uint64_t, std::vector<int64_t>> cells_;
  std::unordered_map<uint64_t, std::vector<int64_t>> ends_;  // the marked seg ends, by end cell
  std::unordered_map<int64_t, std::vector<int64_t>> links_;  // the real segs' other ends, by seg end
};

// The corners of the convex hull of the vertices `ids`, clockwise, none
// on the line between its neighbours; decided exactly on their 16.16 places.
std::vector<int64_t> convex_hull(std::vector<int64_t> ids, const Vertices& vertices) {
  const auto less = [&](int64_t a, int64_t b) {
    const NodesFixedPoint& p = vertices.place(a);
    const NodesFixedPoint& q = vertices.place(b);
    return p.x != q.x ? p.x < q.x : p.y < q.y;
  };
  std::sort(ids.begin(), ids.end(), less);
  ids.erase(std::unique(ids.begin(), ids.end(),
                        [&](int64_t a, int64_t b) { return !less(a, b) && !less(b, a); }),
            ids.end());
  if (ids.size() < 3) return {};
  // Positive when o -> a -> b turns left.
  const auto turn = [&](int64_t o, int64_t a, int64_t b) {
    const NodesFixedPoint& po = vertices.place(o);
    const NodesFixedPoint& pa = vertices.place(a);
    const NodesFixedPoint& pb = vertices.place(b);
    return static_cast<__int128>(int64_t{pa.x} - po.x) * (int64_t{pb.y} - po.y) -
           static_cast<__int128>(int64_t{pa.y} - po.y) * (int64_t{pb.x} - po.x);
  };
  std::vector<int64_t> hull(2 * ids.size());
  size_t k = 0;
  for (size_t i = 0; i < ids.size(); ++i) {  // the lower side, left to right
    while (k >= 2 && turn(hull[k - 2], hull[k - 1], ids[i]) <= 0) --k;
    hull[k++] = ids[i];
  }
  for (size_t i = ids.size() - 1, low = k + 1; i-- > 0;) {  // the upper side, right to left
    while (k >= low && turn(hull[k - 2], hull[k - 1], ids[i]) <= 0) --k;
    hull[k++] = ids[i];
  }
  hull.resize(k - 1);  // anticlockwise, the first corner not repeated
  if (hull.size() < 3) return {};
  std::reverse(hull.begin(), hull.end());
  return hull;
}

// A GL seg as the encoder works with it.
struct Piece {
  int64_t from;
  int64_t to;
  int32_t linedef;  // -1: a miniseg
  int32_t side;
  int32_t subsector;
  int32_t seg = -1;  // the tree's seg it is (a piece of); -1 for a miniseg
  int64_t partner = -1;
  bool pairs = true;  // may have a partner: a miniseg, or a seg of a two-sided line
  bool whole = false;  // a piece of a sliver's chain, never cut, so that it stays the way there and back
  bool kept = false;   // a piece of a thin ring whose corners are not dropped
};

// The cell of every leaf: the box cut by the half-plane of each partition
// on the leaf's path, each node's region cut once for its two children.
std::vector<Polygon> leaf_cells(const NodesTree& tree, const Polygon& box) {
  std::vector<Polygon> cells(tree.subsectors.size());
  if (tree.nodes.empty()) {
    if (!cells.empty()) cells[0] = box;
    return cells;
  }
  std::vector<uint8_t> seen(tree.nodes.size(), 0);
  std::vector<std::pair<int32_t, Polygon>> stack;
  stack.emplace_back(static_cast<int32_t>(tree.nodes.size() - 1), box);
  while (!stack.empty()) {
    const auto [index, region] = std::move(stack.back());
    stack.pop_back();
    if (index < 0 || static_cast<size_t>(index) >= tree.nodes.size() || seen[static_cast<size_t>(index)] != 0) continue;
    seen[static_cast<size_t>(index)] = 1;
    const NodesNode& n = tree.nodes[static_cast<size_t>(index)];
    const Pt a{static_cast<double>(n.x), static_cast<double>(n.y)};
    const Pt b{static_cast<double>(n.x) + n.dx, static_cast<double>(n.y) + n.dy};
    // A node whose two children are one leaf gives it its whole region.
    const bool one = n.right == n.left;
    for (int side = 0; side < (one ? 1 : 2); ++side) {
      const NodesChild& c = side == 0 ? n.right : n.left;
      Polygon part = one ? region : clip(region, a, b, side == 0, true);
      if (!c.subsector) {
        stack.emplace_back(c.index, std::move(part));
      } else if (c.index >= 0 && static_cast<size_t>(c.index) < cells.size()) {
        cells[static_cast<size_t>(c.index)] = std::move(part);
      }
    }
  }
  return cells;
}

// A corner between two minisegs where the chain turns left, or runs back
// the way it came, lies where a wall's exact end reaches past the cell's
// corner beside it (the wall's rounded seg made the partition, its exact
// end lies on the linedef): the chain goes straight from the miniseg
// before it to the one after, or, where those two run there and back,
// drops them both. A miniseg that turns back over the start of the one
// before it (as cutting at the other side's corners leaves it) is the same,
// and so is a miniseg that turns back to the start of a wall that runs on
// over its corner.
void drop_wrong_way(std::vector<Piece>& ring, const Vertices& vertices) {
  bool changed = true;
  while (changed && ring.size() >= 3) {
    changed = false;
    for (size_t i = 0; i < ring.size() && ring.size() >= 3; ++i) {
      const size_t j = (i + 1) % ring.size();
      Piece& p = ring[i];
      const Piece& q = ring[j];
      if (p.linedef >= 0 || q.linedef >= 0 || p.whole || q.whole || p.kept || q.kept) continue;
      const Pt x = vertices.point(p.from);
      const Pt y = vertices.point(p.to);
      const Pt z = vertices.point(q.to);
      const double turn = cross(sub(y, x), sub(z, y));
      const double in = length(sub(y, x));
      const double out = length(sub(z, y));
      const bool reverses = dot(sub(y, x), sub(z, y)) < 0;
      // A wall after the two that runs on over their corner: its line
      // meets the cell's edge there, past its start (its rounded start
      // lies a little inside that edge), and the second miniseg turns back
      // to reach that start.
      const Piece& r = ring[(j + 1) % ring.size()];
      const Pt rs = vertices.point(r.from);
      const Pt rd = sub(vertices.point(r.to), rs);
      const double rl = length(rd);
      const bool passed = reverses && r.linedef >= 0 && rl > 0 && dot(rd, sub(y, rs)) > 0 &&
                          dot(rd, sub(y, rs)) < rl * rl && distance_to_stretch(y, rs, vertices.point(r.to)) <= kSnap;
      const bool back = p.from == q.to || passed ||
                        (reverses && std::min(in, out) <= kSpikeLength && std::abs(turn) <= kSpike * in * out) ||
                        (reverses && out > 0 && std::abs(turn) / out <= kOnMiniseg);
      // A corner within kOnMiniseg of the way straight on is a cut where
      // the other side's piece ends: kept.
      const double chord = length(sub(z, x));
      if (!back && (turn <= 0 || (chord > 0 && turn / chord <= kOnMiniseg))) continue;
      if (p.from == q.to) {
        ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(std::max(i, j)));
        ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(std::min(i, j)));
      } else {
        p.to = q.to;
        p.partner = -1;
        ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(j));
      }
      changed = true;
      break;
    }
  }
}

// The leaf the tree's walk sends p to; a point on a partition line goes to
// its left child, as an engine sends it.
int32_t leaf_at(const NodesTree& tree, Pt p) {
  if (tree.nodes.empty()) return 0;
  NodesChild at{false, static_cast<int32_t>(tree.nodes.size() - 1)};
  for (size_t steps = 0; !at.subsector && steps <= tree.nodes.size(); ++steps) {
    if (at.index < 0 || static_cast<size_t>(at.index) >= tree.nodes.size()) return -1;
    const NodesNode& n = tree.nodes[static_cast<size_t>(at.index)];
    const double side = static_cast<double>(n.dx) * (p.y - n.y) - static_cast<double>(n.dy) * (p.x - n.x);
    at = side >= 0 ? n.left : n.right;
  }
  return at.subsector ? at.index : -1;
}

// The one-sided walls of other leaves that may bound each leaf's cell. A
// wall that reaches out of its own leaf's cell (rounded partitions left it
// on the far side of one) lies in the cell of the leaf the walk sends its
// middle or its outer end to: it is one of that leaf's, and that leaf's
// one-sided walls are the first one's.
std::vector<std::vector<int32_t>> foreign_walls(const NodesTree& tree, const BuildInput& input,
                                                const std::vector<Polygon>& cells, const Vertices& vertices,
                                                const std::vector<int64_t>& seg_end) {
  std::vector<std::vector<int32_t>> foreign(tree.subsectors.size());
  const auto one_sided = [&](int32_t s) { return !input.lines[tree.segs[static_cast<size_t>(s)].linedef].two_sided; };
  for (size_t k = 0; k < tree.subsectors.size(); ++k) {
    const Polygon& cell = cells[k];
    if (cell.size() < 2) continue;
    const NodesSubsector& ss = tree.subsectors[k];
    for (int32_t s = ss.first_seg; s < ss.first_seg + ss.seg_count; ++s) {
      const NodesSeg& seg = tree.segs[static_cast<size_t>(s)];
      const Pt a = vertices.point(seg_end[static_cast<size_t>(seg.v1)]);
      const Pt b = vertices.point(seg_end[static_cast<size_t>(seg.v2)]);
      const double out_a = beyond_edges(cell, a);
      const double out_b = beyond_edges(cell, b);
      if (std::max(out_a, out_b) < kHullThin) continue;
      // Points a little in front of the wall, at its middle and near its
      // outer end: a point on the wall may lie on a partition line too.
      const Pt d = sub(b, a);
      const double dl = length(d);
      if (dl == 0) continue;
      const Pt front{d.y / dl * kInFront, -d.x / dl * kInFront};
      const Pt outer = out_a > out_b ? Pt{a.x + d.x / 8, a.y + d.y / 8} : Pt{b.x - d.x / 8, b.y - d.y / 8};
      for (const Pt base : {Pt{(a.x + b.x) / 2, (a.y + b.y) / 2}, outer}) {
        const int32_t other = leaf_at(tree, Pt{base.x + front.x, base.y + front.y});
        if (other < 0 || static_cast<size_t>(other) == k || static_cast<size_t>(other) >= tree.subsectors.size()) {
          continue;
        }
        if (one_sided(s)) foreign[static_cast<size_t>(other)].push_back(s);
        const NodesSubsector& there = tree.subsectors[static_cast<size_t>(other)];
        for (int32_t t = there.first_seg; t < there.first_seg + there.seg_count; ++t) {
          if (one_sided(t)) foreign[k].push_back(t);
        }
      }
    }
  }
  for (std::vector<int32_t>& walls : foreign) {
    std::sort(walls.begin(), walls.end());
    walls.erase(std::unique(walls.begin(), walls.end()), walls.end());
  }
  return foreign;
}

// The clockwise chain of one leaf, appended to `pieces`.
void chain_leaf(const NodesTree& tree, const BuildInput& input, Polygon cell, int32_t subsector,
                const std::vector<int32_t>& foreign, Vertices& vertices, std::vector<int64_t>& seg_end,
                std::vector<Piece>& pieces) {
  const NodesSubsector& ss = tree.subsectors[static_cast<size_t>(subsector)];
  if (ss.seg_count < 1) return;
  // Nothing of the level lies behind a one-sided wall: one of another leaf
  // that crosses the cell or runs along its edge from end to end (the
  // stretch of its line in the cell no more than a unit longer at either
  // end), and that has none of this leaf's walls behind it, cuts off what
  // lies behind it.
  for (const int32_t s : foreign) {
    if (cell.size() < 3) break;
    const NodesSeg& seg = tree.segs[static_cast<size_t>(s)];
    const Pt a = vertices.point(seg_end[static_cast<size_t>(seg.v1)]);
    const Pt b = vertices.point(seg_end[static_cast<size_t>(seg.v2)]);
    const Pt d = sub(b, a);
    const double dl = length(d);
    if (dl == 0 || beyond_edges(cell, Pt{(a.x + b.x) / 2, (a.y + b.y) / 2}) > kOnEdge || !spans(cell, a, b)) continue;
    bool before = true;  // every wall of this leaf on its front, or on its line
    for (int32_t k = ss.first_seg; k < ss.first_seg + ss.seg_count && before; ++k) {
      const NodesSeg& own = tree.segs[static_cast<size_t>(k)];
      for (const int32_t v : {own.v1, own.v2}) {
        if (cross(d, sub(vertices.point(seg_end[static_cast<size_t>(v)]), a)) / dl >= kOnEdge) before = false;
      }
    }
    if (!before) continue;
    cell = clip_in_front(cell, seg, input);
  }
  const auto end_id = [&](int32_t v) {
    int64_t& id = seg_end[static_cast<size_t>(v)];
    if (id < 0) {
      id = v < tree.counts.kept_vertices
               ? v
               : vertices.at(tree.split_points[static_cast<size_t>(v - tree.counts.kept_vertices)]);
    }
    return id;
  };
  struct Real {
    int32_t seg;
    int64_t from;
    int64_t to;
    double along = 0;  // where it starts along its edge
  };
  std::vector<Real> reals;
  // The cell as the partitions leave it: a wall whose seg made the
  // partition of one of its edges (the seg's vertices, as the tree
  // rounded them, on that edge's line) is bounded by that edge already,
  // and its linedef's line, which the rounded partition crosses at a
  // slant, would cut off a strip that the tree gives to this leaf.
  const Polygon parted = cell;
  const auto along_edge = [&](const NodesSeg& seg) {
    const BuildVertex& r1 = tree.vertices[static_cast<size_t>(seg.v1)];
    const BuildVertex& r2 = tree.vertices[static_cast<size_t>(seg.v2)];
    const Pt a{static_cast<double>(r1.x), static_cast<double>(r1.y)};
    const Pt b{static_cast<double>(r2.x), static_cast<double>(r2.y)};
    const Pt w = sub(b, a);
    const size_t m = parted.size();
    for (size_t e = 0; e < m; ++e) {
      const Pt c = parted[e];
      const Pt d = sub(parted[(e + 1) % m], c);
      const double dl = length(d);
      if (dl == 0 || dot(d, w) <= 0) continue;
      if (std::abs(cross(d, sub(a, c))) / dl <= kOnEdge && std::abs(cross(d, sub(b, c))) / dl <= kOnEdge) return true;
    }
    return false;
  };
  for (int32_t k = 0; k < ss.seg_count; ++k) {
    const int32_t s = ss.first_seg + k;
    const NodesSeg& seg = tree.segs[static_cast<size_t>(s)];
    reals.push_back(Real{s, end_id(seg.v1), end_id(seg.v2)});
    if (along_edge(seg)) continue;
    cell = clip_in_front(cell, seg, input);
  }
  const size_t begin = pieces.size();
  const auto add = [&](int64_t from, int64_t to, const Real* real, bool whole = false, bool kept = false) {
    if (from == to && real == nullptr) return;
    Piece p{from, to, -1, 0, subsector};
    p.whole = whole;
    p.kept = kept;
    if (real != nullptr) {
      const NodesSeg& seg = tree.segs[static_cast<size_t>(real->seg)];
      p.linedef = static_cast<int32_t>(seg.linedef);
      p.side = static_cast<int32_t>(seg.side);
      p.pairs = input.lines[seg.linedef].two_sided;
      p.seg = real->seg;
    }
    pieces.push_back(p);
  };

  // Nothing of the cell left, or a sliver with no room inside: the segs
  // one after the other along the first one's direction, joined by
  // minisegs, and back through the same vertices, so that the chain closes
  // with no area on the wrong side.
  // A leaf whose walls, taken clockwise around them, turn right at every
  // corner is closed by minisegs from each wall's end to the next one's
  // start: a convex ring, however thin. Walls that do not bend (all on one
  // line) or bend the other way leave no such ring.
  const auto hull = [&] {
    if (reals.size() < 2) return false;
    Pt centre{0, 0};
    for (const Real& r : reals) {
      for (const int64_t v : {r.from, r.to}) {
        const Pt p = vertices.point(v);
        centre = Pt{centre.x + p.x, centre.y + p.y};
      }
    }
    const double ends = 2.0 * static_cast<double>(reals.size());
    centre = Pt{centre.x / ends, centre.y / ends};
    std::vector<Real> order = reals;
    for (Real& r : order) {
      const Pt a = vertices.point(r.from);
      const Pt b = vertices.point(r.to);
      r.along = -std::atan2((a.y + b.y) / 2 - centre.y, (a.x + b.x) / 2 - centre.x);  // rising clockwise
    }
    std::stable_sort(order.begin(), order.end(), [](const Real& p, const Real& q) { return p.along < q.along; });
    std::vector<int64_t> ring;
    for (const Real& r : order) {
      if (ring.empty() || ring.back() != r.from) ring.push_back(r.from);
      ring.push_back(r.to);
    }
    if (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
    if (ring.size() < 3) return false;
    double twice = 0;
    for (size_t k = 0; k < ring.size(); ++k) {
      const Pt x = vertices.point(ring[k]);
      const Pt y = vertices.point(ring[(k + 1) % ring.size()]);
      const Pt z = vertices.point(ring[(k + 2) % ring.size()]);
      const Pt in = sub(y, x);
      const Pt out = sub(z, y);
      if (length(in) == 0 || cross(in, out) > 0 || (cross(in, out) == 0 && dot(in, out) <= 0)) return false;
      twice += cross(x, y);
    }
    if (twice / 2 > -kSliver) return false;
    // Thin as the sliver it closes: every corner near the line of the
    // longest edge. A wider ring would take in room the neighbouring
    // leaves hold.
    size_t longest = 0;
    for (size_t k = 1; k < ring.size(); ++k) {
      if (length(sub(vertices.point(ring[(k + 1) % ring.size()]), vertices.point(ring[k]))) >
          length(sub(vertices.point(ring[(longest + 1) % ring.size()]), vertices.point(ring[longest])))) {
        longest = k;
      }
    }
    const Pt la = vertices.point(ring[longest]);
    const Pt ld = sub(vertices.point(ring[(longest + 1) % ring.size()]), la);
    for (const int64_t v : ring) {
      if (std::abs(cross(ld, sub(vertices.point(v), la))) / length(ld) > kHullThin) return false;
    }
    int64_t at = ring.front();
    for (const Real& r : order) {
      add(at, r.from, nullptr, true);
      add(r.from, r.to, &r, true);
      at = r.to;
    }
    add(at, order.front().from, nullptr, true);
    return true;
  };
  // A cell of no room that reaches away from the walls (two partitions
  // along one line, or a wedge of a few degrees between them, starting at
  // a wall's end) holds points the tree walks to this leaf, which a ring
  // round the walls alone leaves outside. When every wall is an edge of
  // the convex hull of the cell's corners and the walls' ends, the hull on
  // its right, and no wall end lies a unit or more from the cell, the leaf
  // is closed as that hull: what it takes in beside the cell is thinner
  // than a unit.
  const auto cell_hull = [&] {
    if (parted.size() < 2) return false;
    // Only a cell that reaches a unit or more away from every wall, and
    // not along the walls of other leaves (where the tree walks no point
    // that lies clear of a wall): else the ring round the walls holds what
    // the tree walks there.
    bool reaches = false;
    for (size_t i = 0; i < parted.size() && !reaches; ++i) {
      const Pt q = parted[i];
      double nearest = std::numeric_limits<double>::infinity();
      for (const Real& r : reals) {
        nearest = std::min(nearest, distance_to_stretch(q, vertices.point(r.from), vertices.point(r.to)));
      }
      if (nearest < kHullThin) continue;
      reaches = true;
      const int64_t end = vertices.near_seg_end(q, kSnap);
      if (end < 0) continue;
      const Pt e = vertices.point(end);
      for (const Pt& next : {parted[(i + 1) % parted.size()], parted[(i + parted.size() - 1) % parted.size()]}) {
        const Pt d = sub(next, q);
        const double dl = length(d);
        if (dl == 0) continue;
        for (const int64_t o : vertices.linked(end)) {
          const Pt w = sub(vertices.point(o), e);
          if (dot(w, d) > 0 && std::abs(cross(d, w)) / dl <= kOnEdge) reaches = false;
        }
      }
    }
    if (!reaches) return false;
    for (const Real& r : reals) {
      for (const int64_t v : {r.from, r.to}) {
        if (beyond_edges(parted, vertices.point(v)) >= kHullThin) return false;
      }
    }
    std::vector<int64_t> ids;
    for (const Pt& q : parted) {
      const int64_t end = vertices.near_seg_end(q, kSnap);
      ids.push_back(end >= 0 ? end : vertices.at(q));
    }
    for (const Real& r : reals) {
      ids.push_back(r.from);
      ids.push_back(r.to);
    }
    const std::vector<int64_t> ring = convex_hull(std::move(ids), vertices);
    if (ring.size() < 3) return false;
    std::vector<const Real*> edge(ring.size(), nullptr);
    for (const Real& r : reals) {
      const auto at = std::find(ring.begin(), ring.end(), r.from);
      if (at == ring.end()) return false;
      const size_t k = static_cast<size_t>(at - ring.begin());
      if (ring[(k + 1) % ring.size()] != r.to || edge[k] != nullptr) return false;
      edge[k] = &r;
    }
    // Cut where the other side's corners lie, for partners; the sharp
    // corners of the thin ring stay.
    for (size_t k = 0; k < ring.size(); ++k) add(ring[k], ring[(k + 1) % ring.size()], edge[k], false, true);
    return true;
  };
  const auto spine = [&] {
    if (cell_hull() || hull()) return;
    const Pt a0 = vertices.point(reals.front().from);
    const Pt d0 = sub(vertices.point(reals.front().to), a0);
    for (Real& r : reals) r.along = dot(d0, sub(vertices.point(r.from), a0));
    std::stable_sort(reals.begin(), reals.end(), [](const Real& p, const Real& q) { return p.along < q.along; });
    std::vector<int64_t> path = {reals.front().from};
    for (const Real& r : reals) {
      if (path.back() != r.from) {
        add(path.back(), r.from, nullptr, true);
        path.push_back(r.from);
      }
      add(r.from, r.to, &r, true);
      path.push_back(r.to);
    }
    // A cell with no room that lies along the walls' line (two partitions
    // along that line, the leaf between them) holds the points of that
    // stretch, which the tree walks to this leaf: the way there and back
    // runs to both ends of it.
    int64_t low = -1;
    int64_t high = -1;
    const double d0l = length(d0);
    if (d0l > 0 && parted.size() >= 2 && std::abs(area(parted)) < kSliver) {
      bool along = true;
      for (const Pt& q : parted) along = along && std::abs(cross(d0, sub(q, a0))) / d0l <= kSnap;
      const double t_low = dot(d0, sub(vertices.point(path.front()), a0)) / d0l;
      const double t_high = dot(d0, sub(vertices.point(path.back()), a0)) / d0l;
      double most_low = t_low - kSnap;
      double most_high = t_high + kSnap;
      for (const Pt& q : parted) {
        if (!along) break;
        const double t = dot(d0, sub(q, a0)) / d0l;
        const int64_t end = vertices.near_seg_end(q, kSnap);
        if (t < most_low) {
          most_low = t;
          low = end >= 0 ? end : vertices.at(q);
        } else if (t > most_high) {
          most_high = t;
          high = end >= 0 ? end : vertices.at(q);
        }
      }
    }
    // The ring stays straight: every vertex of the way near the line of
    // each piece added (a short piece at a slant to long walls bends it).
    const auto straight = [&](int64_t from, int64_t to) {
      const Pt a = vertices.point(from);
      const Pt d = sub(vertices.point(to), a);
      const double l = length(d);
      if (l == 0) return false;
      for (const int64_t v : path) {
        if (std::abs(cross(d, sub(vertices.point(v), a))) / l > kFlatOff) return false;
      }
      for (const int64_t v : {low, high}) {
        if (v >= 0 && std::abs(cross(d, sub(vertices.point(v), a))) / l > kFlatOff) return false;
      }
      // And the vertex added near the line of each piece already there.
      for (size_t k = 0; k + 1 < path.size(); ++k) {
        const Pt p = vertices.point(path[k]);
        const Pt e = sub(vertices.point(path[k + 1]), p);
        const double el = length(e);
        if (el > 0 && std::abs(cross(e, sub(vertices.point(to), p))) / el > kFlatOff) return false;
      }
      return true;
    };
    if (low >= 0 && !straight(path.front(), low)) low = -1;
    if (high >= 0 && !straight(path.back(), high)) high = -1;
    if (high >= 0 && high != path.back()) {
      add(path.back(), high, nullptr, true);
      add(high, path.back(), nullptr, true);
    }
    for (size_t k = path.size() - 1; k > 0; --k) add(path[k], path[k - 1], nullptr, true);
    if (low >= 0 && low != path.front()) {
      add(path.front(), low, nullptr, true);
      add(low, path.front(), nullptr, true);
    }
  };
  if (cell.empty() || std::abs(area(cell)) < kSliver) {
    spine();
    return;
  }

  // Each seg on the edge it lies along.
  const size_t n = cell.size();
  std::vector<std::vector<Real>> on_edge(n);
  for (Real& r : reals) {
    const Pt a = vertices.point(r.from);
    const Pt b = vertices.point(r.to);
    const Pt w = sub(b, a);
    const double wl = length(w);
    size_t best = 0;
    double best_score = std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < 2 && !std::isfinite(best_score); ++pass) {
      for (size_t e = 0; e < n; ++e) {
        const Pt c = cell[e];
        const Pt d = sub(cell[(e + 1) % n], c);
        const double dl = length(d);
        if (dl == 0) continue;
        if (pass == 0 && wl > 0 && dot(d, w) < 0.5 * dl * wl) continue;  // not along it, the same way
        const Pt mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
        const double off = std::max(std::abs(cross(d, sub(a, c))), std::abs(cross(d, sub(b, c)))) / dl;
        const double t = dot(d, sub(mid, c)) / dl;
        const double outside = t < 0 ? -t : (t > dl ? t - dl : 0);
        const double score = off + outside;
        if (score < best_score) {
          best_score = score;
          best = e;
        }
      }
    }
    const Pt c = cell[best];
    const Pt d = sub(cell[(best + 1) % n], c);
    r.along = dot(d, sub(a, c));
    on_edge[best].push_back(r);
  }
  for (std::vector<Real>& segs : on_edge) {
    std::stable_sort(segs.begin(), segs.end(), [](const Real& p, const Real& q) { return p.along < q.along; });
  }
  // The vertex at each corner: the end of a seg beside it when one lies
  // within kSnap, else a vertex of its own.
  std::vector<int64_t> corner(n);
  for (size_t k = 0; k < n; ++k) {
    const std::vector<Real>& before = on_edge[(k + n - 1) % n];
    const std::vector<Real>& after = on_edge[k];
    int64_t id = -1;
    if (!before.empty() && length(sub(vertices.point(before.back().to), cell[k])) <= kSnap) {
      id = before.back().to;
    } else if (!after.empty() && length(sub(vertices.point(after.front().from), cell[k])) <= kSnap) {
      id = after.front().from;
    }
    // A corner with no seg end of this leaf beside it takes the seg end of
    // another leaf within kSnap, the one that leaf took for it.
    if (id < 0) id = vertices.near_seg_end(cell[k], kSnap);
    corner[k] = id >= 0 ? id : vertices.at(cell[k]);
  }
  for (size_t e = 0; e < n; ++e) {
    int64_t at = corner[e];
    for (const Real& r : on_edge[e]) {
      add(at, r.from, nullptr);
      add(r.from, r.to, &r);
      at = r.to;
    }
    add(at, corner[(e + 1) % n], nullptr);
  }
  {
    std::vector<Piece> ring(pieces.begin() + static_cast<std::ptrdiff_t>(begin), pieces.end());
    drop_wrong_way(ring, vertices);
    pieces.resize(begin);
    pieces.insert(pieces.end(), ring.begin(), ring.end());
  }
  // Corners taken for the seg ends beside them may leave a thin cell with
  // no room on the right side of its walls: then it is a sliver.
  double twice = 0;
  for (size_t i = begin; i < pieces.size(); ++i) {
    twice += cross(vertices.point(pieces[i].from), vertices.point(pieces[i].to));
  }
  if (twice / 2 > -kSliver) {
    pieces.resize(begin);
    spine();
  }
}

// The clockwise chain of one leaf, appended to `pieces`, starting as the
// leaf's segs do with its first seg.
void close_leaf(const NodesTree& tree, const BuildInput& input, Polygon cell, int32_t subsector,
                const std::vector<int32_t>& foreign, Vertices& vertices, std::vector<int64_t>& seg_end,
                std::vector<Piece>& pieces) {
  const auto chain = static_cast<std::ptrdiff_t>(pieces.size());
  chain_leaf(tree, input, std::move(cell), subsector, foreign, vertices, seg_end, pieces);
  const int32_t first = tree.subsectors[static_cast<size_t>(subsector)].first_seg;
  const auto at = std::find_if(pieces.begin() + chain, pieces.end(), [first](const Piece& p) { return p.seg == first; });
  if (at != pieces.end()) std::rotate(pieces.begin() + chain, at, pieces.end());
}

// Cuts every piece, in order along it, at the vertices between its ends
// where a piece of another subsector that runs back along it ends: the
// corners of the other side of the same stretch.
std::vector<Piece> cut_at_corners(const std::vector<Piece>& pieces, const Vertices& vertices) {
  // The pieces that end at each vertex, as a list per vertex.
  std::vector<int64_t> first_at(static_cast<size_t>(vertices.count()), -1);
  std::vector<std::pair<size_t, int64_t>> next_at;  // piece, next entry of the same vertex
  next_at.reserve(pieces.size() * 2);
  for (size_t i = 0; i < pieces.size(); ++i) {
    for (const int64_t v : {pieces[i].from, pieces[i].to}) {
      next_at.emplace_back(i, first_at[static_cast<size_t>(v)]);
      first_at[static_cast<size_t>(v)] = static_cast<int64_t>(next_at.size() - 1);
    }
  }
  // Only pieces that may have a partner are cut, and only where one ends.
  std::vector<uint8_t> used(static_cast<size_t>(vertices.count()), 0);
  for (const Piece& p : pieces) {
    if (!p.pairs) continue;
    used[static_cast<size_t>(p.from)] = 1;
    used[static_cast<size_t>(p.to)] = 1;
  }
  const auto cell_of = [](double v) { return static_cast<int64_t>(std::floor(v / kCutCell)); };
  const auto key = [](int64_t x, int64_t y) {
    return (static_cast<uint64_t>(x) << 32) ^ (static_cast<uint64_t>(y) & 0xFFFFFFFFu);
  };
  std::unordered_map<uint64_t, std::vector<int64_t>> cells;
  for (int64_t id = 0; id < vertices.count(); ++id) {
    if (used[static_cast<size_t>(id)] == 0) continue;
    const Pt p = vertices.point(id);
    cells[key(cell_of(p.x), cell_of(p.y))].push_back(id);
  }
  std::vector<Piece> out;
  out.reserve(pieces.size() + pieces.size() / 4);
  std::vector<std::pair<double, int64_t>> cuts;
  std::vector<uint64_t> cells_along;
  for (const Piece& p : pieces) {
    const Pt a = vertices.point(p.from);
    const Pt b = vertices.point(p.to);
    const Pt d = sub(b, a);
    const double len = length(d);
    cuts.clear();
    const double near = p.linedef < 0 ? kOnMiniseg : kOnSeg;
    if (len > 2 * kCutEnd && !p.whole && p.pairs) {
      // The cells of the strip `near` wide on both sides of the piece: those
      // of its box when they are few, else those around points along it,
      // one every cell's length.
      cells_along.clear();
      const int64_t x0 = cell_of(std::min(a.x, b.x) - near);
      const int64_t x1 = cell_of(std::max(a.x, b.x) + near);
      const int64_t y0 = cell_of(std::min(a.y, b.y) - near);
      const int64_t y1 = cell_of(std::max(a.y, b.y) + near);
      if ((x1 - x0 + 1) * (y1 - y0 + 1) <= 9) {
        for (int64_t ix = x0; ix <= x1; ++ix) {
          for (int64_t iy = y0; iy <= y1; ++iy) cells_along.push_back(key(ix, iy));
        }
      } else {
        const int64_t steps = static_cast<int64_t>(len / kCutCell) + 1;
        for (int64_t k = 0; k <= steps; ++k) {
          const double f = static_cast<double>(k) / static_cast<double>(steps);
          const int64_t cx = cell_of(a.x + f * d.x);
          const int64_t cy = cell_of(a.y + f * d.y);
          for (int64_t ix = cx - 1; ix <= cx + 1; ++ix) {
            for (int64_t iy = cy - 1; iy <= cy + 1; ++iy) cells_along.push_back(key(ix, iy));
          }
        }
        std::sort(cells_along.begin(), cells_along.end());
        cells_along.erase(std::unique(cells_along.begin(), cells_along.end()), cells_along.end());
      }
      for (const uint64_t cell : cells_along) {
        const auto found = cells.find(cell);
        if (found == cells.end()) continue;
        for (const int64_t id : found->second) {
          if (id == p.from || id == p.to) continue;
          const Pt v = sub(vertices.point(id), a);
          const double t = dot(d, v) / len;
          if (t <= kCutEnd || t >= len - kCutEnd) continue;
          if (std::abs(cross(d, v)) / len > near) continue;
          // A piece of another subsector ends here and runs back along
          // this one: its other end lies on this piece's line too.
          bool across = false;
          for (int64_t e = first_at[static_cast<size_t>(id)]; e >= 0 && !across;
               e = next_at[static_cast<size_t>(e)].second) {
            const Piece& q = pieces[next_at[static_cast<size_t>(e)].first];
            if (q.subsector == p.subsector || !q.pairs) continue;
            const Pt qd = sub(vertices.point(q.to), vertices.point(q.from));
            const int64_t other = q.from == id ? q.to : q.from;
            across = dot(qd, d) < 0 && std::abs(cross(d, sub(vertices.point(other), a))) / len <= near;
          }
          if (across) cuts.emplace_back(t, id);
        }
      }
    }
    std::sort(cuts.begin(), cuts.end());
    int64_t at = p.from;
    for (const auto& [t, id] : cuts) {
      if (id == at) continue;
      Piece piece = p;
      piece.from = at;
      piece.to = id;
      out.push_back(piece);
      at = id;
    }
    Piece last = p;
    last.from = at;
    out.push_back(last);
  }
  return out;
}

// Pairs each piece with one that runs the other way between the same two
// vertices in another subsector.
void pair_partners(std::vector<Piece>& pieces) {
  std::unordered_map<uint64_t, std::vector<size_t>> by_ends;
  const auto key = [](int64_t from, int64_t to) {
    return (static_cast<uint64_t>(from) << 32) ^ static_cast<uint64_t>(to) ^ (static_cast<uint64_t>(to) << 61);
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].pairs) by_ends[key(pieces[i].from, pieces[i].to)].push_back(i);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (!p.pairs || p.partner >= 0) continue;
    const auto found = by_ends.find(key(p.to, p.from));
    if (found == by_ends.end()) continue;
    for (const size_t j : found->second) {
      Piece& q = pieces[j];
      if (q.partner >= 0 || q.subsector == p.subsector || q.from != p.to || q.to != p.from) continue;
      p.partner = static_cast<int64_t>(j);
      q.partner = static_cast<int64_t>(i);
      break;
    }
  }
}

int16_t field(int32_t v) { return static_cast<int16_t>(v); }

}  // namespace

bool gl_lump_name(const std::string& name) {
  return name == "GL_VERT" || name == "GL_SEGS" || name == "GL_SSECT" || name == "GL_NODES" || name == "GL_PVS";
}

NamedLump gl_marker(const std::string& level, const std::string& builder) {
  NamedLump marker;
  marker.name = level.size() <= 5 ? "GL_" + level : "GL_LEVEL";
  const std::string text = "LEVEL=" + level + "\nBUILDER=" + builder + "\n";
  marker.bytes.assign(text.begin(), text.end());
  return marker;
}

NodesEncoded gl_encode(const NodesTree& tree, const BuildInput& input, GlCounts* counts) {
  NodesEncoded encoded;
  if (std::string misfit = vanilla_direction_misfit(tree); !misfit.empty()) {
    encoded.error.reason = std::move(misfit);
    encoded.error.after_build = true;
    return encoded;
  }
  const int64_t own = tree.counts.kept_vertices;
  // The level's bounding box, from its own vertices.
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  for (int64_t i = 0; i < own; ++i) {
    const BuildVertex& v = tree.vertices[static_cast<size_t>(i)];
    if (i == 0 || v.x < min_x) min_x = v.x;
    if (i == 0 || v.x > max_x) max_x = v.x;
    if (i == 0 || v.y < min_y) min_y = v.y;
    if (i == 0 || v.y > max_y) max_y = v.y;
  }
  const Polygon box{{min_x, max_y}, {max_x, max_y}, {max_x, min_y}, {min_x, min_y}};

  std::vector<Polygon> cells = leaf_cells(tree, box);

  Vertices vertices(tree.vertices, own);
  std::vector<int64_t> seg_end(tree.vertices.size(), -1);
  for (const NodesSeg& seg : tree.segs) {
    for (const int32_t v : {seg.v1, seg.v2}) {
      int64_t& id = seg_end[static_cast<size_t>(v)];
      if (id >= 0) continue;
      id = v < own ? v : vertices.at(tree.split_points[static_cast<size_t>(v - own)]);
      vertices.mark_seg_end(id);
    }
    vertices.link(seg_end[static_cast<size_t>(seg.v1)], seg_end[static_cast<size_t>(seg.v2)]);
  }
  std::vector<Piece> pieces;
  pieces.reserve(tree.segs.size() * 2);
  const std::vector<std::vector<int32_t>> foreign = foreign_walls(tree, input, cells, vertices, seg_end);
  for (size_t s = 0; s < tree.subsectors.size(); ++s) {
    close_leaf(tree, input, std::move(cells[s]), static_cast<int32_t>(s), foreign[s], vertices, seg_end, pieces);
  }
  pieces = cut_at_corners(pieces, vertices);
  // Cutting may turn a miniseg back over the start of the one before it.
  {
    std::vector<Piece> kept;
    kept.reserve(pieces.size());
    std::vector<Piece> ring;
    for (size_t i = 0; i < pieces.size();) {
      size_t end = i;
      while (end < pieces.size() && pieces[end].subsector == pieces[i].subsector) ++end;
      ring.assign(pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin() + static_cast<std::ptrdiff_t>(end));
      drop_wrong_way(ring, vertices);
      kept.insert(kept.end(), ring.begin(), ring.end());
      i = end;
    }
    pieces = std::move(kept);
  }
  pair_partners(pieces);

  const int64_t gl_count = vertices.count() - own;
  const int64_t seg_count = static_cast<int64_t>(pieces.size());
  const bool v2 = own < kVersion2Most && gl_count < kVersion2Most && seg_count < kVersion2MostSegs &&
                  static_cast<int64_t>(tree.subsectors.size()) < kVersion2Most &&
                  static_cast<int64_t>(tree.nodes.size()) < kVersion2Most;

  LumpWriter vert(4 + static_cast<size_t>(gl_count) * 8);
  for (const char c : std::string(v2 ? "gNd2" : "gNd5")) vert.u8(static_cast<uint8_t>(c));
  for (int64_t id = own; id < vertices.count(); ++id) {
    vert.s32(vertices.place(id).x);
    vert.s32(vertices.place(id).y);
  }

  const auto vertex_field = [&](int64_t id) -> uint32_t {
    if (id < own) return static_cast<uint32_t>(id);
    return static_cast<uint32_t>(id - own) | (v2 ? kGl2Bit : kGl5Bit);
  };
  LumpWriter segs(pieces.size() * (v2 ? sizeof(Gl2Seg) : sizeof(Gl5Seg)));
  std::vector<int64_t> first(tree.subsectors.size(), 0);
  std::vector<int64_t> count(tree.subsectors.size(), 0);
  int64_t minisegs = 0;
  int64_t partnered = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (count[static_cast<size_t>(p.subsector)]++ == 0) first[static_cast<size_t>(p.subsector)] = static_cast<int64_t>(i);
    minisegs += p.linedef < 0 ? 1 : 0;
    partnered += p.partner >= 0 ? 1 : 0;
    const uint16_t linedef = p.linedef < 0 ? kNoLine : static_cast<uint16_t>(p.linedef);
    if (v2) {
      segs.u16(static_cast<uint16_t>(vertex_field(p.from)));
      segs.u16(static_cast<uint16_t>(vertex_field(p.to)));
      segs.u16(linedef);
      segs.u16(static_cast<uint16_t>(p.side));
      segs.u16(p.partner < 0 ? 0xFFFFu : static_cast<uint16_t>(p.partner));
    } else {
      segs.u32(vertex_field(p.from));
      segs.u32(vertex_field(p.to));
      segs.u16(linedef);
      segs.u16(static_cast<uint16_t>(p.side));
      segs.u32(p.partner < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(p.partner));
    }
  }

  LumpWriter ssect(tree.subsectors.size() * (v2 ? 4 : 8));
  for (size_t s = 0; s < tree.subsectors.size(); ++s) {
    if (v2) {
      ssect.u16(static_cast<uint16_t>(count[s]));
      ssect.u16(static_cast<uint16_t>(first[s]));
    } else {
      ssect.u32(static_cast<uint32_t>(count[s]));
      ssect.u32(static_cast<uint32_t>(first[s]));
    }
  }

  LumpWriter nodes(tree.nodes.size() * (v2 ? 28 : 32));
  for (const NodesNode& n : tree.nodes) {
    int16_t dx = 0;
    int16_t dy = 0;
    vanilla_written_direction(n, &dx, &dy);
    for (const int16_t v : {field(n.x), field(n.y), dx, dy}) nodes.s16(v);
    for (const NodesBox* b : {&n.right_box, &n.left_box}) {
      for (const int32_t v : {b->top, b->bottom, b->left, b->right}) nodes.s16(field(v));
    }
    for (const NodesChild* c : {&n.right, &n.left}) {
      const uint32_t number = static_cast<uint32_t>(c->index);
      if (v2) {
        nodes.u16(static_cast<uint16_t>(c->subsector ? (kGl2SubsectorBit | number) : number));
      } else {
        nodes.u32(c->subsector ? (kGl5SubsectorBit | number) : number);
      }
    }
  }

  if (counts != nullptr) {
    counts->version = v2 ? 2 : 5;
    counts->gl_vertices = gl_count;
    counts->segs = seg_count;
    counts->minisegs = minisegs;
    counts->partnered = partnered;
  }
  encoded.ok = true;
  encoded.lumps.push_back(NamedLump{"GL_VERT", vert.take()});
  encoded.lumps.push_back(NamedLump{"GL_SEGS", segs.take()});
  encoded.lumps.push_back(NamedLump{"GL_SSECT", ssect.take()});
  encoded.lumps.push_back(NamedLump{"GL_NODES", nodes.take()});
  encoded.lumps.push_back(NamedLump{"GL_PVS", {}});
  return encoded;
}
