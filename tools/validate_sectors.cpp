// Points in their sectors: points laid over the level are located the way
// the engine locates the player and every thing (its fixed-point walk of
// the written NODES down to a subsector, whose sector is that of its first
// seg), and each must land in the sector that the linedefs enclose it in.
//
// Three sets of points are walked: a grid offset by half a unit (x = 8k +
// 0.5, y = 8j + 0.5), which meets no vertex and no axis-aligned line; a
// grid of integer points (x = 8k, y = 8j), where things and player starts
// stand, which lies on many lines and partitions; and the level's own
// things. A point less than one unit from a linedef is ambiguous by
// nature and is not counted; among those, a point that lies between a
// linedef and the rounded seg pieces of its side, and that the walk puts in
// another sector than its side of the linedef, is counted as a note of its
// own. A grid holds at most kMostPoints points, and its walk at most
// kValidateMostWork steps: a huge map, or a deep tree, gets a wider
// spacing, and the report gives the spacing used.
//
// The enclosing sector is found by casting rays from the point along +x
// and -x: the nearest line each ray meets, and the side of it that faces
// the point, name a sector. When the two rays disagree (a sector left open,
// or lines that overlap), the linedefs do not settle the point and it is
// not judged. A ray along a row of integer points can pass through
// vertices: it is taken as passing an infinitesimal step above the row, so
// that a line meets it when its lower end lies on or below the row and its
// upper end above it (a half-open rule), and lines that meet at one point
// of the row are ordered by where they run just above it. A point that is
// a unit or more from every line has the same sector there.
//
// Coordinates are kept doubled (2x), so that every point is an integer,
// every crossing of a row an exact rational and every comparison exact.
#include <algorithm>
#include <cmath>

#include "validate_check.h"

namespace {

using validate_kind::PointKinds;

using Wide = __int128;

constexpr int64_t kStep = 8;                // grid spacing of a level of ordinary size
constexpr int64_t kMostPoints = 4'000'000;  // points of one grid
constexpr int64_t kClearance2 = 2;          // one unit, doubled: points nearer a line are not counted
constexpr int32_t kVoid = -1;               // no sector: outside the level, or the back of a one-sided line
constexpr int32_t kNoSector = -2;           // the subsector's first seg names none; or the rays disagree
constexpr int32_t kClear = -1;              // a point no line comes within a unit of
constexpr int32_t kSeveral = -2;            // a point more than one line comes within a unit of
constexpr int64_t kRowLineWork = 16;        // steps for a line on a row of the grid, in node steps
constexpr int64_t kThingLineWork = 4;       // and on a row of things
constexpr size_t kSparse = 8;               // rows of this few points are judged without sorting their crossings

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// Where a line meets a row, 2x = num / den with den > 0, how it runs just
// above the row (2x grows by slope / den per doubled unit up), and the
// sectors it shows a ray coming from lower x (`from_left`) and from higher x.
struct Crossing {
  int64_t num;
  int64_t den;
  int64_t slope;
  int32_t from_left;
  int32_t from_right;
};

// The order along the row just above it.
bool before(const Crossing& a, const Crossing& b) {
  const Wide at_a = Wide{a.num} * b.den;
  const Wide at_b = Wide{b.num} * a.den;
  if (at_a != at_b) return at_a < at_b;
  return Wide{a.slope} * b.den < Wide{b.slope} * a.den;
}
bool same_place(const Crossing& a, const Crossing& b) { return !before(a, b) && !before(b, a); }
// Compares a crossing with the doubled x of a point on the row: < 0, 0 or > 0.
int compare(const Crossing& c, int64_t x2) {
  const Wide lhs = c.num;
  const Wide rhs = Wide{x2} * c.den;
  return (lhs > rhs) - (lhs < rhs);
}

// A linedef, doubled.
struct Line {
  GeoPoint a, b;      // its ends, doubled
  int64_t lo, hi;     // the least and the greatest doubled y of its ends
  size_t index;       // in LINEDEFS
  int32_t sector[2];  // on its right and its left side, kVoid for none
  double length;      // doubled
};

// True when the doubled point p lies less than one unit from the line.
bool within_a_unit(const Line& line, GeoPoint p) {
  const Wide dx = line.b.x - line.a.x;
  const Wide dy = line.b.y - line.a.y;
  const Wide wx = p.x - line.a.x;
  const Wide wy = p.y - line.a.y;
  const Wide r2 = Wide{kClearance2} * kClearance2;
  const Wide length2 = dx * dx + dy * dy;
  const Wide t = wx * dx + wy * dy;
  if (length2 == 0 || t <= 0) return wx * wx + wy * wy < r2;
  if (t >= length2) {
    const Wide ex = p.x - line.b.x;
    const Wide ey = p.y - line.b.y;
    return ex * ex + ey * ey < r2;
  }
  const Wide cross = dx * wy - dy * wx;
  return cross * cross < r2 * length2;
}

// The doubled x extent of the points of row y2 within a unit of the line
// (the row's cut through its rounded outline), widened a little so that
// the exact test decides every point near its edge; false when the row
// passes farther from it.
bool near_extent(const Line& line, int64_t y2, double* lo, double* hi) {
  const double r = static_cast<double>(kClearance2) + 0.5;
  const double y = static_cast<double>(y2);
  const double ax = static_cast<double>(line.a.x), ay = static_cast<double>(line.a.y);
  const double dx = static_cast<double>(line.b.x - line.a.x), dy = static_cast<double>(line.b.y - line.a.y);
  *lo = 1e18;
  *hi = -1e18;
  auto disc = [&](double cx, double cy) {
    const double h = r * r - (y - cy) * (y - cy);
    if (h < 0) return;
    *lo = std::min(*lo, cx - std::sqrt(h));
    *hi = std::max(*hi, cx + std::sqrt(h));
  };
  disc(ax, ay);
  disc(ax + dx, ay + dy);
  const double length = line.length;
  if (length > 0) {
    // The band of points whose foot lies on the segment, as two pairs of
    // linear bounds on x: 0 <= (p - a).d <= |d|^2 and |(p - a) x d| <= r |d|.
    double t0 = -1e18, t1 = 1e18;
    auto bound = [&](double coef, double constant, double lo_v, double hi_v) {
      if (coef == 0) {
        if (constant < lo_v || constant > hi_v) t0 = 1e18;
        return;
      }
      double p = (lo_v - constant) / coef;
      double q = (hi_v - constant) / coef;
      if (p > q) std::swap(p, q);
      t0 = std::max(t0, p);
      t1 = std::min(t1, q);
    };
    bound(dx, -ax * dx + (y - ay) * dy, 0, length * length);
    bound(-dy, ax * dy + (y - ay) * dx, -r * length, r * length);
    if (t0 <= t1) {
      *lo = std::min(*lo, t0);
      *hi = std::max(*hi, t1);
    }
  }
  return *lo <= *hi;
}

// One point to judge on a row: its doubled x, and the thing it is (-1 for
// a grid point).
struct RowPoint {
  int64_t x2;
  int64_t thing;
};

class PointJudge {
 public:
  explicit PointJudge(ValidateLevel& v) : v_(v), level_(v.level) {}

  // False when the level has no line to lay points over.
  bool prepare() {
    for (size_t l = 0; l < level_.linedefs.size(); ++l) {
      if (!v_.linedef_ok[l]) continue;
      const GeoPoint a = v_.point(level_.linedefs[l].v1);
      const GeoPoint b = v_.point(level_.linedefs[l].v2);
      xmin_ = std::min({xmin_, a.x, b.x});
      xmax_ = std::max({xmax_, a.x, b.x});
      ymin_ = std::min({ymin_, a.y, b.y});
      ymax_ = std::max({ymax_, a.y, b.y});
      Line line{GeoPoint{2 * a.x, 2 * a.y},
                GeoPoint{2 * b.x, 2 * b.y},
                2 * std::min(a.y, b.y),
                2 * std::max(a.y, b.y),
                l,
                {v_.sector_of(l, 0), v_.sector_of(l, 1)},
                2 * std::hypot(static_cast<double>(b.x - a.x), static_cast<double>(b.y - a.y))};
      y_span_ += (line.hi - line.lo) / 2;
      lines_.push_back(line);
    }
    if (lines_.empty()) return false;
    // By the first row a line can be of concern to.
    std::sort(lines_.begin(), lines_.end(), [](const Line& p, const Line& q) { return p.lo < q.lo; });
    leaf_sectors();
    pieces_of_side_.assign(2 * level_.linedefs.size(), {});
    for (size_t k = 0; k < level_.ssectors.size(); ++k) {
      int64_t first = 0;
      int64_t count = 0;
      if (!v_.subsector_segs(k, &first, &count)) continue;
      for (int64_t i = first; i < first + count; ++i) {
        const CheckSeg& s = level_.segs[static_cast<size_t>(i)];
        pieces_of_side_[2 * static_cast<size_t>(s.linedef) + static_cast<size_t>(s.side)].push_back(
            static_cast<size_t>(i));
      }
    }
    return true;
  }

  // Walks the grid of points at x = step k + offset, y = step j + offset
  // (offset2 is the offset doubled: 0 or 1), at the narrowest step of 8
  // units times a power of two that keeps its points and work in bounds.
  void grid(int64_t offset2, const PointKinds& kinds, GridReport* report) {
    int64_t step = kStep;
    int64_t k_lo = 0, k_hi = -1, j_lo = 0, j_hi = -1;
    for (;; step *= 2) {
      const int64_t pitch = 2 * step;  // doubled
      k_lo = ceil_div(2 * xmin_ - offset2, pitch);
      k_hi = floor_div(2 * xmax_ - offset2, pitch);
      j_lo = ceil_div(2 * ymin_ - offset2, pitch);
      j_hi = floor_div(2 * ymax_ - offset2, pitch);
      const int64_t points = std::max<int64_t>(0, k_hi - k_lo + 1) * std::max<int64_t>(0, j_hi - j_lo + 1);
      const int64_t rows = std::max<int64_t>(0, j_hi - j_lo + 1);
      // A point costs its walk down the tree; a row costs every line it
      // passes near, many steps over (its clearance, its crossing, the sort).
      const int64_t work = points * (v_.tree.depth + 2) +
                           kRowLineWork * (y_span_ / step + 2 * static_cast<int64_t>(lines_.size())) + rows;
      if ((points <= kMostPoints && work <= kValidateMostWork) || step > 65536) break;
    }
    report->step = step;
    if (k_hi < k_lo || j_hi < j_lo) return;
    std::vector<RowPoint> row;
    for (int64_t k = k_lo; k <= k_hi; ++k) row.push_back(RowPoint{2 * step * k + offset2, -1});
    begin_sweep();
    for (int64_t j = j_lo; j <= j_hi; ++j) walk_row(2 * step * j + offset2, row, kinds, &report->points);
    leaks_left_out(kinds);
  }

  // Locates each thing, row by row, while the work stays in bounds.
  void things() {
    v_.report->things = static_cast<int64_t>(level_.things.size());
    std::vector<std::pair<int64_t, RowPoint>> spots;  // (doubled y, point)
    for (size_t i = 0; i < level_.things.size(); ++i) {
      const Vertex& t = level_.things[i];
      spots.push_back({2 * int64_t{t.y}, RowPoint{2 * int64_t{t.x}, static_cast<int64_t>(i)}});
    }
    std::sort(spots.begin(), spots.end(), [](const auto& p, const auto& q) {
      return p.first < q.first || (p.first == q.first && p.second.x2 < q.second.x2);
    });
    begin_sweep();
    int64_t work = 0;
    std::vector<RowPoint> row;
    for (size_t i = 0; i < spots.size();) {
      size_t end = i;
      row.clear();
      while (end < spots.size() && spots[end].first == spots[i].first) row.push_back(spots[end++].second);
      work += kThingLineWork * static_cast<int64_t>(active_.size()) +
              static_cast<int64_t>(row.size()) * (v_.tree.depth + 2);
      if (work > kValidateMostWork) {
        v_.not_judged(validate_fmt("%zu things, beyond the %lld steps a level is given", spots.size() - i,
                                   static_cast<long long>(kValidateMostWork)));
        break;
      }
      walk_row(spots[i].first, row, validate_kind::kThings, &v_.report->things_judged);
      i = end;
    }
    leaks_left_out(validate_kind::kThings);
  }

 private:
  // The sector the engine gives each subsector: that of its first seg,
  // which it takes even from a subsector without segs.
  void leaf_sectors() {
    const size_t ss = level_.ssectors.size();
    leaf_sector_.assign(ss, kNoSector);
    for (size_t k = 0; k < ss; ++k) {
      if (!v_.ssector_ok[k]) continue;
      const size_t first = level_.ssectors[k].first_seg;
      if (!v_.seg_ok[first]) continue;
      const CheckSeg& s = level_.segs[first];
      const int32_t sector = v_.sector_of(static_cast<size_t>(s.linedef), s.side);
      if (sector >= 0) leaf_sector_[k] = sector;
    }
    // The places of each sector's subsectors in the tree walk, ascending
    // (a sidedef names at most 65,536 sectors).
    places_of_sector_.assign(std::min<size_t>(level_.sector_count, 65536), {});
    for (size_t place = 0; place < v_.tree.at_place.size(); ++place) {
      const int32_t sector = leaf_sector_[static_cast<size_t>(v_.tree.at_place[place])];
      if (sector >= 0) places_of_sector_[static_cast<size_t>(sector)].push_back(static_cast<int32_t>(place));
    }
  }

  void begin_sweep() {
    next_line_ = 0;
    active_.clear();
  }

  // Judges the points of one row (ascending x), rows coming in ascending
  // order: the lines within a unit of the row join the sweep as it
  // reaches them and leave it behind them.
  void walk_row(int64_t y2, const std::vector<RowPoint>& points, const PointKinds& kinds, int64_t* judged) {
    while (next_line_ < lines_.size() && lines_[next_line_].lo - kClearance2 <= y2) active_.push_back(next_line_++);
    std::erase_if(active_, [&](size_t i) { return lines_[i].hi + kClearance2 < y2; });
    if (points.empty()) return;
    crossings_.clear();
    near_.assign(points.size(), kClear);
    // A row of a few things is judged line by line; a row of the grid
    // through its crossings in order.
    const bool sparse = points.size() <= kSparse;
    const int64_t x_first = points.front().x2 - 2 * kClearance2;
    const int64_t x_last = points.back().x2 + 2 * kClearance2;
    for (const size_t i : active_) {
      const Line& line = lines_[i];
      if (std::max(line.a.x, line.b.x) < x_first || std::min(line.a.x, line.b.x) > x_last) {
        // Too far from every point to matter but as a crossing.
      } else if (double lo = 0, hi = 0; near_extent(line, y2, &lo, &hi)) {
        auto from = std::lower_bound(points.begin(), points.end(), lo,
                                     [](const RowPoint& p, double x) { return static_cast<double>(p.x2) < x; });
        for (auto it = from; it != points.end() && static_cast<double>(it->x2) <= hi; ++it) {
          if (!within_a_unit(line, GeoPoint{it->x2, y2})) continue;
          int32_t& near = near_[static_cast<size_t>(it - points.begin())];
          near = near == kClear ? static_cast<int32_t>(i) : kSeveral;
        }
      }
      // The half-open rule: the lower end on or below the row, the upper
      // end above it.
      if (!(line.lo <= y2 && y2 < line.hi)) continue;
      const int64_t dx = line.b.x - line.a.x;
      const int64_t dy = line.b.y - line.a.y;  // never 0: the ends lie on both sides of the row
      // 2x = a.x + (y2 - a.y) dx / dy
      int64_t num = line.a.x * dy + (y2 - line.a.y) * dx;
      int64_t den = dy;
      int64_t slope = dx;
      if (den < 0) {
        num = -num;
        den = -den;
        slope = -slope;
      }
      // Seen from lower x, a line going up shows its left side.
      const int facing = dy > 0 ? 1 : 0;
      crossings_.push_back(Crossing{num, den, slope, line.sector[facing], line.sector[1 - facing]});
    }
    if (sparse) {
      for (size_t p = 0; p < points.size(); ++p) {
        judge(points[p], y2, near_[p], nearest(points[p].x2, 1), nearest(points[p].x2, -1), kinds, judged);
      }
      return;
    }
    std::sort(crossings_.begin(), crossings_.end(), before);
    size_t next = 0;  // the first crossing beyond the point
    for (size_t p = 0; p < points.size(); ++p) {
      const int64_t x2 = points[p].x2;
      while (next < crossings_.size() && compare(crossings_[next], x2) <= 0) ++next;
      if (near_[p] != kClear) {
        judge(points[p], y2, near_[p], kVoid, kVoid, kinds, judged);
        continue;
      }
      const int32_t toward_plus = next < crossings_.size() ? ray_sector(next, 1) : kVoid;
      // size_t wraps for step -1: the loop in ray_sector ends at the front.
      const int32_t toward_minus = next > 0 ? ray_sector(next - 1, -1) : kVoid;
      judge(points[p], y2, near_[p], toward_plus, toward_minus, kinds, judged);
    }
  }

  void judge(const RowPoint& point, int64_t y2, int32_t near, int32_t toward_plus, int32_t toward_minus,
             const PointKinds& kinds, int64_t* judged) {
    if (near == kClear) {
      if (judge_clear(point.x2, y2, toward_plus, toward_minus, point.thing, kinds)) ++*judged;
    } else if (near >= 0) {
      judge_near(point.x2, y2, lines_[static_cast<size_t>(near)], point.thing, kinds);
    }
  }

  // The sector the ray from x2 along +x (step 1) or -x (step -1) meets, from
  // the crossings as they were found: kVoid when it meets none, kNoSector
  // when lines that cross at its first place show different sectors.
  int32_t nearest(int64_t x2, int step) const {
    const Crossing* first = nullptr;
    for (const Crossing& c : crossings_) {
      const int at = compare(c, x2);
      if (step > 0 ? at <= 0 : at >= 0) continue;
      if (!first || (step > 0 ? before(c, *first) : before(*first, c))) first = &c;
    }
    if (!first) return kVoid;
    const int32_t sector = step > 0 ? first->from_left : first->from_right;
    for (const Crossing& c : crossings_) {
      if (same_place(c, *first) && (step > 0 ? c.from_left : c.from_right) != sector) return kNoSector;
    }
    return sector;
  }

  // The sector a ray meets: from the crossing at `at` (the ray's first),
  // unsettled (kNoSector) when another line crosses at the same place and
  // shows another sector.
  int32_t ray_sector(size_t at, int step) const {
    const Crossing& c = crossings_[at];
    const int32_t sector = step > 0 ? c.from_left : c.from_right;
    for (size_t i = at + static_cast<size_t>(step); i < crossings_.size() && same_place(crossings_[i], c);
         i += static_cast<size_t>(step)) {
      if ((step > 0 ? crossings_[i].from_left : crossings_[i].from_right) != sector) return kNoSector;
    }
    return sector;
  }

  std::string where(int64_t x2, int64_t y2, int64_t thing) const {
    const std::string at = validate_fmt(x2 % 2 ? "(%.1f, %.1f)" : "(%.0f, %.0f)", static_cast<double>(x2) / 2,
                                        static_cast<double>(y2) / 2);
    return thing < 0 ? at : validate_fmt("thing %lld at %s", static_cast<long long>(thing), at.c_str());
  }

  // A point no line comes within a unit of, and the sectors its rays
  // meet. True when it was judged: it lies inside the level and the
  // linedefs settle its sector.
  bool judge_clear(int64_t x2, int64_t y2, int32_t toward_plus, int32_t toward_minus, int64_t thing,
                   const PointKinds& kinds) {
    if (toward_plus != toward_minus || toward_plus == kNoSector) {
      if (toward_plus != kVoid || toward_minus != kVoid) {
        std::string example;
        if (v_.faults.wants_note_example(kinds.unsettled)) {
          example = validate_fmt("%s: sector %d along +x, %d along -x", where(x2, y2, thing).c_str(), toward_plus,
                                 toward_minus);
        }
        v_.faults.note(kinds.unsettled, example);
      }
      return false;
    }
    if (toward_plus == kVoid) return false;  // outside the level
    const int32_t fx = static_cast<int32_t>(x2 * 32768);
    const int32_t fy = static_cast<int32_t>(y2 * 32768);
    const int32_t k = locate(fx, fy);
    const int32_t found = k >= 0 ? leaf_sector_[static_cast<size_t>(k)] : kNoSector;
    if (found == toward_plus) {
      if (thing < 0 && !v_.gl_leaf_ok.empty()) validate_gl_point(v_, fx, fy, k);
      return true;
    }
    const ValidateBandEnd* leak = leak_past(x2, y2, fx, fy, toward_plus, found);
    const char* cause = leak ? (leak->map_vertex ? kinds.leak_map : kinds.leak_split) : nullptr;
    std::string example;
    if (v_.faults.wants_example(kinds.wrong) || (cause && v_.faults.wants_note_example(cause))) {
      example = describe(where(x2, y2, thing), fx, fy, toward_plus, found, k);
    }
    v_.faults.add(kinds.wrong, example);
    if (cause) v_.faults.note(cause, [&] { return example + leak_text(*leak); });
    return true;
  }

  // A point within a unit of one linedef only, off its line and beside it
  // (not beyond an end): when it lies beyond the seg pieces of the side
  // that faces it (their ends rounded off the line) and the walk puts it
  // in another sector than the one that side faces, it is noted.
  void judge_near(int64_t x2, int64_t y2, const Line& line, int64_t thing, const PointKinds& kinds) {
    const GeoPoint p{x2, y2};
    const int64_t dx = line.b.x - line.a.x;
    const int64_t dy = line.b.y - line.a.y;
    const Wide cross = Wide{dx} * (p.y - line.a.y) - Wide{dy} * (p.x - line.a.x);
    const Wide along = Wide{dx} * (p.x - line.a.x) + Wide{dy} * (p.y - line.a.y);
    if (cross == 0 || along <= 0 || along >= Wide{dx} * dx + Wide{dy} * dy) return;
    const int side = cross < 0 ? 0 : 1;  // on the right of the linedef: its front side faces the point
    const int32_t expected = line.sector[side];
    if (expected < 0) return;
    const CheckSeg* beyond = nullptr;
    for (const size_t i : pieces_of_side_[2 * line.index + static_cast<size_t>(side)]) {
      const CheckSeg& s = level_.segs[i];
      const GeoPoint a = v_.point(s.v1);
      const GeoPoint b = v_.point(s.v2);
      const GeoPoint a2{2 * a.x, 2 * a.y};
      const GeoPoint b2{2 * b.x, 2 * b.y};
      const Wide ta = Wide{dx} * (a2.x - line.a.x) + Wide{dy} * (a2.y - line.a.y);
      const Wide tb = Wide{dx} * (b2.x - line.a.x) + Wide{dy} * (b2.y - line.a.y);
      if (along < std::min(ta, tb) || along > std::max(ta, tb)) continue;
      if (geo_side(a2, b2, p) > 0) {
        beyond = &s;
        break;
      }
    }
    if (!beyond) return;
    const int32_t fx = static_cast<int32_t>(x2 * 32768);
    const int32_t fy = static_cast<int32_t>(y2 * 32768);
    const int32_t k = locate(fx, fy);
    const int32_t found = k >= 0 ? leaf_sector_[static_cast<size_t>(k)] : kNoSector;
    if (found == expected) return;
    std::string example;
    if (v_.faults.wants_note_example(kinds.rounded)) {
      const Vertex& a = level_.vertices[static_cast<size_t>(beyond->v1)];
      const Vertex& b = level_.vertices[static_cast<size_t>(beyond->v2)];
      example = validate_fmt(
          "%s: %.2f units on the %s of linedef %zu (sector %d), beyond its seg %ld from (%d, %d) "
          "to (%d, %d); located in subsector %d of sector %d",
          where(x2, y2, thing).c_str(), geo_distance(static_cast<int64_t>(cross), dx, dy) / 2, side ? "left" : "right",
          line.index, expected, static_cast<long>(beyond - level_.segs.data()), a.x, a.y, b.x, b.y, k, found);
    }
    v_.faults.note(kinds.rounded, example);
  }

  // A seg end that the tolerance let lie on the point's side of a node on
  // its way, while the seg went to the other side. When that seg is a wall
  // between the point's sector and the sector it was located in, and the
  // point lies on its sector's side of the wall's line, the leaf beyond
  // reaches over the wall in a thin wedge that opens from that end.
  const ValidateBandEnd* leak_past(int64_t x2, int64_t y2, int32_t fx, int32_t fy, int32_t sector, int32_t found) {
    if (v_.band_ends.empty() || level_.nodes.empty()) return nullptr;
    if (leak_work_ > kValidateMostWork) {
      ++leaks_left_out_;
      return nullptr;
    }
    size_t n = level_.nodes.size() - 1;
    for (;;) {
      const CheckNode& node = level_.nodes[n];
      const int side = validate_point_on_side(fx, fy, node);
      leak_work_ += 1 + static_cast<int64_t>(v_.band_ends[n].size());
      for (const ValidateBandEnd& end : v_.band_ends[n]) {
        if (end.subtree == side) continue;
        const CheckSeg& s = level_.segs[static_cast<size_t>(end.seg)];
        const size_t l = static_cast<size_t>(s.linedef);
        const int32_t right = v_.sector_of(l, s.side);  // the sector the seg faces
        const int32_t left = v_.sector_of(l, 1 - s.side);
        if (!((right == sector && left == found) || (left == sector && right == found))) continue;
        const GeoPoint a = v_.point(s.v1);
        const GeoPoint b = v_.point(s.v2);
        const int64_t d = geo_side(GeoPoint{2 * a.x, 2 * a.y}, GeoPoint{2 * b.x, 2 * b.y}, GeoPoint{x2, y2});
        if (right == sector ? d < 0 : d > 0) {
          leak_node_ = n;
          return &end;
        }
      }
      const uint32_t child = side ? node.left_child : node.right_child;
      if (child & kCheckLeaf) return nullptr;
      n = child;
    }
  }

  void leaks_left_out(const PointKinds& kinds) {
    if (leaks_left_out_ == 0) return;
    v_.not_judged(
        validate_fmt("the cause of %lld points or things in the wrong sector (%s), beyond the %lld steps "
                     "a level is given",
                     static_cast<long long>(leaks_left_out_), kinds.wrong, static_cast<long long>(kValidateMostWork)));
    leaks_left_out_ = 0;
  }

  std::string leak_text(const ValidateBandEnd& end) const {
    const CheckSeg& s = level_.segs[static_cast<size_t>(end.seg)];
    const Vertex& p = level_.vertices[static_cast<size_t>(end.vertex)];
    return validate_fmt("; past vertex %d (%d, %d) of seg %d (linedef %d) at node %zu", end.vertex, p.x, p.y, end.seg,
                        s.linedef, leak_node_);
  }

  // The subsector the engine's walk reaches.
  int32_t locate(int32_t fx, int32_t fy) const {
    if (level_.nodes.empty()) return 0;
    size_t n = level_.nodes.size() - 1;
    for (;;) {
      const CheckNode& node = level_.nodes[n];
      const uint32_t child = validate_point_on_side(fx, fy, node) ? node.left_child : node.right_child;
      if (child & kCheckLeaf) return static_cast<int32_t>(child & ~kCheckLeaf);
      n = child;
    }
  }

  // The point, the sectors, and the first node at which the walk took a
  // child below which no subsector of the expected sector lies.
  std::string describe(const std::string& point, int32_t fx, int32_t fy, int32_t expected, int32_t found,
                       int32_t k) const {
    std::string wrong_way = "none found";
    if (!level_.nodes.empty()) {
      const std::vector<int32_t>& places = places_of_sector_[static_cast<size_t>(expected)];
      auto holds = [&](int32_t lo, int32_t hi) {
        const auto it = std::lower_bound(places.begin(), places.end(), lo);
        return it != places.end() && *it < hi;
      };
      size_t n = level_.nodes.size() - 1;
      for (;;) {
        const CheckNode& node = level_.nodes[n];
        const int side = validate_point_on_side(fx, fy, node);
        const ValidateTree& t = v_.tree;
        const bool taken =
            t.twin[n] || (side ? holds(t.left_begin[n], t.right_begin[n]) : holds(t.right_begin[n], t.end[n]));
        if (!taken) {
          wrong_way = validate_fmt("node %zu, (%d, %d) -> (%d, %d), sent it %s", n, node.x, node.y, node.x + node.dx,
                                   node.y + node.dy, side ? "left" : "right");
          break;
        }
        const uint32_t child = side ? node.left_child : node.right_child;
        if (child & kCheckLeaf) break;
        n = child;
      }
    }
    return validate_fmt("%s: in sector %d, located in subsector %d of sector %d; wrong way at %s", point.c_str(),
                        expected, k, found, wrong_way.c_str());
  }

  ValidateLevel& v_;
  const LevelLumps& level_;
  int64_t xmin_ = 32767, xmax_ = -32768, ymin_ = 32767, ymax_ = -32768;  // of the lines' ends
  int64_t y_span_ = 0;                                                   // the lines' heights, summed
  std::vector<Line> lines_;                                              // the sound linedefs, by their lowest end
  std::vector<int32_t> leaf_sector_;                     // per subsector
  std::vector<std::vector<int32_t>> places_of_sector_;   // per sector
  std::vector<std::vector<size_t>> pieces_of_side_;      // per linedef side (2 l + side): its segs
  size_t next_line_ = 0;                                 // the sweep's next line to join
  std::vector<size_t> active_;                           // the lines (in lines_) near the row in hand
  std::vector<Crossing> crossings_;                      // of the row in hand, in their order along it
  std::vector<int32_t> near_;                            // per point of the row: kClear, kSeveral or a line in lines_
  int64_t leak_work_ = 0;                                // steps of the leak analyses so far
  int64_t leaks_left_out_ = 0;                           // wrong points left without it
  size_t leak_node_ = 0;                                 // where leak_past found its seg end
};

}  // namespace

// In the engine's own arithmetic: 32-bit values that wrap, products that
// keep the bits above their lowest 16.
int validate_point_on_side(int32_t x, int32_t y, const CheckNode& node) {
  const int32_t nx = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(node.x)) << 16);
  const int32_t ny = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(node.y)) << 16);
  const int32_t ndx = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(node.dx)) << 16);
  const int32_t ndy = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(node.dy)) << 16);
  if (ndx == 0) {
    if (x <= nx) return ndy > 0;
    return ndy < 0;
  }
  if (ndy == 0) {
    if (y <= ny) return ndx < 0;
    return ndx > 0;
  }
  const int32_t dx = static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(nx));
  const int32_t dy = static_cast<int32_t>(static_cast<uint32_t>(y) - static_cast<uint32_t>(ny));
  // Signs alone decide when the two products differ in sign.
  const auto bits = [](int32_t v) { return static_cast<uint32_t>(v); };
  if ((bits(ndy) ^ bits(ndx) ^ bits(dx) ^ bits(dy)) & 0x80000000u) return ((bits(ndy) ^ bits(dx)) & 0x80000000u) ? 1 : 0;
  auto fixed_mul = [](int32_t a, int32_t b) { return static_cast<int32_t>((int64_t{a} * b) >> 16); };
  const int32_t left = fixed_mul(ndy >> 16, dx);
  const int32_t right = fixed_mul(dy, ndx >> 16);
  return right < left ? 0 : 1;
}

void validate_sector_grid(ValidateLevel& v) {
  if (!v.level.has_sides || !v.sides_ok || !v.tree.walkable) return;
  PointJudge judge(v);
  if (!judge.prepare()) return;
  judge.grid(1, validate_kind::kHalfGrid, &v.report->half_grid);
  judge.grid(0, validate_kind::kIntegerGrid, &v.report->integer_grid);
  judge.things();
}
