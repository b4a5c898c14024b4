// The point-in-sector grid: points laid over the level are located the way
// the engine locates the player and every thing (its fixed-point walk of
// the written NODES down to a subsector, whose sector is that of its first
// seg), and each must land in the sector that the linedefs enclose it in.
//
// The points lie on a grid of 8 units offset by half a unit (x = 8k + 0.5,
// y = 8j + 0.5) within the bounds of the level's lines, so that no point
// is a vertex or lies on an axis-aligned line; points within 2 units of a
// line are passed over. The enclosing sector is found by casting rays
// from the point along +x and -x: the nearest line each ray meets, and the
// side of it that faces the point, name a sector. When the two rays
// disagree (a sector left open, or lines that overlap), the linedefs do
// not settle the point and it is not judged.
//
// Coordinates are kept doubled (2x = 16k + 1), so that every crossing of a
// row is an exact rational and every comparison is exact.
#include <algorithm>
#include <cmath>

#include "validate_check.h"

namespace {

using validate_kind::kNoteLeakMap;
using validate_kind::kNoteLeakSplit;
using validate_kind::kNoteUnsettled;
using validate_kind::kWrongSector;

using Wide = __int128;

constexpr int64_t kStep = 8;      // grid spacing
constexpr double kClearance = 2;  // points this close to a line are not judged
constexpr int32_t kVoid = -1;     // no sector: outside the level, or the back of a one-sided line
constexpr int32_t kNoSector = -2; // the subsector's first seg names none

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// The grid's k or j of the first and last point within [lo, hi] (map units).
int64_t first_index(double lo) { return static_cast<int64_t>(std::ceil((lo - 0.5) / kStep)); }
int64_t last_index(double hi) { return static_cast<int64_t>(std::floor((hi - 0.5) / kStep)); }

// Where a line crosses a row, 2x = num / den with den > 0, and the sectors
// it shows a ray coming from lower x (`from_left`) and from higher x.
struct Crossing {
  int64_t num;
  int64_t den;
  int32_t from_left;
  int32_t from_right;
};

bool before(const Crossing& a, const Crossing& b) { return Wide{a.num} * b.den < Wide{b.num} * a.den; }
bool same_place(const Crossing& a, const Crossing& b) { return Wide{a.num} * b.den == Wide{b.num} * a.den; }
// Compares a crossing with the doubled x of a point: < 0, 0 or > 0.
int compare(const Crossing& c, int64_t x2) {
  const Wide lhs = c.num;
  const Wide rhs = Wide{x2} * c.den;
  return (lhs > rhs) - (lhs < rhs);
}

class SectorGrid {
 public:
  explicit SectorGrid(ValidateLevel& v) : v_(v), level_(v.level) {}

  void run() {
    if (!bounds()) return;
    leaf_sectors();
    const int64_t j_lo = first_index(static_cast<double>(ymin_));
    const int64_t j_hi = last_index(static_cast<double>(ymax_));
    if (j_hi < j_lo) return;
    rows_ = static_cast<size_t>(j_hi - j_lo + 1);
    j_lo_ = j_lo;
    k_lo_ = first_index(static_cast<double>(xmin_));
    k_hi_ = last_index(static_cast<double>(xmax_));
    if (k_hi_ < k_lo_) return;
    file_lines();
    // Sweep the rows upward, keeping the lines whose rows of concern hold
    // the row in hand.
    size_t next = 0;
    std::vector<RowSpan> active;
    for (size_t row = 0; row < rows_; ++row) {
      const int64_t j = j_lo_ + static_cast<int64_t>(row);
      while (next < spans_.size() && spans_[next].first <= j) active.push_back(spans_[next++]);
      std::erase_if(active, [&](const RowSpan& span) { return span.last < j; });
      walk_row(j, active);
    }
  }

 private:
  // The rows a line is of concern to: those it passes within the
  // clearance of, and among them those it crosses.
  struct RowSpan {
    int64_t first, last;              // rows it passes near
    int64_t cross_first, cross_last;  // rows it crosses
    size_t line;
  };

  bool bounds() {
    bool any = false;
    for (size_t l = 0; l < level_.linedefs.size(); ++l) {
      if (!v_.linedef_ok[l]) continue;
      for (const int16_t vertex : {level_.linedefs[l].v1, level_.linedefs[l].v2}) {
        const GeoPoint p = v_.point(vertex);
        xmin_ = std::min(xmin_, p.x);
        xmax_ = std::max(xmax_, p.x);
        ymin_ = std::min(ymin_, p.y);
        ymax_ = std::max(ymax_, p.y);
        any = true;
      }
    }
    return any;
  }

  // The sector the engine gives each subsector: that of its first seg.
  void leaf_sectors() {
    const size_t ss = level_.ssectors.size();
    leaf_sector_.assign(ss, kNoSector);
    for (size_t k = 0; k < ss; ++k) {
      if (!v_.ssector_ok[k]) continue;
      const size_t first = level_.ssectors[k].first_seg;
      if (!v_.seg_ok[first]) continue;
      const Seg& s = level_.segs[first];
      const int32_t sector = v_.sector_of(static_cast<size_t>(s.linedef), s.side);
      if (sector >= 0) leaf_sector_[k] = sector;
    }
    // The places of each sector's subsectors in the tree walk, ascending.
    places_of_sector_.assign(level_.sector_count, {});
    for (size_t place = 0; place < v_.tree.at_place.size(); ++place) {
      const int32_t sector = leaf_sector_[static_cast<size_t>(v_.tree.at_place[place])];
      if (sector >= 0) places_of_sector_[static_cast<size_t>(sector)].push_back(static_cast<int32_t>(place));
    }
  }

  // The rows of concern of every line, by their first row.
  void file_lines() {
    const int64_t j_hi = j_lo_ + static_cast<int64_t>(rows_) - 1;
    for (size_t l = 0; l < level_.linedefs.size(); ++l) {
      if (!v_.linedef_ok[l]) continue;
      const GeoPoint a = v_.point(level_.linedefs[l].v1);
      const GeoPoint b = v_.point(level_.linedefs[l].v2);
      const int64_t lo = std::min(a.y, b.y);
      const int64_t hi = std::max(a.y, b.y);
      RowSpan span;
      span.line = l;
      span.first = std::max<int64_t>(j_lo_, first_index(static_cast<double>(lo) - kClearance));
      span.last = std::min<int64_t>(j_hi, last_index(static_cast<double>(hi) + kClearance));
      // Rows 16j + 1 strictly between 2 lo and 2 hi.
      span.cross_first = floor_div(2 * lo - 1, 16) + 1;
      span.cross_last = ceil_div(2 * hi - 1, 16) - 1;
      if (span.first <= span.last) spans_.push_back(span);
    }
    std::sort(spans_.begin(), spans_.end(), [](const RowSpan& p, const RowSpan& q) { return p.first < q.first; });
  }

  // The x extent of the points of row y within the clearance of line l
  // (the row's cut through the line's rounded outline), or false.
  bool near_extent(size_t l, double y, double* lo, double* hi) const {
    const GeoPoint a = v_.point(level_.linedefs[l].v1);
    const GeoPoint b = v_.point(level_.linedefs[l].v2);
    const double ax = static_cast<double>(a.x), ay = static_cast<double>(a.y);
    const double dx = static_cast<double>(b.x - a.x), dy = static_cast<double>(b.y - a.y);
    *lo = 1e18;
    *hi = -1e18;
    auto disc = [&](double cx, double cy) {
      const double h = kClearance * kClearance - (y - cy) * (y - cy);
      if (h < 0) return;
      *lo = std::min(*lo, cx - std::sqrt(h));
      *hi = std::max(*hi, cx + std::sqrt(h));
    };
    disc(ax, ay);
    disc(ax + dx, ay + dy);
    const double length = std::hypot(dx, dy);
    if (length > 0) {
      // The band of points whose foot lies on the segment, as two pairs of
      // linear bounds on x: 0 <= (p - a).d <= |d|^2 and |(p - a) x d| <= r |d|.
      double t0 = -1e18, t1 = 1e18;
      auto bound = [&](double coef, double constant, double lo_v, double hi_v) {
        // lo_v <= coef * x + constant <= hi_v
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
      bound(-dy, ax * dy + (y - ay) * dx, -kClearance * length, kClearance * length);
      if (t0 <= t1) {
        *lo = std::min(*lo, t0);
        *hi = std::max(*hi, t1);
      }
    }
    return *lo <= *hi;
  }

  void walk_row(int64_t j, const std::vector<RowSpan>& lines) {
    const int64_t y2 = 16 * j + 1;
    const double y = static_cast<double>(y2) / 2;
    const size_t columns = static_cast<size_t>(k_hi_ - k_lo_ + 1);
    clear_.assign(columns, 1);
    crossings_.clear();
    for (const RowSpan& span : lines) {
      const size_t l = span.line;
      double lo = 0, hi = 0;
      if (near_extent(l, y, &lo, &hi)) {
        const int64_t from = std::max(k_lo_, first_index(lo));
        const int64_t to = std::min(k_hi_, last_index(hi));
        for (int64_t k = from; k <= to; ++k) clear_[static_cast<size_t>(k - k_lo_)] = 0;
      }
      if (j < span.cross_first || j > span.cross_last) continue;
      const GeoPoint a = v_.point(level_.linedefs[l].v1);
      const GeoPoint b = v_.point(level_.linedefs[l].v2);
      const int64_t dx = b.x - a.x;
      const int64_t dy = b.y - a.y;  // never 0: the row lies strictly between the ends
      // 2x = 2 a.x + (2y - 2 a.y) dx / dy
      int64_t num = 2 * a.x * dy + (y2 - 2 * a.y) * dx;
      int64_t den = dy;
      if (den < 0) {
        num = -num;
        den = -den;
      }
      // Seen from lower x, a line going up shows its left side.
      const int facing = dy > 0 ? 1 : 0;
      crossings_.push_back(Crossing{num, den, v_.sector_of(l, facing), v_.sector_of(l, 1 - facing)});
    }
    std::sort(crossings_.begin(), crossings_.end(), before);
    size_t next = 0;  // the first crossing beyond the point
    for (int64_t k = k_lo_; k <= k_hi_; ++k) {
      const int64_t x2 = 16 * k + 1;
      while (next < crossings_.size() && compare(crossings_[next], x2) <= 0) ++next;
      if (!clear_[static_cast<size_t>(k - k_lo_)]) continue;
      judge(x2, y2, next);
    }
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

  void judge(int64_t x2, int64_t y2, size_t next) {
    const int32_t toward_plus = next < crossings_.size() ? ray_sector(next, 1) : kVoid;
    // size_t wraps for step -1: the loop in ray_sector ends at the front.
    const int32_t toward_minus = next > 0 ? ray_sector(next - 1, -1) : kVoid;
    if (toward_plus != toward_minus || toward_plus == kNoSector) {
      if (toward_plus != kVoid || toward_minus != kVoid) {
        std::string example;
        if (v_.faults.wants_note_example(kNoteUnsettled)) {
          example = validate_fmt("(%.1f, %.1f): sector %d along +x, %d along -x", static_cast<double>(x2) / 2,
                                 static_cast<double>(y2) / 2, toward_plus, toward_minus);
        }
        v_.faults.note(kNoteUnsettled, example);
      }
      return;
    }
    if (toward_plus == kVoid) return;  // outside the level
    ++v_.report->grid_points;
    const int32_t fx = static_cast<int32_t>(x2 * 32768);
    const int32_t fy = static_cast<int32_t>(y2 * 32768);
    const int32_t k = locate(fx, fy);
    const int32_t found = k >= 0 ? leaf_sector_[static_cast<size_t>(k)] : kNoSector;
    if (found == toward_plus) return;
    const ValidateBandEnd* leak = leak_past(x2, y2, fx, fy, toward_plus, found);
    const char* cause = leak ? (leak->map_vertex ? kNoteLeakMap : kNoteLeakSplit) : nullptr;
    std::string example;
    if (v_.faults.wants_example(kWrongSector) || (cause && v_.faults.wants_note_example(cause))) {
      example = describe(x2, y2, fx, fy, toward_plus, found, k);
    }
    v_.faults.add(kWrongSector, example);
    if (cause) v_.faults.note(cause, example + leak_text(*leak));
  }

  // A seg end that the tolerance let lie on the point's side of a node on
  // its way, while the seg went to the other side. When that seg is a wall
  // between the point's sector and the sector it was located in, and the
  // point lies on its sector's side of the wall's line, the leaf beyond
  // reaches over the wall in a thin wedge that opens from that end.
  const ValidateBandEnd* leak_past(int64_t x2, int64_t y2, int32_t fx, int32_t fy, int32_t sector,
                                   int32_t found) const {
    if (v_.band_ends.empty() || level_.nodes.empty()) return nullptr;
    size_t n = level_.nodes.size() - 1;
    for (;;) {
      const Node& node = level_.nodes[n];
      const int side = validate_point_on_side(fx, fy, node);
      for (const ValidateBandEnd& end : v_.band_ends[n]) {
        if (end.subtree == side) continue;
        const Seg& s = level_.segs[static_cast<size_t>(end.seg)];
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
      const uint16_t child = side ? node.left_child : node.right_child;
      if (child & kSubsectorFlag) return nullptr;
      n = child;
    }
  }

  std::string leak_text(const ValidateBandEnd& end) const {
    const Seg& s = level_.segs[static_cast<size_t>(end.seg)];
    const Vertex& p = level_.vertices[static_cast<size_t>(end.vertex)];
    return validate_fmt("; past vertex %d (%d, %d) of seg %d (linedef %d) at node %zu", end.vertex, p.x, p.y, end.seg,
                        s.linedef, leak_node_);
  }

  // The subsector the engine's walk reaches.
  int32_t locate(int32_t fx, int32_t fy) const {
    if (level_.nodes.empty()) return 0;
    size_t n = level_.nodes.size() - 1;
    for (;;) {
      const Node& node = level_.nodes[n];
      const uint16_t child = validate_point_on_side(fx, fy, node) ? node.left_child : node.right_child;
      if (child & kSubsectorFlag) return child & 0x7FFF;
      n = child;
    }
  }

  // The point, the sectors, and the first node at which the walk took a
  // child below which no subsector of the expected sector lies.
  std::string describe(int64_t x2, int64_t y2, int32_t fx, int32_t fy, int32_t expected, int32_t found,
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
        const Node& node = level_.nodes[n];
        const int side = validate_point_on_side(fx, fy, node);
        const ValidateTree& t = v_.tree;
        const bool taken = side ? holds(t.left_begin[n], t.right_begin[n]) : holds(t.right_begin[n], t.end[n]);
        if (!taken) {
          wrong_way = validate_fmt("node %zu, (%d, %d) -> (%d, %d), sent it %s", n, node.x, node.y, node.x + node.dx,
                                   node.y + node.dy, side ? "left" : "right");
          break;
        }
        const uint16_t child = side ? node.left_child : node.right_child;
        if (child & kSubsectorFlag) break;
        n = child;
      }
    }
    return validate_fmt("(%.1f, %.1f): in sector %d, located in subsector %d of sector %d; wrong way at %s",
                        static_cast<double>(x2) / 2, static_cast<double>(y2) / 2, expected, k, found,
                        wrong_way.c_str());
  }

  ValidateLevel& v_;
  const LevelLumps& level_;
  int64_t xmin_ = 32767, xmax_ = -32768, ymin_ = 32767, ymax_ = -32768;
  int64_t j_lo_ = 0, k_lo_ = 0, k_hi_ = -1;
  size_t rows_ = 0;
  std::vector<int32_t> leaf_sector_;                     // per subsector
  std::vector<std::vector<int32_t>> places_of_sector_;   // per sector
  std::vector<RowSpan> spans_;                           // the rows of concern of each line, by first row
  std::vector<uint8_t> clear_;                           // per point of the row being walked
  std::vector<Crossing> crossings_;                      // of the row being walked, by x
  mutable size_t leak_node_ = 0;                         // where leak_past found its seg end
};

}  // namespace

// In the engine's own arithmetic: 32-bit values that wrap, products that
// keep the bits above their lowest 16.
int validate_point_on_side(int32_t x, int32_t y, const Node& node) {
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
  SectorGrid(v).run();
}
