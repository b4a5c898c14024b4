#include "validate.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "levelio/workspace.h"
#include "nodes/nodes.h"

namespace {

// Names of the kinds of fault, as they appear in the report.
constexpr const char* kLumpSize = "lump size";
constexpr const char* kLinedefVertex = "linedef vertex index";
constexpr const char* kNoTree = "no tree";
constexpr const char* kChildIndex = "node child index";
constexpr const char* kChildOrder = "child not below its parent";
constexpr const char* kNodeReach = "node not reached exactly once";
constexpr const char* kSubsectorReach = "subsector not reached exactly once";
constexpr const char* kSubsectorRange = "subsector seg range";
constexpr const char* kSegCoverage = "seg not in exactly one subsector";
constexpr const char* kSegVertex = "seg vertex index";
constexpr const char* kSegLinedef = "seg linedef index";
constexpr const char* kSegSide = "seg side";
constexpr const char* kSegAngle = "seg angle";
constexpr const char* kSegOffset = "seg offset";
constexpr const char* kSegOffLine = "seg off its linedef";
constexpr const char* kConvex = "subsector not convex";
constexpr const char* kWrongSide = "seg on the wrong side of a partition";
constexpr const char* kZeroPartition = "zero-length partition";
constexpr const char* kTiling = "linedef side not tiled";
constexpr const char* kNodeBox = "node box misses its subtree";
constexpr const char* kBlockmapEmpty = "empty BLOCKMAP";
constexpr const char* kBlockmapHeader = "BLOCKMAP header";
constexpr const char* kBlockmapBounds = "BLOCKMAP grid misses a vertex";
constexpr const char* kBlockmapOffset = "BLOCKMAP offset";
constexpr const char* kBlockmapList = "BLOCKMAP list";
constexpr const char* kBlockmapMissing = "BLOCKMAP line missing from a block";
constexpr const char* kBlockmapFar = "BLOCKMAP line in a block it does not come near";
constexpr const char* kNoPartitionSeg = "node without its partition seg";

// Names of the kinds of note: what the building rules make on purpose.
constexpr const char* kNoteLean = "written partition line leans from its linedef";
constexpr const char* kNoteShortPiece = "partition piece leans from its linedef";
constexpr const char* kNoteZeroPartition = "zero-length partition";
constexpr const char* kNoteDegenerate = "degenerate crossing in a leaf";
constexpr const char* kNoteWalk = "block missed by the walk's rounding";

// A split vertex lies within half a diagonal unit of the line it was made
// on, and each split can move a seg's ends that far again: the allowance for
// the rounding of split vertices, per split.
constexpr double kSplitRounding = 1.5;
// A point this close to a partition line counts as on it (the builder's
// classifier treats anything under one unit as on the line; split vertices
// add their rounding).
constexpr double kOnLine = 2.0;

class Faults {
 public:
  Faults(LevelReport* report, size_t examples) : report_(report), examples_(examples) {}
  void add(const char* kind, const std::string& example) { count(&report_->faults[kind], 1, {example}); }
  // `n` faults of one kind at once, with their first examples.
  void add(const char* kind, int64_t n, const std::vector<std::string>& examples) {
    count(&report_->faults[kind], n, examples);
  }
  void note(const char* kind, const std::string& example) { count(&report_->notes[kind], 1, {example}); }

 private:
  void count(FaultKind* f, int64_t n, const std::vector<std::string>& examples) const {
    f->count += n;
    for (const std::string& e : examples) {
      if (f->examples.size() < examples_) f->examples.push_back(e);
    }
  }

  LevelReport* report_;
  size_t examples_;
};

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

struct Box {
  int32_t ymax = -32768, ymin = 32767, xmin = 32767, xmax = -32768;
  void add(const Vertex& v) {
    ymax = std::max<int32_t>(ymax, v.y);
    ymin = std::min<int32_t>(ymin, v.y);
    xmin = std::min<int32_t>(xmin, v.x);
    xmax = std::max<int32_t>(xmax, v.x);
  }
  void add(const Box& b) {
    ymax = std::max(ymax, b.ymax);
    ymin = std::min(ymin, b.ymin);
    xmin = std::min(xmin, b.xmin);
    xmax = std::max(xmax, b.xmax);
  }
  bool empty() const { return xmin > xmax || ymin > ymax; }
  // True when every point of `inner` lies inside this box (a box read from
  // a Node record).
  bool holds(const Box& inner) const {
    return inner.empty() || (xmin <= inner.xmin && inner.xmax <= xmax && ymin <= inner.ymin && inner.ymax <= ymax);
  }
};

Box node_box(const int16_t box[4]) {
  Box b;
  b.ymax = box[kBoxTop];
  b.ymin = box[kBoxBottom];
  b.xmin = box[kBoxLeft];
  b.xmax = box[kBoxRight];
  return b;
}

// The binary angle from p1 to p2, rounded to the nearest unit.
uint16_t seg_angle(Vertex p1, Vertex p2) {
  if (p1.y == p2.y && p1.x > p2.x) return 0x8000;
  const int32_t dx = int32_t{p2.x} - p1.x;
  const int32_t dy = int32_t{p2.y} - p1.y;
  double t = std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * 10430.378350470453;
  if (dy > 0) t += 0.5;
  if (dy < 0) t -= 0.5;
  const int32_t units = static_cast<int32_t>(t);
  return static_cast<uint16_t>(static_cast<uint32_t>(units) & 0xFFFFu);
}

// Rounds half away from zero, held to the 16-bit range.
int16_t round_half_away(double v) {
  v = std::clamp(v, -32768.0, 32767.0);
  if (v > 0) return static_cast<int16_t>(static_cast<int32_t>(v + 0.5));
  if (v < 0) return static_cast<int16_t>(static_cast<int32_t>(v - 0.5));
  return 0;
}

// True when the line through p1 and p2 meets the segment from s1 to s2 at a
// point that, rounded as split vertices are (the meeting point of the two
// lines, each quotient taken in double precision and rounded half away from
// zero), has the coordinates of s1 or s2: a cut there would leave a piece
// of zero length and the whole segment over again.
bool split_onto_endpoint(const Vertex& p1, const Vertex& p2, const Vertex& s1, const Vertex& s2) {
  const int64_t a1 = int64_t{p1.y} - p2.y;
  const int64_t b1 = int64_t{p2.x} - p1.x;
  const int64_t c1 = int64_t{p2.y} * p1.x - int64_t{p2.x} * p1.y;
  const int64_t a2 = int64_t{s1.y} - s2.y;
  const int64_t b2 = int64_t{s2.x} - s1.x;
  const int64_t c2 = int64_t{s2.y} * s1.x - int64_t{s2.x} * s1.y;
  const int64_t det = b1 * a2 - a1 * b2;
  if (det == 0) return false;  // parallel: no crossing at all
  const int16_t x = round_half_away(static_cast<double>(c1 * b2 - b1 * c2) / static_cast<double>(det));
  const int16_t y = round_half_away(static_cast<double>(a1 * c2 - c1 * a2) / static_cast<double>(det));
  return (x == s1.x && y == s1.y) || (x == s2.x && y == s2.y);
}

// A line's segment relative to the grid's origin.
struct GridSegment {
  int64_t x1, y1, dx, dy;
};

// What the blockmap walk enters for one line in one row: the columns from
// where it entered the row to where it left it, and the x values (relative
// to the grid's origin) it computed for those two places.
struct WalkRow {
  int64_t c_lo, c_hi;
  int64_t x_lo, x_hi;
};

struct LineWalk {
  int64_t r_lo = 0;  // the lowest row entered: rows[i] is row r_lo + i
  std::vector<WalkRow> rows;
  // The largest horizontal distance between a crossing the walk computes
  // and the true crossing of that row boundary, plus one unit: how far from
  // the line the walk's rounding can take it.
  double margin = 1;
  const WalkRow* row(int64_t r) const {
    if (r < r_lo || r - r_lo >= static_cast<int64_t>(rows.size())) return nullptr;
    return &rows[static_cast<size_t>(r - r_lo)];
  }
};

int64_t sign_of(int64_t v) { return (v > 0) - (v < 0); }

// The blocks the blockmap builder's walk enters for the line from (x1, y1)
// to (x2, y2), relative to the grid's origin, by the walk's own integer
// arithmetic: a line within one row or one column enters the blocks from
// its start to its end; any other is walked row by row with the slope
// m = (dy * 1000) / dx truncated, the first crossing x1 + (t * 1000) / m,
// the row step (sy * 128000) / m (both from the line's own ratio when m is
// 0), a downward crossing computed at the last y of the row below, and each
// crossing held at x2 once it passes it.
LineWalk blockmap_walk(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  LineWalk walk;
  const int64_t c1 = x1 / 128;
  const int64_t r1 = y1 / 128;
  const int64_t c2 = x2 / 128;
  const int64_t r2 = y2 / 128;
  const int64_t sx = sign_of(x2 - x1);
  const int64_t sy = sign_of(y2 - y1);
  auto row = [](int64_t xa, int64_t xb) {
    return WalkRow{std::min(xa, xb) / 128, std::max(xa, xb) / 128, std::min(xa, xb), std::max(xa, xb)};
  };
  walk.r_lo = std::min(r1, r2);
  if (r1 == r2) {
    walk.rows.push_back(row(x1, x2));
    return walk;
  }
  if (c1 == c2) {
    walk.rows.assign(static_cast<size_t>(std::abs(r2 - r1) + 1), row(x1, x2));
    return walk;
  }
  const int64_t dx = x2 - x1;
  const int64_t dy = y2 - y1;
  const int64_t m = (dy * 1000) / dx;
  const int64_t t = sy > 0 ? 128 * r1 + 128 - y1 : 128 * r1 - 1 - y1;
  int64_t xn = m != 0 ? x1 + (t * 1000) / m : x1 + (t * dx) / dy;
  const int64_t k = m != 0 ? (sy * 128000) / m : (sy * 128 * dx) / dy;
  int64_t xc = x1;
  double drift = 0;
  for (int64_t r = r1;; r += sy) {
    if ((xn - x2) * sx > 0 || r == r2) xn = x2;
    walk.rows.push_back(row(xc, xn));
    if (r == r2) break;
    // The line meets the boundary at x1 + (boundary - y1) * dx / dy.
    const int64_t boundary = sy > 0 ? 128 * (r + 1) : 128 * r;
    const int64_t off = (xn - x1) * dy - (boundary - y1) * dx;
    drift = std::max(drift, std::fabs(static_cast<double>(off)) / std::fabs(static_cast<double>(dy)));
    xc = xn;
    xn += k;
  }
  if (sy < 0) std::reverse(walk.rows.begin(), walk.rows.end());
  walk.margin = drift + 1;
  return walk;
}

// The x extent of the points of the segment inside the closed box
// [xlo, xhi] x [ylo, yhi]; false when it has none there.
bool clip_x_extent(const GridSegment& g, double xlo, double xhi, double ylo, double yhi, double* xa, double* xb) {
  double t0 = 0;
  double t1 = 1;
  auto clip = [&](double p, double d, double lo, double hi) {
    if (d == 0) return lo <= p && p <= hi;
    double a = (lo - p) / d;
    double b = (hi - p) / d;
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    return t0 <= t1;
  };
  const double x1 = static_cast<double>(g.x1);
  const double dx = static_cast<double>(g.dx);
  if (!clip(x1, dx, xlo, xhi) || !clip(static_cast<double>(g.y1), static_cast<double>(g.dy), ylo, yhi)) return false;
  *xa = std::min(x1 + t0 * dx, x1 + t1 * dx);
  *xb = std::max(x1 + t0 * dx, x1 + t1 * dx);
  return true;
}

// The x extent of the segment within row r (its closed band of y).
bool row_x_extent(const GridSegment& g, int64_t r, double* xa, double* xb) {
  constexpr double kFar = 1e9;
  return clip_x_extent(g, -kFar, kFar, 128.0 * static_cast<double>(r), 128.0 * static_cast<double>(r + 1), xa, xb);
}

// The level's records with every index already found in range.
class LevelCheck {
 public:
  LevelCheck(const LevelLumps& level, const ValidateOptions& options, LevelReport* report)
      : level_(level), options_(options), faults_(report, options.examples) {}

  void run() {
    for (const std::string& fault : level_.lump_faults) faults_.add(kLumpSize, fault);
    check_linedefs();
    check_segs();
    check_subsectors();
    check_tree();
    check_convexity();
    check_sides();
    check_tiling();
    check_boxes();
    if (level_.has_blockmap) check_blockmap();
  }

 private:
  bool vertex_ok(int32_t v) const { return v >= 0 && static_cast<size_t>(v) < level_.vertices.size(); }
  const Vertex& vertex(int32_t v) const { return level_.vertices[static_cast<size_t>(v)]; }

  void check_linedefs() {
    linedef_ok_.assign(level_.linedefs.size(), 0);
    for (size_t i = 0; i < level_.linedefs.size(); ++i) {
      const LineDef& l = level_.linedefs[i];
      if (vertex_ok(l.v1) && vertex_ok(l.v2)) {
        linedef_ok_[i] = 1;
      } else {
        faults_.add(kLinedefVertex, fmt("linedef %zu: vertices %d, %d of %zu", i, l.v1, l.v2, level_.vertices.size()));
      }
    }
  }

  void check_segs() {
    seg_ok_.assign(level_.segs.size(), 0);
    for (size_t i = 0; i < level_.segs.size(); ++i) {
      const Seg& s = level_.segs[i];
      bool ok = true;
      if (!vertex_ok(s.v1) || !vertex_ok(s.v2)) {
        faults_.add(kSegVertex, fmt("seg %zu: vertices %d, %d of %zu", i, s.v1, s.v2, level_.vertices.size()));
        ok = false;
      }
      if (s.linedef < 0 || static_cast<size_t>(s.linedef) >= level_.linedefs.size()) {
        faults_.add(kSegLinedef, fmt("seg %zu: linedef %d of %zu", i, s.linedef, level_.linedefs.size()));
        ok = false;
      } else if (s.side != 0 && s.side != 1) {
        faults_.add(kSegSide, fmt("seg %zu: side %d", i, s.side));
        ok = false;
      } else if (s.side == 1 && level_.linedefs[static_cast<size_t>(s.linedef)].left_side == -1) {
        faults_.add(kSegSide, fmt("seg %zu: side 1 of one-sided linedef %d", i, s.linedef));
        ok = false;
      } else if (!linedef_ok_[static_cast<size_t>(s.linedef)]) {
        ok = false;
      }
      seg_ok_[i] = ok ? 1 : 0;
      if (!ok) continue;
      const LineDef& l = level_.linedefs[static_cast<size_t>(s.linedef)];
      uint16_t expected = seg_angle(vertex(l.v1), vertex(l.v2));
      if (s.side == 1) expected = static_cast<uint16_t>(expected + 0x8000u);
      if (s.angle != expected) {
        faults_.add(kSegAngle, fmt("seg %zu: angle 0x%04X, linedef %d side %d runs at 0x%04X", i, s.angle, s.linedef,
                                   s.side, expected));
      }
    }
  }

  void check_subsectors() {
    std::vector<int32_t> uses(level_.segs.size(), 0);
    ssector_ok_.assign(level_.ssectors.size(), 0);
    for (size_t k = 0; k < level_.ssectors.size(); ++k) {
      const SSector& ss = level_.ssectors[k];
      const int64_t first = ss.first_seg;
      const int64_t count = ss.seg_count;
      if (count < 0 || first + count > static_cast<int64_t>(level_.segs.size())) {
        faults_.add(kSubsectorRange, fmt("subsector %zu: segs %lld to %lld of %zu", k, static_cast<long long>(first),
                                         static_cast<long long>(first + count - 1), level_.segs.size()));
        continue;
      }
      ssector_ok_[k] = 1;
      for (int64_t i = first; i < first + count; ++i) ++uses[static_cast<size_t>(i)];
    }
    for (size_t i = 0; i < uses.size(); ++i) {
      if (uses[i] != 1) faults_.add(kSegCoverage, fmt("seg %zu: in %d subsectors", i, uses[i]));
    }
  }

  // Walks the tree from the root (the last node), marking what it reaches
  // and the parent through which each node and subsector is reached first.
  void check_tree() {
    const size_t n = level_.nodes.size();
    node_parent_.assign(n, -1);
    ssector_parent_.assign(level_.ssectors.size(), -1);
    node_parent_side_.assign(n, 0);
    ssector_parent_side_.assign(level_.ssectors.size(), 0);
    std::vector<int32_t> node_reached(n, 0);
    std::vector<int32_t> ssector_reached(level_.ssectors.size(), 0);
    if (n == 0) {
      faults_.add(kNoTree, fmt("%zu subsectors, no nodes", level_.ssectors.size()));
      return;
    }
    std::vector<size_t> stack{n - 1};
    node_reached[n - 1] = 1;
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const Node& node = level_.nodes[i];
      for (int side = 0; side < 2; ++side) {
        const uint16_t child = side == 0 ? node.right_child : node.left_child;
        const size_t index = child & 0x7FFFu;
        if (child & kSubsectorFlag) {
          if (index >= level_.ssectors.size()) {
            faults_.add(kChildIndex, fmt("node %zu: %s child subsector %zu of %zu", i, side ? "left" : "right", index,
                                         level_.ssectors.size()));
            continue;
          }
          if (ssector_reached[index]++ == 0) {
            ssector_parent_[index] = static_cast<int32_t>(i);
            ssector_parent_side_[index] = side;
          }
        } else {
          if (index >= n) {
            faults_.add(kChildIndex, fmt("node %zu: %s child node %zu of %zu", i, side ? "left" : "right", index, n));
            continue;
          }
          if (index >= i) {
            faults_.add(kChildOrder, fmt("node %zu: %s child node %zu", i, side ? "left" : "right", index));
            continue;
          }
          if (node_reached[index]++ == 0) {
            node_parent_[index] = static_cast<int32_t>(i);
            node_parent_side_[index] = side;
            stack.push_back(index);
          }
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (node_reached[i] != 1) faults_.add(kNodeReach, fmt("node %zu: reached %d times", i, node_reached[i]));
    }
    for (size_t k = 0; k < ssector_reached.size(); ++k) {
      if (ssector_reached[k] != 1) {
        faults_.add(kSubsectorReach, fmt("subsector %zu: reached %d times", k, ssector_reached[k]));
      }
    }
  }

  // Indices of the segs of subsector k whose records are all sound.
  bool subsector_segs(size_t k, int64_t* first, int64_t* count) const {
    if (!ssector_ok_[k]) return false;
    *first = level_.ssectors[k].first_seg;
    *count = level_.ssectors[k].seg_count;
    for (int64_t i = *first; i < *first + *count; ++i) {
      if (!seg_ok_[static_cast<size_t>(i)]) return false;
    }
    return true;
  }

  // Every seg of a subsector lies on side 0 of every other, by the
  // builder's own classifier. The one exception the rules leave in a leaf is
  // a degenerate crossing: b crosses a's line, but the cut would round onto
  // b's own endpoint, so no partition could divide the two. Such a pair is a
  // note; a seg wholly on the left of another, or a true crossing, is a fault.
  void check_convexity() {
    ninfo.vertices.assign(level_.vertices.begin(), level_.vertices.end());
    ninfo.vertex_count = static_cast<int32_t>(level_.vertices.size());
    nodes_side_reset();
    std::vector<WorkSeg> work;
    for (size_t k = 0; k < level_.ssectors.size(); ++k) {
      int64_t first = 0;
      int64_t count = 0;
      if (!subsector_segs(k, &first, &count)) continue;
      work.clear();
      for (int64_t i = first; i < first + count; ++i) {
        const Seg& s = level_.segs[static_cast<size_t>(i)];
        work.push_back(WorkSeg{s.v1, s.v2, s.angle, s.linedef, s.side, s.offset, nullptr, nullptr});
      }
      auto seg_index = [&](size_t n) { return static_cast<long long>(first + static_cast<int64_t>(n)); };
      bool convex = true;
      bool noted = false;
      for (size_t a = 0; a < work.size() && convex; ++a) {
        for (size_t b = 0; b < work.size() && convex; ++b) {
          if (a == b) continue;
          const int side = nodes_select_side(&work[a], &work[b]);
          if (side == 0) continue;
          if (side == -1 &&
              split_onto_endpoint(vertex(work[a].v1), vertex(work[a].v2), vertex(work[b].v1), vertex(work[b].v2))) {
            if (!noted) {
              faults_.note(kNoteDegenerate,
                           fmt("subsector %zu: seg %lld crosses the line of seg %lld, the cut rounding "
                               "onto its own endpoint",
                               k, seg_index(b), seg_index(a)));
            }
            noted = true;
            continue;
          }
          faults_.add(kConvex,
                      fmt("subsector %zu: seg %lld is on side %d of seg %lld", k, seg_index(b), side, seg_index(a)));
          convex = false;
        }
      }
    }
    nodes_side_reset();
    ninfo.vertices.clear();
    ninfo.vertex_count = 0;
  }

  // A line a node may have divided its run with, as far as the lumps tell
  // it: the line of the linedef of the node's partition seg, oriented as
  // that seg runs; the line through the ends of the partition seg as it was
  // when chosen, put together again from its pieces; or, for a partition of
  // zero length, the rule that decides every seg by its angle alone.
  struct Reference {
    int32_t seg = -1;  // the partition seg
    bool by_angle = false;
    bool reassembled = false;  // the line through the partition seg's ends as chosen
    Vertex from{}, to{};       // the line, in the partition seg's direction
    int64_t failures = 0;
    std::vector<std::string> examples;
    double lean = 0;  // the largest distance between it and the written line at a vertex of the subtree
  };

  // True when subsector k lies in the given subtree (0 right, 1 left) of
  // node `node`. Parents have higher indices than their children.
  bool in_subtree(int32_t k, size_t node, int want_side) const {
    if (k < 0) return false;
    int32_t parent = ssector_parent_[static_cast<size_t>(k)];
    int32_t side = ssector_parent_side_[static_cast<size_t>(k)];
    while (parent >= 0 && static_cast<size_t>(parent) < node) {
      side = node_parent_side_[static_cast<size_t>(parent)];
      parent = node_parent_[static_cast<size_t>(parent)];
    }
    return parent >= 0 && static_cast<size_t>(parent) == node && side == want_side;
  }

  static uint64_t ends_key(const Vertex& a, const Vertex& b) {
    return uint64_t{static_cast<uint16_t>(a.x)} << 48 | uint64_t{static_cast<uint16_t>(a.y)} << 32 |
           uint64_t{static_cast<uint16_t>(b.x)} << 16 | uint64_t{static_cast<uint16_t>(b.y)};
  }

  // The end of a node's written line: (x + dx, y + dy) in 16-bit arithmetic.
  static Vertex written_end(const Node& node) {
    return Vertex{static_cast<int16_t>(static_cast<uint16_t>(node.x) + static_cast<uint16_t>(node.dx)),
                  static_cast<int16_t>(static_cast<uint16_t>(node.y) + static_cast<uint16_t>(node.dy))};
  }

  // Signed distance of p from the line through a and b, positive on its left.
  static double line_distance(const Vertex& a, const Vertex& b, const Vertex& p) {
    const int64_t dx = int64_t{b.x} - a.x;
    const int64_t dy = int64_t{b.y} - a.y;
    const int64_t cross = dx * (int64_t{p.y} - a.y) - dy * (int64_t{p.x} - a.x);
    return static_cast<double>(cross) / std::sqrt(static_cast<double>(dx * dx + dy * dy));
  }

  // Finds the partition seg of every node: a seg in the node's right
  // subtree that runs from the node's (x, y) to (x + dx, y + dy). The node
  // is written from it after the whole tree is built; a deeper partition may
  // have cut it down to a short piece whose rounded ends lean away from the
  // line that actually divided, so sides are checked against the seg's
  // linedef, which every piece of it lies along. The partition seg itself
  // may have been such a piece when it was chosen, its line leaning from
  // the linedef's; its pieces in the right subtree, joined through the
  // vertices their cuts made, give back its ends as chosen, and that line
  // is the one the node divided with.
  std::vector<std::vector<Reference>> node_references() const {
    std::vector<int32_t> seg_ssector(level_.segs.size(), -1);
    for (size_t k = 0; k < level_.ssectors.size(); ++k) {
      int64_t first = 0;
      int64_t count = 0;
      if (!subsector_segs(k, &first, &count)) continue;
      for (int64_t i = first; i < first + count; ++i) {
        if (seg_ssector[static_cast<size_t>(i)] < 0) seg_ssector[static_cast<size_t>(i)] = static_cast<int32_t>(k);
      }
    }
    std::vector<std::pair<uint64_t, int32_t>> by_ends;
    for (size_t i = 0; i < level_.segs.size(); ++i) {
      if (seg_ssector[i] < 0) continue;
      by_ends.emplace_back(ends_key(vertex(level_.segs[i].v1), vertex(level_.segs[i].v2)), static_cast<int32_t>(i));
    }
    std::sort(by_ends.begin(), by_ends.end());
    // The pieces of one seg share the vertices made where it was cut: by
    // linedef, side and vertex index, the piece starting (ending) there.
    auto piece_key = [](const Seg& s, int16_t v) {
      return uint64_t{static_cast<uint16_t>(s.linedef)} << 32 | uint64_t{static_cast<uint16_t>(s.side)} << 16 |
             uint64_t{static_cast<uint16_t>(v)};
    };
    std::vector<std::pair<uint64_t, int32_t>> by_start;
    std::vector<std::pair<uint64_t, int32_t>> by_end;
    for (size_t i = 0; i < level_.segs.size(); ++i) {
      if (seg_ssector[i] < 0) continue;
      by_start.emplace_back(piece_key(level_.segs[i], level_.segs[i].v1), static_cast<int32_t>(i));
      by_end.emplace_back(piece_key(level_.segs[i], level_.segs[i].v2), static_cast<int32_t>(i));
    }
    std::sort(by_start.begin(), by_start.end());
    std::sort(by_end.begin(), by_end.end());
    // Follows the pieces of a seg within the right subtree of node n, from
    // seg `from` back through the vertex at its start (forward false) or on
    // through the vertex at its end; returns the last vertex reached.
    auto chain_end = [&](size_t n, int32_t from, bool forward) {
      const std::vector<std::pair<uint64_t, int32_t>>& index = forward ? by_start : by_end;
      int32_t cur = from;
      for (size_t steps = 0; steps < level_.segs.size(); ++steps) {
        const Seg& s = level_.segs[static_cast<size_t>(cur)];
        const uint64_t key = piece_key(s, forward ? s.v2 : s.v1);
        int32_t next = -1;
        for (auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(key, int32_t{-1}));
             it != index.end() && it->first == key; ++it) {
          if (it->second != cur && in_subtree(seg_ssector[static_cast<size_t>(it->second)], n, 0)) next = it->second;
        }
        if (next < 0) break;
        cur = next;
      }
      const Seg& s = level_.segs[static_cast<size_t>(cur)];
      return forward ? s.v2 : s.v1;
    };
    std::vector<std::vector<Reference>> refs(level_.nodes.size());
    constexpr size_t kMostReferences = 8;
    for (size_t i = 0; i < level_.nodes.size(); ++i) {
      const Node& node = level_.nodes[i];
      const bool zero = node.dx == 0 && node.dy == 0;
      const uint64_t key = ends_key(Vertex{node.x, node.y}, written_end(node));
      auto it = std::lower_bound(by_ends.begin(), by_ends.end(), std::make_pair(key, int32_t{-1}));
      for (; it != by_ends.end() && it->first == key && refs[i].size() < kMostReferences; ++it) {
        const int32_t seg = it->second;
        if (!in_subtree(seg_ssector[static_cast<size_t>(seg)], i, 0)) continue;
        const Seg& s = level_.segs[static_cast<size_t>(seg)];
        const LineDef& l = level_.linedefs[static_cast<size_t>(s.linedef)];
        Reference ref;
        ref.seg = seg;
        if (zero) {
          ref.by_angle = true;
          refs[i].push_back(ref);
          ref.by_angle = false;
        }
        ref.from = vertex(s.side == 0 ? l.v1 : l.v2);
        ref.to = vertex(s.side == 0 ? l.v2 : l.v1);
        if (ref.from.x != ref.to.x || ref.from.y != ref.to.y) refs[i].push_back(ref);
        ref.reassembled = true;
        ref.from = vertex(chain_end(i, seg, false));
        ref.to = vertex(chain_end(i, seg, true));
        if (ref.from.x != ref.to.x || ref.from.y != ref.to.y) refs[i].push_back(ref);
      }
    }
    return refs;
  }

  // Checks one seg of subtree `side` of node `n` against one of its references.
  void test_seg(Reference* ref, size_t n, int side, size_t k, int64_t i) const {
    const Node& node = level_.nodes[n];
    const Seg& s = level_.segs[static_cast<size_t>(i)];
    const Seg& partition = level_.segs[static_cast<size_t>(ref->seg)];
    if (ref->by_angle) {
      if ((side == 0) == (s.angle == partition.angle)) return;
      if (ref->failures++ < 8) {
        ref->examples.push_back(
            fmt("seg %lld (subsector %zu): angle 0x%04X in the %s subtree of node %zu, whose "
                "partition seg %d has zero length and angle 0x%04X",
                static_cast<long long>(i), k, s.angle, side ? "left" : "right", n, ref->seg, partition.angle));
      }
      return;
    }
    const bool written = node.dx != 0 || node.dy != 0;
    bool wrong = false;
    for (const int16_t v : {s.v1, s.v2}) {
      const double d = line_distance(ref->from, ref->to, vertex(v));
      if (written) {
        const double w = line_distance(Vertex{node.x, node.y}, written_end(node), vertex(v));
        ref->lean = std::max(ref->lean, std::fabs(w - d));
      }
      if (wrong || !(side == 0 ? d > kOnLine : d < -kOnLine)) continue;
      wrong = true;
      if (ref->failures++ < 8) {
        ref->examples.push_back(
            fmt("seg %lld (subsector %zu): vertex %d (%d, %d) lies %.1f units on the %s of the "
                "line of linedef %d, partition of node %zu, in its %s subtree",
                static_cast<long long>(i), k, v, vertex(v).x, vertex(v).y, std::fabs(d), d > 0 ? "left" : "right",
                partition.linedef, n, side ? "left" : "right"));
      }
    }
  }

  // Every seg lies on its side of the line that divided each ancestor (a
  // point on the line belongs to either side); a zero-length partition sends
  // the segs of its own angle right and all others left.
  void check_sides() {
    std::vector<std::vector<Reference>> refs = node_references();
    for (size_t k = 0; k < level_.ssectors.size(); ++k) {
      int64_t first = 0;
      int64_t count = 0;
      if (!subsector_segs(k, &first, &count)) continue;
      int32_t parent = ssector_parent_[k];
      int32_t side = ssector_parent_side_[k];
      while (parent >= 0) {
        const size_t n = static_cast<size_t>(parent);
        for (Reference& ref : refs[n]) {
          for (int64_t i = first; i < first + count; ++i) test_seg(&ref, n, side, k, i);
        }
        side = node_parent_side_[n];
        parent = node_parent_[n];
      }
    }
    for (size_t n = 0; n < level_.nodes.size(); ++n) {
      const Node& node = level_.nodes[n];
      const Vertex end = written_end(node);
      const bool written = node.dx != 0 || node.dy != 0;
      if (refs[n].empty()) {
        faults_.add(
            written ? kNoPartitionSeg : kZeroPartition,
            fmt("node %zu: no seg from (%d, %d) to (%d, %d) in its right subtree", n, node.x, node.y, end.x, end.y));
        continue;
      }
      const Reference* best = &refs[n][0];
      for (const Reference& ref : refs[n]) {
        if (ref.failures < best->failures) best = &ref;
      }
      const int32_t linedef = level_.segs[static_cast<size_t>(best->seg)].linedef;
      if (best->failures > 0) {
        faults_.add(best->by_angle ? kZeroPartition : kWrongSide, best->failures, best->examples);
        continue;
      }
      if (best->by_angle) {
        faults_.note(kNoteZeroPartition,
                     fmt("node %zu: partition seg %d at (%d, %d) has zero length", n, best->seg, node.x, node.y));
        continue;
      }
      // The linedef's own line for the seg found.
      const Reference* along = nullptr;
      for (const Reference& ref : refs[n]) {
        if (ref.seg == best->seg && !ref.by_angle && !ref.reassembled) along = &ref;
      }
      if (best->reassembled) {
        faults_.note(kNoteShortPiece,
                     fmt("node %zu: divided by (%d, %d) to (%d, %d), a piece of linedef %d with a rounded end; %lld "
                         "segs of its subtree lie beyond the linedef's own line",
                         n, best->from.x, best->from.y, best->to.x, best->to.y, linedef,
                         static_cast<long long>(along ? along->failures : 0)));
      }
      if (!written) {
        faults_.note(kNoteLean, fmt("node %zu: written without direction at (%d, %d), its partition seg %d cut "
                                    "down to nothing",
                                    n, node.x, node.y, best->seg));
      } else if (along && along->lean > kOnLine) {
        faults_.note(kNoteLean, fmt("node %zu: written line (%d, %d) to (%d, %d) lies up to %.1f units from the line "
                                    "of linedef %d over its subtree",
                                    n, node.x, node.y, end.x, end.y, along->lean, linedef));
      }
    }
  }

  // The segs of each side of each linedef cover it from its start to its
  // end, one after the other, without gaps or overlaps.
  void check_tiling() {
    struct Piece {
      double t1, t2;
      size_t seg;
    };
    const size_t lines = level_.linedefs.size();
    std::vector<std::vector<size_t>> by_side(2 * lines);
    for (size_t i = 0; i < level_.segs.size(); ++i) {
      if (!seg_ok_[i]) continue;
      const Seg& s = level_.segs[i];
      by_side[2 * static_cast<size_t>(s.linedef) + static_cast<size_t>(s.side)].push_back(i);
    }
    std::vector<Piece> pieces;
    for (size_t l = 0; l < lines; ++l) {
      if (!linedef_ok_[l]) continue;
      const LineDef& line = level_.linedefs[l];
      for (int side = 0; side < 2; ++side) {
        if (side == 1 && line.left_side == -1) continue;
        const std::vector<size_t>& segs = by_side[2 * l + static_cast<size_t>(side)];
        if (segs.empty()) {
          faults_.add(kTiling, fmt("linedef %zu side %d: no segs", l, side));
          continue;
        }
        const Vertex& start = vertex(side == 0 ? line.v1 : line.v2);
        const Vertex& end = vertex(side == 0 ? line.v2 : line.v1);
        const double ex = static_cast<double>(end.x) - start.x;
        const double ey = static_cast<double>(end.y) - start.y;
        const double length = std::sqrt(ex * ex + ey * ey);
        const double tolerance = kSplitRounding * static_cast<double>(std::max<size_t>(1, segs.size() - 1));
        pieces.clear();
        for (size_t i : segs) {
          const Seg& s = level_.segs[i];
          const Vertex& a = vertex(s.v1);
          const Vertex& b = vertex(s.v2);
          if (length == 0) {
            if (a.x != start.x || a.y != start.y || b.x != start.x || b.y != start.y) {
              faults_.add(kSegOffLine, fmt("seg %zu: (%d, %d) to (%d, %d) on zero-length linedef %zu at (%d, %d)", i,
                                           a.x, a.y, b.x, b.y, l, start.x, start.y));
            }
            continue;
          }
          const double t1 = ((a.x - start.x) * ex + (a.y - start.y) * ey) / length;
          const double t2 = ((b.x - start.x) * ex + (b.y - start.y) * ey) / length;
          const double off1 = std::fabs((a.y - start.y) * ex - (a.x - start.x) * ey) / length;
          const double off2 = std::fabs((b.y - start.y) * ex - (b.x - start.x) * ey) / length;
          if (std::max(off1, off2) > tolerance) {
            faults_.add(kSegOffLine, fmt("seg %zu: %.1f units off linedef %zu", i, std::max(off1, off2), l));
          }
          if (std::fabs(s.offset - t1) > tolerance + 1.0) {
            faults_.add(kSegOffset, fmt("seg %zu: offset %d, starts %.1f units along linedef %zu side %d", i, s.offset,
                                        t1, l, side));
          }
          pieces.push_back(Piece{t1, t2, i});
        }
        if (length == 0) continue;
        std::sort(pieces.begin(), pieces.end(), [](const Piece& p, const Piece& q) { return p.t1 < q.t1; });
        double covered = 0;
        for (const Piece& p : pieces) {
          if (p.t2 < p.t1 - tolerance) {
            faults_.add(kTiling,
                        fmt("linedef %zu side %d: seg %zu runs backwards (%.1f to %.1f)", l, side, p.seg, p.t1, p.t2));
          } else if (p.t1 > covered + tolerance) {
            faults_.add(kTiling, fmt("linedef %zu side %d: gap from %.1f to %.1f before seg %zu", l, side, covered,
                                     p.t1, p.seg));
          } else if (p.t1 < covered - tolerance) {
            faults_.add(kTiling,
                        fmt("linedef %zu side %d: seg %zu overlaps from %.1f to %.1f", l, side, p.seg, p.t1, covered));
          }
          covered = std::max(covered, p.t2);
        }
        if (std::fabs(covered - length) > tolerance) {
          faults_.add(kTiling, fmt("linedef %zu side %d: segs end at %.1f of %.1f", l, side, covered, length));
        }
      }
    }
  }

  // Each node's two boxes hold the endpoints of every seg below them.
  void check_boxes() {
    std::vector<Box> ssector_box(level_.ssectors.size());
    for (size_t k = 0; k < level_.ssectors.size(); ++k) {
      int64_t first = 0;
      int64_t count = 0;
      if (!subsector_segs(k, &first, &count)) continue;
      for (int64_t i = first; i < first + count; ++i) {
        const Seg& s = level_.segs[static_cast<size_t>(i)];
        ssector_box[k].add(vertex(s.v1));
        ssector_box[k].add(vertex(s.v2));
      }
    }
    // Children have smaller indices than their parents, so one pass in index
    // order sees every child's contents before its parent.
    std::vector<Box> contents(level_.nodes.size());
    for (size_t i = 0; i < level_.nodes.size(); ++i) {
      const Node& node = level_.nodes[i];
      for (int side = 0; side < 2; ++side) {
        const uint16_t child = side == 0 ? node.right_child : node.left_child;
        const size_t index = child & 0x7FFFu;
        Box inner;
        if (child & kSubsectorFlag) {
          if (index >= ssector_box.size()) continue;
          inner = ssector_box[index];
        } else {
          if (index >= i) continue;
          inner = contents[index];
        }
        const Box outer = node_box(side == 0 ? node.right_box : node.left_box);
        if (!outer.holds(inner)) {
          faults_.add(kNodeBox, fmt("node %zu: %s box x %d..%d y %d..%d, subtree spans x %d..%d y %d..%d", i,
                                    side ? "left" : "right", outer.xmin, outer.xmax, outer.ymin, outer.ymax, inner.xmin,
                                    inner.xmax, inner.ymin, inner.ymax));
        }
        contents[i].add(inner);
      }
    }
  }

  void check_blockmap();
  bool is_listed(size_t line, int64_t block) const {
    const std::vector<uint16_t>& listed = block_lines_[static_cast<size_t>(block)];
    return std::binary_search(listed.begin(), listed.end(), static_cast<uint16_t>(line));
  }
  // The line lies along block edges: one of `blocks` must list it.
  void require_block(size_t line, const std::vector<int64_t>& blocks, int64_t columns);
  // The line passes through the inside of block (c, r).
  void require_crossed(size_t line, const GridSegment& g, const LineWalk& walk, int64_t c, int64_t r, int64_t columns);

  const LevelLumps& level_;
  const ValidateOptions& options_;
  Faults faults_;
  std::vector<uint8_t> linedef_ok_;
  std::vector<uint8_t> seg_ok_;
  std::vector<uint8_t> ssector_ok_;
  std::vector<int32_t> node_parent_;
  std::vector<int32_t> node_parent_side_;
  std::vector<int32_t> ssector_parent_;
  std::vector<int32_t> ssector_parent_side_;
  std::vector<std::vector<uint16_t>> block_lines_;  // the lines of each block, as listed
};

// a/b < c/d for positive b and d.
bool less_fraction(int64_t a, int64_t b, int64_t c, int64_t d) { return a * d < c * b; }

// An end of the parameter range of a segment, t = num/den with den > 0;
// `open` when t itself is excluded.
struct Bound {
  int64_t num, den;
  bool open;
};

// True when the segment from (x1, y1) by (dx, dy), all relative to the
// grid's origin, passes through the open square of block (c, r).
bool crosses_block(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t c, int64_t r) {
  Bound low{0, 1, false};
  Bound high{1, 1, false};
  auto clip = [&](int64_t p, int64_t d, int64_t lo, int64_t hi) {
    if (d == 0) return lo < p && p < hi;
    // lo < p + t*d < hi, as t between (lo - p)/d and (hi - p)/d, open.
    int64_t a = lo - p;
    int64_t b = hi - p;
    int64_t den = d;
    if (den < 0) {
      a = -a;
      b = -b;
      den = -den;
      std::swap(a, b);
    }
    if (!less_fraction(a, den, low.num, low.den)) low = Bound{a, den, true};
    if (!less_fraction(high.num, high.den, b, den)) high = Bound{b, den, true};
    return true;
  };
  if (!clip(x1, dx, 128 * c, 128 * c + 128)) return false;
  if (!clip(y1, dy, 128 * r, 128 * r + 128)) return false;
  return less_fraction(low.num, low.den, high.num, high.den);
}

// How far the segment reaches into block (c, r): the largest distance from
// the block's edges of a point of the segment inside the block (0 when it
// only touches the block).
double block_depth(int64_t x1, int64_t y1, int64_t dx, int64_t dy, int64_t c, int64_t r) {
  auto inside = [&](double t) {
    const double x = static_cast<double>(x1) + t * static_cast<double>(dx);
    const double y = static_cast<double>(y1) + t * static_cast<double>(dy);
    return std::min({x - 128.0 * c, 128.0 * (c + 1) - x, y - 128.0 * r, 128.0 * (r + 1) - y});
  };
  // The distance is concave along the segment: a ternary search finds its
  // largest value.
  double lo = 0;
  double hi = 1;
  for (int i = 0; i < 100; ++i) {
    const double a = lo + (hi - lo) / 3;
    const double b = hi - (hi - lo) / 3;
    if (inside(a) < inside(b))
      lo = a;
    else
      hi = b;
  }
  return std::max(0.0, inside((lo + hi) / 2));
}

void LevelCheck::require_block(size_t line, const std::vector<int64_t>& blocks, int64_t columns) {
  for (int64_t block : blocks) {
    if (is_listed(line, block)) return;
  }
  std::string where;
  for (int64_t block : blocks) {
    where += fmt("%s(%lld, %lld)", where.empty() ? "" : " or ", static_cast<long long>(block % columns),
                 static_cast<long long>(block / columns));
  }
  faults_.add(kBlockmapMissing, fmt("linedef %zu: not in block %s", line, where.c_str()));
}

// A block the walk reaches must list the line. A block it does not reach
// can only be one that the walk's rounding carried it past, within its
// margin of the walk's crossings in that row: that is a note. Anything
// farther is a fault.
void LevelCheck::require_crossed(size_t line, const GridSegment& g, const LineWalk& walk, int64_t c, int64_t r,
                                 int64_t columns) {
  if (is_listed(line, c + columns * r)) return;
  const double depth = block_depth(g.x1, g.y1, g.dx, g.dy, c, r);
  const long long cl = static_cast<long long>(c);
  const long long rl = static_cast<long long>(r);
  const WalkRow* row = walk.row(r);
  if (row && row->c_lo <= c && c <= row->c_hi) {
    faults_.add(kBlockmapMissing, fmt("linedef %zu: not in block (%lld, %lld), which its walk reaches; it passes %.1f "
                                      "units inside",
                                      line, cl, rl, depth));
    return;
  }
  double xa = 0;
  double xb = 0;
  double gap = 1e9;
  if (row && clip_x_extent(g, 128.0 * cl, 128.0 * (cl + 1), 128.0 * rl, 128.0 * (rl + 1), &xa, &xb)) {
    gap = std::max({0.0, xa - static_cast<double>(row->x_hi), static_cast<double>(row->x_lo) - xb});
  }
  if (gap < walk.margin) {
    faults_.note(kNoteWalk, fmt("linedef %zu: not in block (%lld, %lld), which it passes %.1f units inside, %.1f "
                                "units along x from its walk's crossings (margin %.1f)",
                                line, cl, rl, depth, gap, walk.margin));
  } else {
    faults_.add(kBlockmapMissing, fmt("linedef %zu: not in block (%lld, %lld), which it passes %.1f units inside, "
                                      "%.1f units along x beyond its walk (margin %.1f)",
                                      line, cl, rl, depth, gap, walk.margin));
  }
}

void LevelCheck::check_blockmap() {
  const std::vector<uint16_t>& bm = level_.blockmap;
  if (bm.empty()) {
    if (!options_.accept_empty_blockmap) faults_.add(kBlockmapEmpty, "the lump has no words");
    return;
  }
  if (bm.size() < 4) {
    faults_.add(kBlockmapHeader, fmt("%zu words", bm.size()));
    return;
  }
  const int64_t x0 = static_cast<int16_t>(bm[0]);
  const int64_t y0 = static_cast<int16_t>(bm[1]);
  const int64_t columns = bm[2];
  const int64_t rows = bm[3];
  const int64_t blocks = columns * rows;
  if (blocks == 0 || 4 + blocks > static_cast<int64_t>(bm.size())) {
    faults_.add(kBlockmapHeader, fmt("%lld x %lld blocks in %zu words", static_cast<long long>(columns),
                                     static_cast<long long>(rows), bm.size()));
    return;
  }
  for (size_t l = 0; l < level_.linedefs.size(); ++l) {
    if (!linedef_ok_[l]) continue;
    for (const int16_t v : {level_.linedefs[l].v1, level_.linedefs[l].v2}) {
      const Vertex& p = vertex(v);
      if (p.x < x0 || p.x >= x0 + 128 * columns || p.y < y0 || p.y >= y0 + 128 * rows) {
        faults_.add(kBlockmapBounds,
                    fmt("vertex %d (%d, %d) of linedef %zu outside x %lld..%lld y %lld..%lld", v, p.x, p.y, l,
                        static_cast<long long>(x0), static_cast<long long>(x0 + 128 * columns - 1),
                        static_cast<long long>(y0), static_cast<long long>(y0 + 128 * rows - 1)));
      }
    }
  }
  block_lines_.assign(static_cast<size_t>(blocks), {});
  for (int64_t b = 0; b < blocks; ++b) {
    const size_t offset = bm[static_cast<size_t>(4 + b)];
    if (offset < static_cast<size_t>(4 + blocks) || offset >= bm.size()) {
      faults_.add(kBlockmapOffset,
                  fmt("block %lld: list at word %zu of %zu", static_cast<long long>(b), offset, bm.size()));
      continue;
    }
    if (bm[offset] != 0) {
      faults_.add(kBlockmapList,
                  fmt("block %lld: list at word %zu begins with %u", static_cast<long long>(b), offset, bm[offset]));
      continue;
    }
    std::vector<uint16_t>& listed = block_lines_[static_cast<size_t>(b)];
    size_t p = offset + 1;
    bool ended = false;
    bool sound = true;
    for (; p < bm.size(); ++p) {
      if (bm[p] == 0xFFFF) {
        ended = true;
        break;
      }
      if (bm[p] >= level_.linedefs.size()) {
        if (sound) {
          faults_.add(kBlockmapList,
                      fmt("block %lld: line %u of %zu", static_cast<long long>(b), bm[p], level_.linedefs.size()));
        }
        sound = false;
      } else if (!listed.empty() && bm[p] <= listed.back()) {
        if (sound) {
          faults_.add(kBlockmapList,
                      fmt("block %lld: line %u after line %u", static_cast<long long>(b), bm[p], listed.back()));
        }
        sound = false;
      }
      listed.push_back(bm[p]);
    }
    if (!ended)
      faults_.add(kBlockmapList, fmt("block %lld: list at word %zu has no end", static_cast<long long>(b), offset));
    std::sort(listed.begin(), listed.end());
  }

  // Every line must be listed in every block whose inside it passes through
  // (what its walk's rounding misses is a note). A line that only touches a
  // block at a corner or along its edge need not be; a line lying along a
  // block edge, or a point on one, must be in one of the blocks beside it.
  std::vector<LineWalk> walks(level_.linedefs.size());
  std::vector<GridSegment> lines(level_.linedefs.size());
  std::vector<int64_t> choice;
  for (size_t l = 0; l < level_.linedefs.size(); ++l) {
    if (!linedef_ok_[l]) continue;
    const Vertex& a = vertex(level_.linedefs[l].v1);
    const Vertex& b = vertex(level_.linedefs[l].v2);
    const GridSegment g{a.x - x0, a.y - y0, int64_t{b.x} - a.x, int64_t{b.y} - a.y};
    lines[l] = g;
    walks[l] = blockmap_walk(g.x1, g.y1, g.x1 + g.dx, g.y1 + g.dy);
    const int64_t x1 = g.x1;
    const int64_t y1 = g.y1;
    const int64_t dx = g.dx;
    const int64_t dy = g.dy;
    auto column_lo = [](int64_t v) { return v >= 0 ? v / 128 : -((-v + 127) / 128); };
    const int64_t r_lo = std::max<int64_t>(0, column_lo(std::min(y1, y1 + dy)) - 1);
    const int64_t r_hi = std::min<int64_t>(rows - 1, column_lo(std::max(y1, y1 + dy)));
    bool any = false;
    for (int64_t r = r_lo; r <= r_hi; ++r) {
      double xa = 0;
      double xb = 0;
      if (!row_x_extent(g, r, &xa, &xb)) continue;
      const int64_t c_lo = std::max<int64_t>(0, static_cast<int64_t>(std::floor(xa / 128)) - 1);
      const int64_t c_hi = std::min<int64_t>(columns - 1, static_cast<int64_t>(std::floor(xb / 128)));
      for (int64_t c = c_lo; c <= c_hi; ++c) {
        if (!crosses_block(x1, y1, dx, dy, c, r)) continue;
        any = true;
        require_crossed(l, g, walks[l], c, r, columns);
      }
    }
    if (any) continue;
    // The line lies along block edges, or is a point on one: each stretch of
    // it between grid lines belongs to one of the blocks beside it.
    const bool on_column_edge = dx == 0 && x1 % 128 == 0;
    const bool on_row_edge = dy == 0 && y1 % 128 == 0;
    auto beside = [&](int64_t c, int64_t r, bool both_columns, bool both_rows) {
      choice.clear();
      for (int64_t cc = both_columns ? c - 1 : c; cc <= c; ++cc) {
        for (int64_t rr = both_rows ? r - 1 : r; rr <= r; ++rr) {
          if (cc >= 0 && cc < columns && rr >= 0 && rr < rows) choice.push_back(cc + columns * rr);
        }
      }
      if (!choice.empty()) require_block(l, choice, columns);
    };
    if (dx == 0 && dy == 0) {
      beside(column_lo(x1), column_lo(y1), x1 % 128 == 0, y1 % 128 == 0);
    } else if (on_row_edge && dx != 0) {
      const int64_t lo = std::min(x1, x1 + dx);
      const int64_t hi = std::max(x1, x1 + dx);
      for (int64_t c = column_lo(lo); c * 128 < hi; ++c) beside(c, column_lo(y1), on_column_edge, true);
    } else if (on_column_edge && dy != 0) {
      const int64_t lo = std::min(y1, y1 + dy);
      const int64_t hi = std::max(y1, y1 + dy);
      for (int64_t r = column_lo(lo); r * 128 < hi; ++r) beside(column_lo(x1), r, true, on_row_edge);
    }
  }

  // No line is listed in a block it does not come near: a block in a row
  // the line never reaches, or farther along x from the line's stretch in
  // that row than its walk's margin.
  for (int64_t b = 0; b < blocks; ++b) {
    const std::vector<uint16_t>& listed = block_lines_[static_cast<size_t>(b)];
    const int64_t c = b % columns;
    const int64_t r = b / columns;
    for (size_t i = 0; i < listed.size(); ++i) {
      const size_t l = listed[i];
      if ((i > 0 && listed[i - 1] == l) || l >= level_.linedefs.size() || !linedef_ok_[l]) continue;
      double xa = 0;
      double xb = 0;
      if (!row_x_extent(lines[l], r, &xa, &xb)) {
        faults_.add(kBlockmapFar, fmt("linedef %zu: in block (%lld, %lld), a row it does not reach", l,
                                      static_cast<long long>(c), static_cast<long long>(r)));
        continue;
      }
      const double gap = std::max({0.0, 128.0 * static_cast<double>(c) - xb, xa - 128.0 * static_cast<double>(c + 1)});
      if (gap > walks[l].margin) {
        faults_.add(kBlockmapFar, fmt("linedef %zu: in block (%lld, %lld), %.1f units along x from it (margin %.1f)", l,
                                      static_cast<long long>(c), static_cast<long long>(r), gap, walks[l].margin));
      }
    }
  }
}

std::string report_line(const LevelReport& report) {
  std::string text =
      report.name + ": " + (report.faults.empty() ? "ok" : std::to_string(report.fault_count()) + " faults");
  if (!report.notes.empty()) text += ", " + std::to_string(report.note_count()) + " notes";
  return text;
}

int64_t total(const std::map<std::string, FaultKind>& kinds) {
  int64_t n = 0;
  for (const auto& [kind, f] : kinds) n += f.count;
  return n;
}

template <class Record>
std::vector<Record> records_of(const WadLump& lump, int position, const char* what, LevelLumps* level) {
  std::vector<uint8_t> bytes = lump.data;
  if (bytes.size() % sizeof(Record) != 0) {
    level->lump_faults.push_back(
        fmt("%s: %zu bytes, not a whole number of %zu-byte records", what, bytes.size(), sizeof(Record)));
  }
  if constexpr (std::endian::native != std::endian::little) lump_swap_fields(bytes, position);
  return lump_records<Record>(LumpData(std::move(bytes)));
}

}  // namespace

int64_t LevelReport::fault_count() const { return total(faults); }

int64_t LevelReport::note_count() const { return total(notes); }

std::string LevelReport::text() const {
  std::string text = report_line(*this) + "\n";
  for (const auto& [kind, fault] : faults) {
    text += "  " + kind + ": " + std::to_string(fault.count) + "\n";
    for (const std::string& example : fault.examples) text += "    " + example + "\n";
  }
  for (const auto& [kind, note] : notes) {
    text += "  note, " + kind + ": " + std::to_string(note.count) + "\n";
    for (const std::string& example : note.examples) text += "    " + example + "\n";
  }
  return text;
}

int64_t ValidateReport::fault_count() const {
  int64_t n = error.empty() ? 0 : 1;
  for (const LevelReport& level : levels) n += level.fault_count();
  return n;
}

int64_t ValidateReport::note_count() const {
  int64_t n = 0;
  for (const LevelReport& level : levels) n += level.note_count();
  return n;
}

namespace {

std::map<std::string, FaultKind> by_kind(const std::vector<LevelReport>& levels, bool notes, size_t examples) {
  std::map<std::string, FaultKind> kinds;
  for (const LevelReport& level : levels) {
    for (const auto& [kind, f] : notes ? level.notes : level.faults) {
      FaultKind& k = kinds[kind];
      k.count += f.count;
      for (const std::string& e : f.examples) {
        if (k.examples.size() < examples) k.examples.push_back(level.name + ": " + e);
      }
    }
  }
  return kinds;
}

}  // namespace

std::map<std::string, FaultKind> ValidateReport::faults_by_kind(size_t examples) const {
  return by_kind(levels, false, examples);
}

std::map<std::string, FaultKind> ValidateReport::notes_by_kind(size_t examples) const {
  return by_kind(levels, true, examples);
}

std::string ValidateReport::text() const {
  std::string text;
  if (!error.empty()) text += "error: " + error + "\n";
  for (const LevelReport& level : levels) text += level.text();
  text += std::to_string(levels.size()) + " levels, " + std::to_string(fault_count()) + " faults, " +
          std::to_string(note_count()) + " notes\n";
  if (levels.size() > 1) {
    for (const auto& [kind, f] : faults_by_kind(0)) text += "  " + kind + ": " + std::to_string(f.count) + "\n";
    for (const auto& [kind, f] : notes_by_kind(0)) text += "  note, " + kind + ": " + std::to_string(f.count) + "\n";
  }
  return text;
}

LevelReport validate_level(const LevelLumps& level, const ValidateOptions& options) {
  LevelReport report;
  report.name = level.name;
  LevelCheck(level, options, &report).run();
  return report;
}

bool validate_level_lumps(const WadFile& wad, size_t marker, LevelLumps* level, std::string* error) {
  if (marker + 10 >= wad.lumps.size()) {
    *error = "level " + wad.lumps[marker].name + " lacks some of its ten lumps";
    return false;
  }
  *level = LevelLumps{};
  level->name = wad.lumps[marker].name;
  level->linedefs = records_of<LineDef>(wad.lumps[marker + kPosLinedefs], kPosLinedefs, "LINEDEFS", level);
  level->vertices = records_of<Vertex>(wad.lumps[marker + kPosVertexes], kPosVertexes, "VERTEXES", level);
  level->segs = records_of<Seg>(wad.lumps[marker + kPosSegs], kPosSegs, "SEGS", level);
  level->ssectors = records_of<SSector>(wad.lumps[marker + kPosSsectors], kPosSsectors, "SSECTORS", level);
  level->nodes = records_of<Node>(wad.lumps[marker + kPosNodes], kPosNodes, "NODES", level);
  level->blockmap = records_of<uint16_t>(wad.lumps[marker + kPosBlockmap], kPosBlockmap, "BLOCKMAP", level);
  level->has_blockmap = true;
  return true;
}

ValidateReport validate_wad(const std::vector<uint8_t>& image, const ValidateOptions& options) {
  ValidateReport report;
  WadFile wad;
  if (!wadfile_parse(image, &wad, &report.error)) return report;
  const std::vector<size_t> markers = wadfile_levels(wad);
  if (markers.empty()) report.error = "no level in the file";
  for (size_t marker : markers) {
    LevelLumps level;
    std::string error;
    if (!validate_level_lumps(wad, marker, &level, &error)) {
      report.error = error;
      break;
    }
    report.levels.push_back(validate_level(level, options));
  }
  return report;
}

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Reads `count` hexadecimal fields after the record index.
bool hex_fields(const std::string& line, size_t count, uint16_t* fields) {
  std::istringstream in(line);
  long index = 0;
  if (!(in >> std::dec >> index)) return false;
  for (size_t i = 0; i < count; ++i) {
    std::string token;
    if (!(in >> token) || token.size() > 4) return false;
    uint32_t value = 0;
    for (char c : token) {
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return false;
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    fields[i] = static_cast<uint16_t>(value);
  }
  return true;
}

template <class Record, size_t Fields>
bool parse_record(const std::string& line, std::vector<Record>* out) {
  static_assert(sizeof(Record) == 2 * Fields);
  uint16_t fields[Fields];
  if (!hex_fields(line, Fields, fields)) return false;
  Record record;
  std::memcpy(&record, fields, sizeof record);
  out->push_back(record);
  return true;
}

}  // namespace

bool validate_patch_level(const std::string& text, LevelLumps* level, std::string* error) {
  *level = LevelLumps{};
  level->has_blockmap = false;
  bool header = true;
  int type = 0;
  int episode = 0;
  int mission = 0;
  const std::vector<std::string> lines = split_lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string& line = lines[n];
    if (header) {
      double version = 0;
      if (std::sscanf(line.c_str(), " %d %d %d %lf", &episode, &mission, &type, &version) != 4) {
        *error = fmt("line %zu: not a section header: %s", n + 1, line.c_str());
        return false;
      }
      header = false;
      continue;
    }
    if (!line.empty() && line[0] == '%') {
      header = true;
      continue;
    }
    bool ok = true;
    switch (type) {
      case kPosLinedefs:
        ok = parse_record<LineDef, 7>(line, &level->linedefs);
        break;
      case kPosVertexes:
        ok = parse_record<Vertex, 2>(line, &level->vertices);
        break;
      case kPosSegs:
        ok = parse_record<Seg, 6>(line, &level->segs);
        break;
      case kPosSsectors:
        ok = parse_record<SSector, 2>(line, &level->ssectors);
        break;
      case kPosNodes:
        ok = parse_record<Node, 14>(line, &level->nodes);
        break;
      default:
        break;
    }
    if (!ok) {
      *error = fmt("line %zu: a record of section %d lacks its fields: %s", n + 1, type, line.c_str());
      return false;
    }
  }
  level->name = fmt("E%dM%d", episode + 1, mission + 1);
  return true;
}

std::map<int, std::string> validate_patch_sections(const std::string& text) {
  std::map<int, std::string> sections;
  bool header = true;
  int type = -1;
  for (const std::string& line : split_lines(text)) {
    if (header) {
      int e = 0, m = 0;
      if (std::sscanf(line.c_str(), " %d %d %d", &e, &m, &type) != 3) type = -1;
      header = false;
    } else if (!line.empty() && line[0] == '%') {
      header = true;
      continue;
    }
    sections[type] += line + "\n";
  }
  return sections;
}
