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
  void add(const char* kind, const std::string& example) {
    FaultKind& f = report_->faults[kind];
    ++f.count;
    if (f.examples.size() < examples_) f.examples.push_back(example);
  }

 private:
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
  // builder's own classifier.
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
      bool convex = true;
      for (size_t a = 0; a < work.size() && convex; ++a) {
        for (size_t b = 0; b < work.size() && convex; ++b) {
          if (a == b) continue;
          const int side = nodes_select_side(&work[a], &work[b]);
          if (side != 0) {
            faults_.add(kConvex, fmt("subsector %zu: seg %lld is on side %d of seg %lld", k,
                                     static_cast<long long>(first + static_cast<int64_t>(b)), side,
                                     static_cast<long long>(first + static_cast<int64_t>(a))));
            convex = false;
          }
        }
      }
    }
    nodes_side_reset();
    ninfo.vertices.clear();
    ninfo.vertex_count = 0;
  }

  // Distance of a point from a node's partition line, positive on its left
  // (side 1), negative on its right.
  double side_distance(const Node& node, const Vertex& p) const {
    const int64_t dx = node.dx;
    const int64_t dy = node.dy;
    const int64_t cross = dx * (int64_t{p.y} - node.y) - dy * (int64_t{p.x} - node.x);
    return static_cast<double>(cross) / std::sqrt(static_cast<double>(dx * dx + dy * dy));
  }

  // Every seg lies on its side of every ancestor's partition line (a point
  // on the line belongs to either side).
  void check_sides() {
    for (size_t i = 0; i < level_.nodes.size(); ++i) {
      if (level_.nodes[i].dx == 0 && level_.nodes[i].dy == 0) {
        faults_.add(kZeroPartition,
                    fmt("node %zu: partition at (%d, %d) has no direction", i, level_.nodes[i].x, level_.nodes[i].y));
      }
    }
    for (size_t k = 0; k < level_.ssectors.size(); ++k) {
      int64_t first = 0;
      int64_t count = 0;
      if (!subsector_segs(k, &first, &count)) continue;
      int32_t parent = ssector_parent_[k];
      int32_t side = ssector_parent_side_[k];
      while (parent >= 0) {
        const Node& node = level_.nodes[static_cast<size_t>(parent)];
        if (node.dx != 0 || node.dy != 0) {
          for (int64_t i = first; i < first + count; ++i) {
            const Seg& s = level_.segs[static_cast<size_t>(i)];
            for (const int16_t v : {s.v1, s.v2}) {
              const double d = side_distance(node, vertex(v));
              const bool wrong = side == 0 ? d > kOnLine : d < -kOnLine;
              if (wrong) {
                faults_.add(kWrongSide,
                            fmt("seg %lld (subsector %zu): vertex %d (%d, %d) lies %.1f units on the %s of node %d, "
                                "in its %s subtree",
                                static_cast<long long>(i), k, v, vertex(v).x, vertex(v).y, std::fabs(d),
                                d > 0 ? "left" : "right", parent, side ? "left" : "right"));
                break;
              }
            }
          }
        }
        side = node_parent_side_[static_cast<size_t>(parent)];
        parent = node_parent_[static_cast<size_t>(parent)];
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
  // The segment of a line relative to the grid's origin.
  struct GridSegment {
    int64_t x1, y1, dx, dy;
  };
  void require_block(size_t line, const std::vector<int64_t>& blocks, int64_t columns,
                     const GridSegment* through = nullptr);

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

void LevelCheck::require_block(size_t line, const std::vector<int64_t>& blocks, int64_t columns,
                               const GridSegment* through) {
  for (int64_t block : blocks) {
    const std::vector<uint16_t>& listed = block_lines_[static_cast<size_t>(block)];
    if (std::binary_search(listed.begin(), listed.end(), static_cast<uint16_t>(line))) return;
  }
  std::string where;
  for (int64_t block : blocks) {
    where += fmt("%s(%lld, %lld)", where.empty() ? "" : " or ", static_cast<long long>(block % columns),
                 static_cast<long long>(block / columns));
  }
  if (through) {
    const int64_t block = blocks.front();
    const double depth =
        block_depth(through->x1, through->y1, through->dx, through->dy, block % columns, block / columns);
    if (depth <= options_.blockmap_slack) return;
    faults_.add(kBlockmapMissing,
                fmt("linedef %zu: not in block %s, which it passes %.1f units inside", line, where.c_str(), depth));
  } else {
    faults_.add(kBlockmapMissing, fmt("linedef %zu: not in block %s", line, where.c_str()));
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

  // Every line must be listed in every block whose inside it passes through.
  // A line that only touches a block at a corner or along its edge need not
  // be; a line lying along a block edge, or a point on one, must be in one
  // of the blocks beside it.
  std::vector<int64_t> choice;
  for (size_t l = 0; l < level_.linedefs.size(); ++l) {
    if (!linedef_ok_[l]) continue;
    const Vertex& a = vertex(level_.linedefs[l].v1);
    const Vertex& b = vertex(level_.linedefs[l].v2);
    const int64_t x1 = a.x - x0;
    const int64_t y1 = a.y - y0;
    const int64_t dx = int64_t{b.x} - a.x;
    const int64_t dy = int64_t{b.y} - a.y;
    auto column_lo = [](int64_t v) { return v >= 0 ? v / 128 : -((-v + 127) / 128); };
    const int64_t c_lo = std::max<int64_t>(0, column_lo(std::min(x1, x1 + dx)) - 1);
    const int64_t c_hi = std::min<int64_t>(columns - 1, column_lo(std::max(x1, x1 + dx)));
    const int64_t r_lo = std::max<int64_t>(0, column_lo(std::min(y1, y1 + dy)) - 1);
    const int64_t r_hi = std::min<int64_t>(rows - 1, column_lo(std::max(y1, y1 + dy)));
    bool any = false;
    for (int64_t r = r_lo; r <= r_hi; ++r) {
      for (int64_t c = c_lo; c <= c_hi; ++c) {
        if (!crosses_block(x1, y1, dx, dy, c, r)) continue;
        any = true;
        const GridSegment through{x1, y1, dx, dy};
        require_block(l, {c + columns * r}, columns, &through);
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
}

std::string report_line(const LevelReport& report) {
  std::string text =
      report.name + ": " + (report.faults.empty() ? "ok" : std::to_string(report.fault_count()) + " faults");
  return text;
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

int64_t LevelReport::fault_count() const {
  int64_t total = 0;
  for (const auto& [kind, fault] : faults) total += fault.count;
  return total;
}

std::string LevelReport::text() const {
  std::string text = report_line(*this) + "\n";
  for (const auto& [kind, fault] : faults) {
    text += "  " + kind + ": " + std::to_string(fault.count) + "\n";
    for (const std::string& example : fault.examples) text += "    " + example + "\n";
  }
  return text;
}

int64_t ValidateReport::fault_count() const {
  int64_t total = error.empty() ? 0 : 1;
  for (const LevelReport& level : levels) total += level.fault_count();
  return total;
}

std::string ValidateReport::text() const {
  std::string text;
  if (!error.empty()) text += "error: " + error + "\n";
  for (const LevelReport& level : levels) text += level.text();
  text += std::to_string(levels.size()) + " levels, " + std::to_string(fault_count()) + " faults\n";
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
