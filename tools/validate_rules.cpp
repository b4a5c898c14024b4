// The rules this project's builder follows beyond what an engine needs:
// its numbering and seg order, the partition seg of each node present in
// its right subtree, the rounding of its split vertices, seg angles and
// offsets. Each is recomputed from the lumps alone, with exact arithmetic.
//
// The split history is read back from the tree. The pieces of one side of
// a linedef, joined end to end through the vertices their cuts made, run
// from the side's start to its end. The node that made the vertex between
// two neighbouring pieces is the lowest node above both (the cut sent them
// to its two children). When that node cut, the piece it cut ran between
// the nearest vertices on either side made by nodes above it (or the
// side's own ends); the new vertex must be the meeting point of the node's
// written line with that piece's line, rounded half away from zero (or,
// where that point lies a unit or more from the node's line or beyond the
// line of a node above, on the side away from the node, the first other
// corner of the unit square around the meeting point that does not: the
// other x, the other y, both), and the piece starting there must have that
// piece's offset plus the distance, truncated.
#include <algorithm>
#include <utility>

#include "validate_check.h"

namespace {

constexpr const char* kRuleSubsectorOrder = "builder rule: subsector numbering";
constexpr const char* kRuleNodeOrder = "builder rule: node numbering";
constexpr const char* kRuleSegsOrder = "builder rule: SEGS not in subsector order";
constexpr const char* kRuleSegOrder = "builder rule: seg order within a subsector";
constexpr const char* kRulePartition = "builder rule: node without its partition seg";
constexpr const char* kRuleChain = "builder rule: pieces of a side not joined end to end";
constexpr const char* kRuleRounding = "builder rule: split vertex rounding";
constexpr const char* kRuleOffset = "builder rule: seg offset";
constexpr const char* kRuleAngle = "builder rule: seg angle";

// Subsectors are numbered in the order of the walk (left subtrees first),
// nodes after both their subtrees; SEGS holds the segs subsector by
// subsector, and within a subsector in the order of the linedefs, the
// forward side before the reverse one, as division keeps it.
void check_order(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  for (size_t k = 0; k < v.tree.place.size(); ++k) {
    if (v.tree.place[k] >= 0 && static_cast<size_t>(v.tree.place[k]) != k) {
      v.faults.add(kRuleSubsectorOrder,
                   [&] { return validate_fmt("subsector %zu comes %d-th in the walk", k, v.tree.place[k]); });
    }
  }
  for (size_t i = 0; i < v.tree.post_order.size(); ++i) {
    if (static_cast<size_t>(v.tree.post_order[i]) != i) {
      v.faults.add(kRuleNodeOrder,
                   [&] { return validate_fmt("node %d comes %zu-th after its subtrees", v.tree.post_order[i], i); });
    }
  }
  int64_t next = 0;
  for (size_t k = 0; k < level.ssectors.size(); ++k) {
    const CheckSubsector& ss = level.ssectors[k];
    if (ss.first_seg != next) {
      v.faults.add(kRuleSegsOrder, [&] {
        return validate_fmt("subsector %zu: first seg %d, the one before ended at %lld", k, ss.first_seg,
                            static_cast<long long>(next));
      });
    }
    next = int64_t{ss.first_seg} + std::max<int32_t>(ss.seg_count, 0);
    int64_t first = 0;
    int64_t count = 0;
    if (!v.subsector_segs(k, &first, &count)) continue;
    for (int64_t i = first + 1; i < first + count; ++i) {
      const CheckSeg& a = level.segs[static_cast<size_t>(i - 1)];
      const CheckSeg& b = level.segs[static_cast<size_t>(i)];
      if (std::pair(a.linedef, a.side) < std::pair(b.linedef, b.side)) continue;
      v.faults.add(kRuleSegOrder, [&] {
        return validate_fmt(
            "subsector %zu: seg %lld (linedef %d side %d) after seg %lld (linedef "
            "%d side %d)",
            k, static_cast<long long>(i), b.linedef, b.side, static_cast<long long>(i - 1), a.linedef, a.side);
      });
    }
  }
}

uint64_t coordinates_key(GeoPoint p) {
  return uint64_t{static_cast<uint16_t>(p.x)} << 16 | uint64_t{static_cast<uint16_t>(p.y)};
}

// The end of a node's written line, (x + dx, y + dy) in 16-bit arithmetic:
// the partition seg's end vertex.
GeoPoint written_end(const CheckNode& node) {
  return GeoPoint{static_cast<int16_t>(static_cast<uint16_t>(node.x) + static_cast<uint16_t>(node.dx)),
                  static_cast<int16_t>(static_cast<uint16_t>(node.y) + static_cast<uint16_t>(node.dy))};
}

class SplitHistory {
 public:
  explicit SplitHistory(ValidateLevel& v) : v_(v), level_(v.level) {}

  void run() {
    seg_subsector_.assign(level_.segs.size(), -1);
    for (size_t k = 0; k < level_.ssectors.size(); ++k) {
      int64_t first = 0;
      int64_t count = 0;
      if (!v_.subsector_segs(k, &first, &count)) continue;
      for (int64_t i = first; i < first + count; ++i) seg_subsector_[static_cast<size_t>(i)] = static_cast<int32_t>(k);
    }
    // Segs by linedef side, and by linedef side and start vertex.
    for (size_t i = 0; i < level_.segs.size(); ++i) {
      if (seg_subsector_[i] < 0) continue;
      const CheckSeg& s = level_.segs[i];
      by_start_.emplace_back(start_key(s.linedef, s.side, s.v1), i);
      by_coordinates_.emplace_back(coordinates_key(v_.point(s.v1)), i);
    }
    std::sort(by_start_.begin(), by_start_.end());
    std::sort(by_coordinates_.begin(), by_coordinates_.end());
    std::vector<std::vector<size_t>> sides(2 * level_.linedefs.size());
    for (size_t i = 0; i < level_.segs.size(); ++i) {
      if (seg_subsector_[i] < 0) continue;
      sides[2 * static_cast<size_t>(level_.segs[i].linedef) + static_cast<size_t>(level_.segs[i].side)].push_back(i);
    }
    for (size_t l = 0; l < level_.linedefs.size(); ++l) {
      for (int side = 0; side < 2; ++side) {
        const std::vector<size_t>& segs = sides[2 * l + static_cast<size_t>(side)];
        if (!segs.empty()) check_side(l, side, segs.size());
      }
    }
    for (const int32_t n : v_.tree.post_order) check_partition(static_cast<size_t>(n));
  }

 private:
  // REQUIRES: a sound seg's fields (linedef and v1 not negative, side 0 or 1).
  static uint64_t start_key(int32_t linedef, int32_t side, int32_t v1) {
    return uint64_t{static_cast<uint32_t>(linedef)} << 33 | uint64_t{static_cast<uint32_t>(side) & 1u} << 32 |
           uint64_t{static_cast<uint32_t>(v1)};
  }

  // The segs of one linedef side that start at vertex index `v1`.
  std::vector<size_t> starting(int32_t linedef, int32_t side, int32_t v1) const {
    std::vector<size_t> found;
    const uint64_t key = start_key(linedef, side, v1);
    for (auto it = std::lower_bound(by_start_.begin(), by_start_.end(), std::pair(key, size_t{0}));
         it != by_start_.end() && it->first == key; ++it) {
      found.push_back(it->second);
    }
    return found;
  }

  // The lowest node above both subsectors, or -1.
  int32_t lowest_common(size_t a, size_t b) const {
    const ValidateTree& t = v_.tree;
    int32_t x = t.ssector_parent[a];
    int32_t y = t.ssector_parent[b];
    if (x < 0 || y < 0) return -1;
    while (x != y) {
      if (t.node_depth[static_cast<size_t>(x)] >= t.node_depth[static_cast<size_t>(y)]) {
        x = t.node_parent[static_cast<size_t>(x)];
      } else {
        y = t.node_parent[static_cast<size_t>(y)];
      }
      if (x < 0 || y < 0) return -1;
    }
    return x;
  }

  // True when node u lies above node w.
  bool above(int32_t u, int32_t w) const {
    const ValidateTree& t = v_.tree;
    const size_t a = static_cast<size_t>(u);
    const size_t b = static_cast<size_t>(w);
    return u != w && t.left_begin[a] <= t.left_begin[b] && t.end[b] <= t.end[a];
  }

  void check_side(size_t l, int side, size_t pieces) {
    const CheckLine& line = level_.linedefs[l];
    const int32_t start = side == 0 ? line.v1 : line.v2;
    const int32_t end = side == 0 ? line.v2 : line.v1;
    // The chain of pieces from the side's start vertex to its end vertex.
    std::vector<size_t> chain;
    int32_t at = start;
    while (chain.size() < pieces) {
      const std::vector<size_t> next = starting(static_cast<int32_t>(l), side, at);
      if (next.size() != 1) break;
      chain.push_back(next[0]);
      at = level_.segs[next[0]].v2;
      if (at == end) break;
    }
    if (chain.size() != pieces || at != end) {
      v_.faults.add(kRuleChain, [&] {
        return validate_fmt(
            "linedef %zu side %d: %zu pieces, %zu of them joined from vertex %d "
            "toward vertex %d",
            l, side, pieces, chain.size(), start, end);
      });
      return;
    }
    check_angles(l, side, chain);
    check_offset(chain[0], 0);  // the side's first piece
    if (chain.size() < 2) return;
    // The node that made each vertex between two pieces.
    std::vector<int32_t> cut(chain.size(), -1);
    for (size_t i = 1; i < chain.size(); ++i) {
      cut[i] = lowest_common(static_cast<size_t>(seg_subsector_[chain[i - 1]]),
                             static_cast<size_t>(seg_subsector_[chain[i]]));
      if (cut[i] < 0 || seg_subsector_[chain[i - 1]] == seg_subsector_[chain[i]]) return;
    }
    for (size_t i = 1; i < chain.size(); ++i) {
      size_t a = i - 1;
      while (a > 0 && !above(cut[a], cut[i])) --a;
      size_t b = i + 1;
      while (b < chain.size() && !above(cut[b], cut[i])) ++b;
      const GeoPoint from = v_.point(level_.segs[chain[a]].v1);
      const GeoPoint to = v_.point(b < chain.size() ? level_.segs[chain[b]].v1 : end);
      check_cut(chain[i], static_cast<size_t>(cut[i]), from, to);
      check_offset(chain[i], cut_offset(level_.segs[chain[a]].offset, from, v_.point(level_.segs[chain[i]].v1)));
    }
  }

  // The vertex at the start of seg `seg` was made by node n cutting the
  // piece from `from` to `to`.
  void check_cut(size_t seg, size_t n, GeoPoint from, GeoPoint to) {
    const CheckNode& node = level_.nodes[n];
    const GeoPoint made = v_.point(level_.segs[seg].v1);
    int64_t x_num = 0, y_num = 0, den = 0;
    if (!geo_intersect(validate_line_start(node), written_end(node), from, to, &x_num, &y_num, &den)) {
      v_.faults.add(kRuleRounding, [&] {
        return validate_fmt(
            "seg %zu: vertex %d (%lld, %lld) made by node %zu, whose line runs "
            "along the piece (%lld, %lld) to (%lld, %lld)",
            seg, level_.segs[seg].v1, static_cast<long long>(made.x), static_cast<long long>(made.y), n,
            static_cast<long long>(from.x), static_cast<long long>(from.y), static_cast<long long>(to.x),
            static_cast<long long>(to.y));
      });
      return;
    }
    const int64_t x = geo_round_half_away(x_num, den);
    const int64_t y = geo_round_half_away(y_num, den);
    if (x == made.x && y == made.y) return;
    if (!within_region(n, GeoPoint{x, y})) {
      // The rounded point lay a unit or more beyond a line of the node's
      // region: the cut is the first other corner of the unit square around
      // the meeting point that does not (the other x, the other y, both).
      const int64_t other_x = other_corner(x_num, den, x);
      const int64_t other_y = other_corner(y_num, den, y);
      for (const GeoPoint corner : {GeoPoint{other_x, y}, GeoPoint{x, other_y}, GeoPoint{other_x, other_y}}) {
        if (!within_region(n, corner)) continue;
        if (corner.x == made.x && corner.y == made.y) return;
        break;
      }
    }
    v_.faults.add(kRuleRounding, [&] {
      return validate_fmt(
          "seg %zu: vertex %d at (%lld, %lld); node %zu's line meets the piece (%lld, %lld) to "
          "(%lld, %lld) at (%.2f, %.2f), which rounds to (%lld, %lld)",
          seg, level_.segs[seg].v1, static_cast<long long>(made.x), static_cast<long long>(made.y), n,
          static_cast<long long>(from.x), static_cast<long long>(from.y), static_cast<long long>(to.x),
          static_cast<long long>(to.y), static_cast<double>(x_num) / static_cast<double>(den),
          static_cast<double>(y_num) / static_cast<double>(den), static_cast<long long>(x), static_cast<long long>(y));
    });
  }

  // Whether a cut by node n at p lies less than a unit from the node's own
  // written line and less than a unit beyond the line of every node above
  // it, on the side away from n.
  bool within_region(size_t n, GeoPoint p) const {
    auto beyond = [&](const CheckNode& node, bool on_left) {
      const int64_t d = geo_side_dir(validate_line_start(node), node.dx, node.dy, p);
      return (on_left ? d > 0 : d < 0) && geo_unit_or_more(d, node.dx, node.dy);
    };
    if (beyond(level_.nodes[n], false) || beyond(level_.nodes[n], true)) return false;
    for (int32_t child = static_cast<int32_t>(n), up = v_.tree.node_parent[n]; up >= 0;
         child = up, up = v_.tree.node_parent[static_cast<size_t>(up)]) {
      const CheckNode& above_node = level_.nodes[static_cast<size_t>(up)];
      const bool child_on_left = above_node.left_child == static_cast<uint32_t>(child);
      if (beyond(above_node, !child_on_left)) return false;
    }
    return true;
  }

  // The other whole number next to num / den than `near`, one of the two;
  // `near` itself when num / den is a whole number.
  static int64_t other_corner(int64_t num, int64_t den, int64_t near) {
    if (den < 0) {
      num = -num;
      den = -den;
    }
    const int64_t below = num / den - ((num % den != 0) && (num < 0));
    if (num % den == 0) return below;
    return below == near ? below + 1 : below;
  }

  // A piece that starts where a cut was made has the offset of the piece
  // cut plus the distance from that piece's start to the cut, truncated
  // toward zero and kept in 16 bits.
  int16_t cut_offset(int64_t base, GeoPoint from, GeoPoint p) const {
    const uint64_t square = static_cast<uint64_t>((p.x - from.x) * (p.x - from.x) + (p.y - from.y) * (p.y - from.y));
    const int64_t root = static_cast<int64_t>(geo_isqrt(square));
    const bool whole = static_cast<uint64_t>(root * root) == square;
    // The floor of base + sqrt(square) when that is not negative, else its ceiling.
    const int64_t sum = base + root >= 0 ? base + root : base + root + (whole ? 0 : 1);
    return static_cast<int16_t>(static_cast<uint16_t>(sum & 0xFFFF));
  }

  void check_offset(size_t seg, int16_t want) {
    const int16_t stored = level_.segs[seg].offset;
    if (stored == want || !level_.seg_fields) return;
    v_.faults.add(kRuleOffset, [&] { return validate_fmt("seg %zu: offset %d, the cut gives %d", seg, stored, want); });
  }

  // Every piece has its linedef's angle, rounded to the nearest unit, the
  // reverse side half a turn from it.
  void check_angles(size_t l, int side, const std::vector<size_t>& chain) {
    if (!level_.seg_fields) return;
    const CheckLine& line = level_.linedefs[l];
    const GeoPoint a = v_.point(line.v1);
    const GeoPoint b = v_.point(line.v2);
    for (const size_t i : chain) {
      const uint16_t forward = static_cast<uint16_t>(level_.segs[i].angle - (side ? 0x8000u : 0u));
      if (geo_angle_fit(b.x - a.x, b.y - a.y, forward) != GeoAngleFit::kOther) continue;
      v_.faults.add(kRuleAngle, [&] {
        return validate_fmt(
            "seg %zu: angle 0x%04X on side %d of linedef %zu, (%lld, %lld) to (%lld, "
            "%lld)",
            i, level_.segs[i].angle, side, l, static_cast<long long>(a.x), static_cast<long long>(a.y),
            static_cast<long long>(b.x), static_cast<long long>(b.y));
      });
    }
  }

  // The right subtree of node n holds a seg, or a chain of pieces of one
  // linedef side joined end to end, from (x, y) to (x + dx, y + dy).
  void check_partition(size_t n) {
    const CheckNode& node = level_.nodes[n];
    const GeoPoint start = validate_line_start(node);
    const GeoPoint end = written_end(node);
    auto in_right = [&](size_t seg) { return v_.below(static_cast<size_t>(seg_subsector_[seg]), n, 0); };
    const uint64_t key = coordinates_key(start);
    for (auto it = std::lower_bound(by_coordinates_.begin(), by_coordinates_.end(), std::pair(key, size_t{0}));
         it != by_coordinates_.end() && it->first == key; ++it) {
      size_t seg = it->second;
      if (!in_right(seg)) continue;
      for (size_t steps = 0; steps < level_.segs.size(); ++steps) {
        const CheckSeg& s = level_.segs[seg];
        const GeoPoint p = v_.point(s.v2);
        if (p.x == end.x && p.y == end.y) return;
        size_t next = level_.segs.size();
        for (const size_t candidate : starting(s.linedef, s.side, s.v2)) {
          if (in_right(candidate)) next = candidate;
        }
        if (next == level_.segs.size()) break;
        seg = next;
      }
    }
    v_.faults.add(kRulePartition, [&] {
      return validate_fmt(
          "node %zu: no seg from (%lld, %lld) to (%lld, %lld) in its right "
          "subtree",
          n, static_cast<long long>(start.x), static_cast<long long>(start.y), static_cast<long long>(end.x),
          static_cast<long long>(end.y));
    });
  }

  ValidateLevel& v_;
  const LevelLumps& level_;
  std::vector<int32_t> seg_subsector_;                        // per seg, -1 when not sound
  std::vector<std::pair<uint64_t, size_t>> by_start_;         // (linedef, side, start vertex) -> seg
  std::vector<std::pair<uint64_t, size_t>> by_coordinates_;   // start coordinates -> seg
};

}  // namespace

void validate_builder_rules(ValidateLevel& v) {
  if (!v.options.builder_rules || !v.tree.walkable) return;
  check_order(v);
  SplitHistory(v).run();
}
