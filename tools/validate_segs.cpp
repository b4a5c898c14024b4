// Segs against their linedefs, against the written partition lines above
// them and against each other within a subsector.
#include <algorithm>
#include <cmath>

#include "validate_check.h"

namespace {

using validate_kind::kBeyondByRounding;
using validate_kind::kBeyondWrittenLine;
using validate_kind::kNotConvex;
using validate_kind::kNoteLeaf;
using validate_kind::kNoteMapVertex;
using validate_kind::kNoteSplitVertex;

constexpr const char* kSegAngle = "seg angle";
constexpr const char* kSegOffset = "seg offset";
constexpr const char* kSegOffLine = "seg off its linedef";
constexpr const char* kTiling = "linedef side not covered by its segs";
constexpr const char* kZeroLine = "zero-length partition line with segs on its left";

// How far a split vertex may lie from its linedef, per piece the side is
// cut into: each cut rounds the new vertex by up to half a unit in x and
// in y, from a piece whose own ends were already rounded.
constexpr double kSplitRounding = 1.5;
// How far a seg's angle may turn from its linedef's direction, in angle
// units (65536 to the turn): a rounding of the direction to the nearest
// unit, whether taken from the linedef or from the seg's own rounded ends.
// (The last millionth of a unit allows for the measure's own rounding.)
constexpr double kAngleUnits = 1.000001;

// How far beyond a line a split vertex can be carried by its rounding:
// one unit of tolerance and half a diagonal unit of rounding.
constexpr double kRoundedAcross = 1.7071067811865476;

const char* side_name(int side) { return side ? "left" : "right"; }

// The signed difference a - b of two 16-bit offsets along a line, taken
// modulo 65536 so that offsets of very long lines, which wrap, compare.
double offset_gap(int16_t offset, double along) {
  double gap = std::fmod(static_cast<double>(offset) - along, 65536.0);
  if (gap >= 32768) gap -= 65536;
  if (gap < -32768) gap += 65536;
  return gap;
}

struct Piece {
  double t1, t2;  // where the seg begins and ends along its side, in units
  size_t seg;
};

// The segs of one side of one linedef, from `start` to `end`: each lies on
// the line, runs its way and begins where its offset says, and together
// they cover it from end to end without gaps or overlaps.
void check_side(ValidateLevel& v, size_t l, int side, const std::vector<size_t>& segs) {
  const LevelLumps& level = v.level;
  const CheckLine& line = level.linedefs[l];
  const GeoPoint a = v.point(side == 0 ? line.v1 : line.v2);
  const GeoPoint b = v.point(side == 0 ? line.v2 : line.v1);
  const int64_t lx = b.x - a.x;
  const int64_t ly = b.y - a.y;
  const double length = std::hypot(static_cast<double>(lx), static_cast<double>(ly));
  const double tolerance = kSplitRounding * static_cast<double>(std::max<size_t>(1, segs.size() - 1));
  std::vector<Piece> pieces;
  for (const size_t i : segs) {
    const CheckSeg& s = level.segs[i];
    const GeoPoint p = v.point(s.v1);
    const GeoPoint q = v.point(s.v2);
    if (lx == 0 && ly == 0) {
      if (p.x != a.x || p.y != a.y || q.x != a.x || q.y != a.y) {
        v.faults.add(kSegOffLine, [&] {
          return validate_fmt("seg %zu: (%lld, %lld) to (%lld, %lld) on zero-length linedef %zu at (%lld, %lld)", i,
                              static_cast<long long>(p.x), static_cast<long long>(p.y), static_cast<long long>(q.x),
                              static_cast<long long>(q.y), l, static_cast<long long>(a.x), static_cast<long long>(a.y));
        });
      }
      continue;
    }
    const double off = std::max(geo_distance(geo_side(a, b, p), lx, ly), geo_distance(geo_side(a, b, q), lx, ly));
    if (off > tolerance)
      v.faults.add(kSegOffLine, [&] { return validate_fmt("seg %zu: %.1f units off linedef %zu", i, off, l); });
    const double t1 = static_cast<double>((p.x - a.x) * lx + (p.y - a.y) * ly) / length;
    const double t2 = static_cast<double>((q.x - a.x) * lx + (q.y - a.y) * ly) / length;
    const double gap = geo_angle_gap(lx, ly, s.angle);
    const bool own_direction =
        (p.x != q.x || p.y != q.y) && std::fabs(geo_angle_gap(q.x - p.x, q.y - p.y, s.angle)) <= kAngleUnits;
    if (level.seg_fields && std::fabs(gap) > kAngleUnits && !own_direction) {
      v.faults.add(kSegAngle, [&] {
        return validate_fmt("seg %zu: angle 0x%04X turns %.1f units from linedef %zu side %d", i, s.angle, gap, l,
                            side);
      });
    }
    if (level.seg_fields && std::fabs(offset_gap(s.offset, t1)) > tolerance + 1.0) {
      v.faults.add(kSegOffset, [&] {
        return validate_fmt("seg %zu: offset %d, starts %.1f units along linedef %zu side %d", i, s.offset, t1, l,
                            side);
      });
    }
    pieces.push_back(Piece{t1, t2, i});
  }
  if (lx == 0 && ly == 0) return;
  // Pieces that start together go shortest first: a piece of zero length
  // (three cuts rounded onto one point) lies at the start of the next one.
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& p, const Piece& q) { return p.t1 < q.t1 || (p.t1 == q.t1 && p.t2 < q.t2); });
  double covered = 0;
  for (const Piece& p : pieces) {
    if (p.t2 < p.t1) {
      v.faults.add(kTiling, [&] {
        return validate_fmt("linedef %zu side %d: seg %zu runs backwards (%.1f to %.1f)", l, side, p.seg, p.t1, p.t2);
      });
    } else if (p.t1 > covered + tolerance) {
      v.faults.add(kTiling, [&] {
        return validate_fmt("linedef %zu side %d: gap from %.1f to %.1f before seg %zu", l, side, covered, p.t1, p.seg);
      });
    } else if (p.t1 < covered - tolerance) {
      v.faults.add(kTiling, [&] {
        return validate_fmt("linedef %zu side %d: seg %zu overlaps from %.1f to %.1f", l, side, p.seg, p.t1, covered);
      });
    }
    covered = std::max(covered, p.t2);
  }
  if (std::fabs(covered - length) > tolerance) {
    v.faults.add(kTiling, [&] {
      return validate_fmt("linedef %zu side %d: segs end at %.1f of %.1f", l, side, covered, length);
    });
  }
}

// True when p is one of the two ends of the seg's linedef: a vertex of the
// map rather than one a split made.
bool map_vertex(const ValidateLevel& v, const CheckSeg& s, GeoPoint p) {
  const CheckLine& l = v.level.linedefs[static_cast<size_t>(s.linedef)];
  const GeoPoint a = v.point(l.v1);
  const GeoPoint b = v.point(l.v2);
  return (p.x == a.x && p.y == a.y) || (p.x == b.x && p.y == b.y);
}

// True when vertex `vertex`, at its exact place (extended nodes hold split
// vertices in 16.16), lies less than a unit on the wrong side of the line
// through `origin` along (dx, dy); `side` is the subtree it lies below.
bool exactly_within_a_unit(const ValidateLevel& v, int32_t vertex, GeoPoint origin, int64_t dx, int64_t dy, int side) {
  const std::vector<int32_t>& exact = v.level.exact_vertices;
  const size_t i = static_cast<size_t>(vertex);
  if (2 * i + 1 >= exact.size()) return false;
  const __int128 px = exact[2 * i] - origin.x * 65536;
  const __int128 py = exact[2 * i + 1] - origin.y * 65536;
  const __int128 d = dx * py - dy * px;  // in 1/65536 units times the line's length
  const __int128 wrong = side == 0 ? d : -d;
  if (wrong <= 0) return true;
  return wrong * wrong < static_cast<__int128>(65536) * 65536 * (dx * dx + dy * dy);
}

// The segs below one node against its written line.
void check_node_sides(ValidateLevel& v, size_t n) {
  const LevelLumps& level = v.level;
  const ValidateTree& t = v.tree;
  const CheckNode& node = level.nodes[n];
  const GeoPoint origin = validate_line_start(node);
  const int64_t dx = node.dx;
  const int64_t dy = node.dy;
  for (int32_t place = t.left_begin[n]; place < t.end[n]; ++place) {
    const size_t k = static_cast<size_t>(t.at_place[static_cast<size_t>(place)]);
    const int side = place < t.right_begin[n] ? 1 : 0;
    int64_t first = 0;
    int64_t count = 0;
    if (!v.subsector_segs(k, &first, &count)) continue;
    for (int64_t i = first; i < first + count; ++i) {
      const CheckSeg& s = level.segs[static_cast<size_t>(i)];
      // The endpoint farthest on the wrong side, if any.
      int64_t worst = 0;
      int32_t worst_vertex = -1;
      for (const int32_t vertex : {s.v1, s.v2}) {
        const int64_t d = geo_side_dir(origin, dx, dy, v.point(vertex));
        const int64_t wrong = side == 0 ? d : -d;  // > 0: on the other side
        if (wrong > worst) {
          worst = wrong;
          worst_vertex = vertex;
        }
      }
      if (worst_vertex < 0) continue;
      const GeoPoint p = v.point(worst_vertex);
      const auto example = [&] {
        return validate_fmt(
            "node %zu: seg %lld (subsector %zu) vertex %d (%lld, %lld) lies %.2f units on the %s of (%d, %d) -> "
            "(%lld, %lld), in its %s subtree",
            n, static_cast<long long>(i), k, worst_vertex, static_cast<long long>(p.x), static_cast<long long>(p.y),
            geo_distance(worst, dx, dy), side_name(1 - side), node.x, node.y, static_cast<long long>(node.x + dx),
            static_cast<long long>(node.y + dy), side_name(side));
      };
      const bool is_map = map_vertex(v, s, p);
      // Extended nodes hold a split vertex exactly: the checker's rounding
      // of it is no fault of the file.
      const bool exact_inside = !is_map && exactly_within_a_unit(v, worst_vertex, origin, dx, dy, side);
      if (geo_unit_or_more(worst, dx, dy) && !exact_inside) {
        // A split vertex is cut from a piece whose ends lie within the
        // tolerance, so the exact cut does too; rounding then moves it by
        // at most half a unit in x and in y.
        const bool rounded = !is_map && geo_distance(worst, dx, dy) < kRoundedAcross;
        v.faults.add(rounded ? kBeyondByRounding : kBeyondWrittenLine, example);
      } else {
        v.faults.note(is_map ? kNoteMapVertex : kNoteSplitVertex, example);
        v.band_ends[n].push_back(ValidateBandEnd{static_cast<int32_t>(i), worst_vertex, side, is_map});
      }
    }
  }
}

}  // namespace

void validate_seg_placement(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  const size_t lines = level.linedefs.size();
  std::vector<std::vector<size_t>> by_side(2 * lines);
  for (size_t i = 0; i < level.segs.size(); ++i) {
    if (!v.seg_ok[i]) continue;
    const CheckSeg& s = level.segs[i];
    by_side[2 * static_cast<size_t>(s.linedef) + static_cast<size_t>(s.side)].push_back(i);
  }
  for (size_t l = 0; l < lines; ++l) {
    if (!v.linedef_ok[l]) continue;
    for (int side = 0; side < 2; ++side) {
      if (side == 1 && level.linedefs[l].left_side == -1) continue;
      const std::vector<size_t>& segs = by_side[2 * l + static_cast<size_t>(side)];
      if (segs.empty()) {
        v.faults.add(kTiling, [&] { return validate_fmt("linedef %zu side %d: no segs", l, side); });
        continue;
      }
      check_side(v, l, side, segs);
    }
  }
}

// The engine decides which child a point belongs to by the line a node
// record holds, so every seg below a node must lie on its side of that
// line. An endpoint less than one unit beyond it is tolerated: a vertex of
// the map that close counts as on the line, and a split vertex rounds by
// less than that. A line without direction sends every point to the right.
void validate_sides(ValidateLevel& v) {
  if (!v.tree.walkable) return;
  const ValidateTree& t = v.tree;
  v.band_ends.assign(v.level.nodes.size(), {});
  // The work: every seg below each node, against its line.
  // segs_before[p]: the sound segs of the subsectors at places before p;
  // holding_before[p]: the subsectors there that claim any seg.
  std::vector<int64_t> segs_before(t.at_place.size() + 1, 0);
  std::vector<int64_t> holding_before(t.at_place.size() + 1, 0);
  for (size_t place = 0; place < t.at_place.size(); ++place) {
    const size_t k = static_cast<size_t>(t.at_place[place]);
    int64_t first = 0;
    int64_t count = 0;
    const bool sound = v.subsector_segs(k, &first, &count);
    segs_before[place + 1] = segs_before[place] + (sound ? count : 0);
    holding_before[place + 1] = holding_before[place] + (v.level.ssectors[k].seg_count > 0 ? 1 : 0);
  }
  int64_t work = 0;
  for (const int32_t i : t.post_order) {
    const size_t n = static_cast<size_t>(i);
    work += segs_before[static_cast<size_t>(t.end[n])] - segs_before[static_cast<size_t>(t.left_begin[n])] +
            (t.end[n] - t.left_begin[n]);
  }
  if (work > kValidateMostWork) {
    v.not_judged(
        validate_fmt("the segs' sides of the partition lines above them (%lld tests, more than the %lld a "
                     "level is given)",
                     static_cast<long long>(work), static_cast<long long>(kValidateMostWork)));
    return;
  }
  for (const int32_t i : t.post_order) {
    const size_t n = static_cast<size_t>(i);
    if (t.twin[n]) continue;  // both children one leaf: any point goes there
    const CheckNode& node = v.level.nodes[n];
    if (node.dx == 0 && node.dy == 0) {
      if (holding_before[static_cast<size_t>(t.right_begin[n])] >
          holding_before[static_cast<size_t>(t.left_begin[n])]) {
        v.faults.add(kZeroLine, [&] {
          return validate_fmt("node %zu: at (%d, %d), which sends every point right", n, node.x, node.y);
        });
      }
      continue;
    }
    check_node_sides(v, n);
  }
}

// Every seg of a subsector lies on the right of, or on, the line of every
// other, within the same tolerance of one unit.
void validate_convexity(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  int64_t work = 0;
  size_t left_out = 0;
  for (size_t k = 0; k < level.ssectors.size(); ++k) {
    int64_t first = 0;
    int64_t count = 0;
    if (!v.subsector_segs(k, &first, &count)) continue;
    if (work + count * count > kValidateMostWork) {
      ++left_out;
      continue;
    }
    work += count * count;
    bool convex = true;
    for (int64_t a = first; a < first + count && convex; ++a) {
      const CheckSeg& sa = level.segs[static_cast<size_t>(a)];
      const GeoPoint a1 = v.point(sa.v1);
      const GeoPoint a2 = v.point(sa.v2);
      const int64_t dx = a2.x - a1.x;
      const int64_t dy = a2.y - a1.y;
      if (dx == 0 && dy == 0) continue;
      for (int64_t b = first; b < first + count && convex; ++b) {
        if (a == b) continue;
        const CheckSeg& sb = level.segs[static_cast<size_t>(b)];
        const int64_t d = std::max(geo_side(a1, a2, v.point(sb.v1)), geo_side(a1, a2, v.point(sb.v2)));
        if (d <= 0) continue;
        const auto example = [&] {
          return validate_fmt("subsector %zu: seg %lld reaches %.2f units onto the left of seg %lld", k,
                              static_cast<long long>(b), geo_distance(d, dx, dy), static_cast<long long>(a));
        };
        if (geo_unit_or_more(d, dx, dy)) {
          v.faults.add(kNotConvex, example);
          convex = false;
        } else {
          v.faults.note(kNoteLeaf, example);
        }
      }
    }
  }
  if (left_out > 0) {
    v.not_judged(validate_fmt("the convexity of %zu subsectors, whose seg pairs pass the %lld tests a level is given",
                              left_out, static_cast<long long>(kValidateMostWork)));
  }
}
