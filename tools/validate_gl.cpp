// GL nodes beside the normal ones: closed convex subsectors in 16.16
// fixed point, partners, the same tree as the normal nodes, GL pieces that
// cover the normal segs, and the normal walk's grid points inside the GL
// subsector of their leaf.
//
// Sides are decided exactly: coordinates are 16.16 values (own vertices
// shifted, GL vertices as written), whose differences fit 33 bits, so a
// cross product fits 128 bits. Only the one-unit tolerance (a distance, the
// cross product over a length) is measured in long double, whose 64-bit
// mantissa holds those products to far less than a unit.
#include <algorithm>
#include <cmath>

#include "validate_check.h"

namespace {

using namespace validate_kind;

constexpr int64_t kUnit = 65536;  // one map unit in 16.16
// How far, in units, a normal seg's end may lie from the exact point the
// GL pieces give: a vanilla split vertex is rounded to a neighbouring unit
// in x and in y (not always the nearest), so up to the square root of 2.
// A normal seg shorter than twice this may even run the other way.
constexpr long double kEndSlack = 1.5L;

struct Fixed {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const Fixed&) const = default;
};

// (b - a) x (p - a): positive when p lies on the left of a -> b.
__int128 cross(Fixed a, Fixed b, Fixed p) {
  return static_cast<__int128>(b.x - a.x) * (p.y - a.y) - static_cast<__int128>(b.y - a.y) * (p.x - a.x);
}

// How far, in map units, a point whose cross product against a -> b is
// `c` lies from that line.
long double units_off(__int128 c, Fixed a, Fixed b) {
  const long double dx = static_cast<long double>(b.x - a.x);
  const long double dy = static_cast<long double>(b.y - a.y);
  const long double length = std::sqrt(dx * dx + dy * dy);
  if (length == 0) return 0;
  return static_cast<long double>(c) / length / kUnit;
}

long double units_apart(Fixed a, Fixed b) {
  const long double dx = static_cast<long double>(b.x - a.x);
  const long double dy = static_cast<long double>(b.y - a.y);
  return std::sqrt(dx * dx + dy * dy) / kUnit;
}

double as_units(int64_t fixed) { return static_cast<double>(fixed) / kUnit; }

class GlCheck {
 public:
  explicit GlCheck(ValidateLevel& v) : v_(v), level_(v.level), gl_(v.level.gl) {}

  bool same_tree() const { return same_tree_; }
  bool ring_ok(size_t k) const { return ring_ok_[k] != 0; }

  void run() {
    v_.report->gl_version = gl_.version;
    if (!gl_.marker_fault.empty()) v_.faults.add(kGlMarker, gl_.marker_fault);
    check_indices();
    if (level_.gl_only) {
      check_own_tree();
    } else {
      check_tree();
    }
    find_lines();
    check_rings();
    check_partners();
    check_overlaps();
    if (!level_.gl_only) check_coverage();
  }

 private:
  size_t vertex_count() const { return gl_.own_vertices + gl_.vertices.size() / 2; }

  Fixed at(int64_t ref) const {
    const size_t i = static_cast<size_t>(ref);
    if (i < gl_.own_vertices) {
      const Vertex& p = level_.vertices[i];
      return Fixed{int64_t{p.x} * kUnit, int64_t{p.y} * kUnit};
    }
    const size_t g = i - gl_.own_vertices;
    return Fixed{gl_.vertices[2 * g], gl_.vertices[2 * g + 1]};
  }
  Fixed start(size_t seg) const { return at(gl_.segs[seg].v1); }
  Fixed end(size_t seg) const { return at(gl_.segs[seg].v2); }

  std::string where(Fixed p) const { return validate_fmt("(%.4f, %.4f)", as_units(p.x), as_units(p.y)); }

  void check_indices() {
    const size_t vertices = vertex_count();
    seg_ok_.assign(gl_.segs.size(), 0);
    for (size_t i = 0; i < gl_.segs.size(); ++i) {
      const GlSeg& s = gl_.segs[i];
      bool ok = true;
      if (s.v1 < 0 || s.v2 < 0 || static_cast<size_t>(s.v1) >= vertices || static_cast<size_t>(s.v2) >= vertices) {
        v_.faults.add(kGlSegVertex, [&] {
          return validate_fmt("GL seg %zu: vertices %lld, %lld of %zu (%zu own, then GL)", i,
                              static_cast<long long>(s.v1), static_cast<long long>(s.v2), vertices,
                              gl_.own_vertices);
        });
        ok = false;
      }
      if (s.linedef >= 0 && static_cast<size_t>(s.linedef) >= level_.linedefs.size()) {
        v_.faults.add(kGlSegLinedef, [&] {
          return validate_fmt("GL seg %zu: linedef %d of %zu", i, s.linedef, level_.linedefs.size());
        });
        ok = false;
      } else if (s.linedef >= 0 && (s.side < 0 || s.side > 1 ||
                                    (s.side == 1 && level_.linedefs[static_cast<size_t>(s.linedef)].left_side < 0))) {
        v_.faults.add(kGlSegSide, [&] { return validate_fmt("GL seg %zu: side %d of linedef %d", i, s.side, s.linedef); });
        ok = false;
      }
      if (s.partner >= 0 && static_cast<size_t>(s.partner) >= gl_.segs.size()) {
        v_.faults.add(kGlPartnerIndex, [&] {
          return validate_fmt("GL seg %zu: partner %lld of %zu", i, static_cast<long long>(s.partner),
                              gl_.segs.size());
        });
      }
      seg_ok_[i] = ok ? 1 : 0;
    }
    // Each subsector's segs within GL_SEGS, at least one, all sound.
    leaf_ok_.assign(gl_.subsectors.size(), 0);
    for (size_t k = 0; k < gl_.subsectors.size(); ++k) {
      const CheckSubsector& ss = gl_.subsectors[k];
      if (ss.seg_count <= 0 || ss.first_seg < 0 ||
          int64_t{ss.first_seg} + ss.seg_count > static_cast<int64_t>(gl_.segs.size())) {
        v_.faults.add(kGlSubsectorRange, [&] {
          return validate_fmt("GL subsector %zu: %d segs from seg %d of %zu", k, ss.seg_count, ss.first_seg,
                              gl_.segs.size());
        });
        continue;
      }
      bool ok = true;
      for (int32_t i = ss.first_seg; i < ss.first_seg + ss.seg_count; ++i) ok = ok && seg_ok_[static_cast<size_t>(i)];
      leaf_ok_[k] = ok ? 1 : 0;
    }
  }

  // The same partitions and children as NODES, the same number of leaves.
  void check_tree() {
    if (gl_.nodes.size() != level_.nodes.size() || gl_.subsectors.size() != level_.ssectors.size()) {
      v_.faults.add(kGlTree, [&] {
        return validate_fmt("GL nodes hold %zu nodes and %zu subsectors, the normal nodes %zu and %zu",
                            gl_.nodes.size(), gl_.subsectors.size(), level_.nodes.size(), level_.ssectors.size());
      });
    }
    const size_t n = std::min(gl_.nodes.size(), level_.nodes.size());
    for (size_t i = 0; i < n; ++i) {
      const CheckNode& a = gl_.nodes[i];
      const CheckNode& b = level_.nodes[i];
      if (a.x == b.x && a.y == b.y && a.dx == b.dx && a.dy == b.dy && a.right_child == b.right_child &&
          a.left_child == b.left_child) {
        continue;
      }
      v_.faults.add(kGlTree, [&] {
        auto child = [](uint32_t c) {
          return (c & kCheckLeaf) ? validate_fmt("subsector %u", c & ~kCheckLeaf) : validate_fmt("node %u", c);
        };
        return validate_fmt("GL node %zu: (%d, %d) by (%d, %d), children %s, %s; the normal node: (%d, %d) by (%d, %d), "
                            "children %s, %s",
                            i, a.x, a.y, a.dx, a.dy, child(a.right_child).c_str(), child(a.left_child).c_str(), b.x,
                            b.y, b.dx, b.dy, child(b.right_child).c_str(), child(b.left_child).c_str());
      });
    }
    same_tree_ = gl_.nodes.size() == level_.nodes.size() && gl_.subsectors.size() == level_.ssectors.size() &&
                 v_.report->faults_of(kGlTree) == 0;
  }

  // Without normal nodes the GL tree stands alone: walked from its root,
  // the last node, every child lies within GL_NODES or GL_SSECT and every
  // node and subsector is reached once (a node may name one subsector as
  // both children). Its partitions then bound the leaves as a normal
  // tree's would.
  void check_own_tree() {
    const size_t n = gl_.nodes.size();
    const size_t ss = gl_.subsectors.size();
    std::vector<int32_t> node_reached(n, 0);
    std::vector<int32_t> leaf_reached(ss, 0);
    const int64_t before = v_.report->faults_of(kGlChildIndex) + v_.report->faults_of(kGlReach);
    if (n == 0) {
      if (ss != 1) {
        v_.faults.add(kGlReach, [&] { return validate_fmt("GL nodes hold %zu subsectors and no node", ss); });
      }
      own_tree_ = ss == 1;
      return;
    }
    std::vector<size_t> stack{n - 1};
    node_reached[n - 1] = 1;
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      const CheckNode& node = gl_.nodes[i];
      const bool twin = node.left_child == node.right_child && (node.left_child & kCheckLeaf);
      for (int side = 0; side < (twin ? 1 : 2); ++side) {
        const uint32_t child = side == 0 ? node.right_child : node.left_child;
        const size_t index = child & ~kCheckLeaf;
        const bool leaf = (child & kCheckLeaf) != 0;
        if (index >= (leaf ? ss : n)) {
          v_.faults.add(kGlChildIndex, [&] {
            return validate_fmt("GL node %zu: %s child %s %zu of %zu", i, side == 0 ? "right" : "left",
                                leaf ? "subsector" : "node", index, leaf ? ss : n);
          });
        } else if (leaf) {
          ++leaf_reached[index];
        } else if (node_reached[index]++ == 0) {
          stack.push_back(index);
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (node_reached[i] != 1) {
        v_.faults.add(kGlReach, [&] { return validate_fmt("GL node %zu: reached %d times", i, node_reached[i]); });
      }
    }
    for (size_t k = 0; k < ss; ++k) {
      if (leaf_reached[k] != 1) {
        v_.faults.add(kGlReach, [&] { return validate_fmt("GL subsector %zu: reached %d times", k, leaf_reached[k]); });
      }
    }
    own_tree_ = v_.report->faults_of(kGlChildIndex) + v_.report->faults_of(kGlReach) == before;
  }

  // The line each GL seg bounds its subsector by, beside its own (a ring
  // vertex is judged beyond a seg when it lies a unit or more outside
  // both). A miniseg: the written partition line on its leaf's path that
  // it lies along (both ends within kEndSlack, running the way the leaf's
  // side of it runs), else its own. A real seg: the line of the normal seg
  // it lies on, as the normal nodes write it. The tree was cut along those
  // lines, and they are the lines the vanilla judgement measures the same
  // leaf's segs by, a unit beyond at worst; a short seg's own line,
  // between ends that lie where the splits put them (on its linedef, where
  // the rounded seg runs at a slant), swings away from them across the
  // subsector. A vanilla seg
  // that ends at a rounded split vertex runs at a slant to its linedef,
  // and the exact ends the GL seg has lie on the linedef: the line
  // through them, carried across the subsector, parts from the partition
  // the leaf was cut by (a short seg's by several units), while the
  // vanilla judgement of the same leaf measures against the written line.
  // With extended normal nodes the two lines are one, and a real seg gets
  // a third: the line of its normal seg's rounded ends.
  void find_lines() {
    lines_.assign(gl_.segs.size() * 4, 0);
    for (size_t i = 0; i < gl_.segs.size(); ++i) {
      if (!seg_ok_[i]) continue;
      set_line(i, start(i), end(i));
    }
    if (level_.gl_only) {
      // No normal seg to take the line from. A real seg bounds its
      // subsector by the partition line it lies along, where it lies
      // along one; and, beside its own line, by the line through its ends
      // rounded to whole units, as a vanilla seg between them would run.
      alt_lines_.assign(gl_.segs.size() * 4, 0);
      auto round = [](Fixed p) {
        auto r = [](int64_t f) {
          const int64_t q = f + kUnit / 2;
          return (q / kUnit - (q % kUnit < 0 ? 1 : 0)) * kUnit;
        };
        return Fixed{r(p.x), r(p.y)};
      };
      for (size_t i = 0; i < gl_.segs.size(); ++i) {
        if (!seg_ok_[i]) continue;
        const Fixed a = gl_.segs[i].linedef >= 0 ? round(start(i)) : start(i);
        const Fixed b = gl_.segs[i].linedef >= 0 ? round(end(i)) : end(i);
        const bool apart = !(a == b);
        alt_lines_[4 * i] = apart ? a.x : start(i).x;
        alt_lines_[4 * i + 1] = apart ? a.y : start(i).y;
        alt_lines_[4 * i + 2] = apart ? b.x : end(i).x;
        alt_lines_[4 * i + 3] = apart ? b.y : end(i).y;
      }
    }
    if (!same_tree_ && !own_tree_) return;
    // Each leaf's and node's parent, and the side of it they lie on.
    constexpr int64_t kNone = -1;
    std::vector<int64_t> leaf_up(gl_.subsectors.size(), kNone);
    std::vector<int64_t> node_up(gl_.nodes.size(), kNone);
    for (size_t n = 0; n < gl_.nodes.size(); ++n) {
      for (int side = 0; side < 2; ++side) {
        const uint32_t c = side == 0 ? gl_.nodes[n].right_child : gl_.nodes[n].left_child;
        std::vector<int64_t>& up = (c & kCheckLeaf) ? leaf_up : node_up;
        const size_t i = c & ~kCheckLeaf;
        if (i < up.size() && up[i] == kNone) up[i] = static_cast<int64_t>(2 * n + static_cast<size_t>(side));
      }
    }
    std::vector<std::pair<Fixed, Fixed>> path;
    for (size_t k = 0; k < gl_.subsectors.size(); ++k) {
      if (!leaf_ok_[k]) continue;
      path.clear();
      for (int64_t up = leaf_up[k]; up != kNone && path.size() < gl_.nodes.size();
           up = node_up[static_cast<size_t>(up / 2)]) {
        const CheckNode& n = gl_.nodes[static_cast<size_t>(up / 2)];
        const Fixed a{int64_t{n.x} * kUnit, int64_t{n.y} * kUnit};
        const Fixed b{(int64_t{n.x} + n.dx) * kUnit, (int64_t{n.y} + n.dy) * kUnit};
        if (a == b) continue;
        path.emplace_back(up % 2 == 0 ? std::make_pair(a, b) : std::make_pair(b, a));
      }
      for (size_t g = first_of(k); g < first_of(k) + count_of(k); ++g) {
        if ((gl_.segs[g].linedef >= 0 && !level_.gl_only) || start(g) == end(g)) continue;
        long double best = kEndSlack;
        for (const auto& [a, b] : path) {
          const long double dx = static_cast<long double>(end(g).x - start(g).x);
          const long double dy = static_cast<long double>(end(g).y - start(g).y);
          if (dx * static_cast<long double>(b.x - a.x) + dy * static_cast<long double>(b.y - a.y) <= 0) continue;
          const long double off = std::max(std::fabs(units_off(cross(a, b, start(g)), a, b)),
                                           std::fabs(units_off(cross(a, b, end(g)), a, b)));
          if (off >= best) continue;
          best = off;
          set_line(g, a, b);
        }
      }
    }
    if (level_.gl_only) return;
    // Extended nodes that hold split vertices exactly: the tree was still
    // cut along whole-unit partition lines, through the rounded ends of the
    // segs that made them, and the vanilla judgement of the same leaf
    // rounds those ends. A real seg then bounds its subsector by the line
    // of its normal seg's rounded ends too, the third line.
    const bool exact = !level_.exact_vertices.empty();
    if (exact) {
      alt_lines_.assign(gl_.segs.size() * 4, 0);
      for (size_t i = 0; i < gl_.segs.size(); ++i) {
        if (!seg_ok_[i]) continue;
        alt_lines_[4 * i] = start(i).x;
        alt_lines_[4 * i + 1] = start(i).y;
        alt_lines_[4 * i + 2] = end(i).x;
        alt_lines_[4 * i + 3] = end(i).y;
      }
    }
    for (size_t k = 0; k < gl_.subsectors.size(); ++k) {
      int64_t nfirst = 0;
      int64_t ncount = 0;
      if (!leaf_ok_[k] || !v_.subsector_segs(k, &nfirst, &ncount)) continue;
      for (size_t g = first_of(k); g < first_of(k) + count_of(k); ++g) {
        const GlSeg& s = gl_.segs[g];
        if (s.linedef < 0) continue;
        for (int64_t i = 0; i < ncount; ++i) {
          const CheckSeg& n = level_.segs[static_cast<size_t>(nfirst + i)];
          if (n.linedef != s.linedef || n.side != s.side || !on_seg(n, start(g)) || !on_seg(n, end(g))) continue;
          const Fixed a = normal_at(n.v1);
          const Fixed b = normal_at(n.v2);
          if (!(a == b)) set_line(g, a, b);
          const GeoPoint ra = v_.point(n.v1);
          const GeoPoint rb = v_.point(n.v2);
          if (exact && !(ra.x == rb.x && ra.y == rb.y)) {
            alt_lines_[4 * g] = ra.x * kUnit;
            alt_lines_[4 * g + 1] = ra.y * kUnit;
            alt_lines_[4 * g + 2] = rb.x * kUnit;
            alt_lines_[4 * g + 3] = rb.y * kUnit;
          }
          break;
        }
      }
    }
  }
  void set_line(size_t g, Fixed a, Fixed b) {
    lines_[4 * g] = a.x;
    lines_[4 * g + 1] = a.y;
    lines_[4 * g + 2] = b.x;
    lines_[4 * g + 3] = b.y;
  }
  Fixed line_start(size_t g) const { return Fixed{lines_[4 * g], lines_[4 * g + 1]}; }
  Fixed line_end(size_t g) const { return Fixed{lines_[4 * g + 2], lines_[4 * g + 3]}; }
  // A third line of each seg (its own where it has none), without normal
  // nodes or beside extended ones that hold split vertices exactly: see
  // find_lines.
  std::pair<Fixed, Fixed> alt_line(size_t g) const {
    if (alt_lines_.empty()) return {start(g), end(g)};
    return {Fixed{alt_lines_[4 * g], alt_lines_[4 * g + 1]}, Fixed{alt_lines_[4 * g + 2], alt_lines_[4 * g + 3]}};
  }

  // Each subsector a closed ring, every vertex on the inner side (the
  // right) of every seg's line, or less than a unit beyond it.
  void check_rings() {
    ring_ok_.assign(gl_.subsectors.size(), 0);
    int64_t work = 0;
    for (size_t k = 0; k < gl_.subsectors.size(); ++k) {
      if (!leaf_ok_[k]) continue;
      const size_t first = static_cast<size_t>(gl_.subsectors[k].first_seg);
      const size_t count = static_cast<size_t>(gl_.subsectors[k].seg_count);
      bool closed = true;
      for (size_t i = 0; i < count && closed; ++i) {
        const size_t s = first + i;
        const size_t next = first + (i + 1) % count;
        if (end(s) == start(next)) continue;
        closed = false;
        v_.faults.add(kGlNotClosed, [&] {
          return validate_fmt("GL subsector %zu: seg %zu ends at %s, seg %zu starts at %s", k, s, where(end(s)).c_str(),
                              next, where(start(next)).c_str());
        });
      }
      if (!closed) continue;
      work += static_cast<int64_t>(count * count);
      if (work > kValidateMostWork) {
        v_.not_judged(validate_fmt("the convexity of GL subsectors from %zu on, beyond the %lld steps a level is given",
                                   k, static_cast<long long>(kValidateMostWork)));
        return;
      }
      bool convex = true;
      for (size_t i = 0; i < count && convex; ++i) {
        if (start(first + i) == end(first + i) || retraced(k, first + i)) continue;
        const Fixed a = line_start(first + i);
        const Fixed b = line_end(first + i);
        const Fixed own_a = start(first + i);
        const Fixed own_b = end(first + i);
        for (size_t j = 0; j < count; ++j) {
          const Fixed p = end(first + j);
          const __int128 c = cross(a, b, p);
          if (c <= 0 || units_off(c, a, b) < 1) continue;
          const __int128 own = cross(own_a, own_b, p);
          if (own <= 0 || units_off(own, own_a, own_b) < 1) continue;
          const auto [alt_a, alt_b] = alt_line(first + i);
          const __int128 alt = cross(alt_a, alt_b, p);
          if (alt <= 0 || units_off(alt, alt_a, alt_b) < 1) continue;
          convex = false;
          v_.faults.add(kGlNotConvex, [&] {
            return validate_fmt("GL subsector %zu: the end %s of seg %zu lies %.2Lf units on the outer side of the line of "
                                "seg %zu",
                                k, where(p).c_str(), first + j, units_off(c, a, b), first + i);
          });
          break;
        }
      }
      ring_ok_[k] = convex ? 1 : 0;
    }
  }

  void check_partners() {
    for (size_t i = 0; i < gl_.segs.size(); ++i) {
      const GlSeg& s = gl_.segs[i];
      if (s.partner < 0 || static_cast<size_t>(s.partner) >= gl_.segs.size()) continue;
      const size_t p = static_cast<size_t>(s.partner);
      if (gl_.segs[p].partner != static_cast<int64_t>(i)) {
        v_.faults.add(kGlPartnerNotMutual, [&] {
          return validate_fmt("GL seg %zu names partner %zu, which names %lld", i, p,
                              static_cast<long long>(gl_.segs[p].partner));
        });
        continue;
      }
      if (!seg_ok_[i] || !seg_ok_[p] || i > p) continue;
      if (start(p) == end(i) && end(p) == start(i)) continue;
      v_.faults.add(kGlPartnerStretch, [&] {
        return validate_fmt("GL seg %zu runs %s -> %s, its partner %zu %s -> %s", i, where(start(i)).c_str(),
                            where(end(i)).c_str(), p, where(start(p)).c_str(), where(end(p)).c_str());
      });
    }
  }

  // No two closed convex GL subsectors overlap by a unit or more: for each
  // pair whose boxes meet, some seg of one has every vertex of the other on
  // its outer side, or less than a unit inside it (two convex rings that
  // no such line separates share an area).
  void check_overlaps() {
    struct Extent {
      int64_t xmin, xmax, ymin, ymax;
      size_t k;
    };
    std::vector<Extent> boxes;
    for (size_t k = 0; k < gl_.subsectors.size(); ++k) {
      if (!ring_ok_[k]) continue;
      Extent e{INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN, k};
      for (size_t i = first_of(k); i < first_of(k) + count_of(k); ++i) {
        const Fixed p = start(i);
        e.xmin = std::min(e.xmin, p.x), e.xmax = std::max(e.xmax, p.x);
        e.ymin = std::min(e.ymin, p.y), e.ymax = std::max(e.ymax, p.y);
      }
      boxes.push_back(e);
    }
    std::sort(boxes.begin(), boxes.end(), [](const Extent& a, const Extent& b) { return a.xmin < b.xmin; });
    int64_t work = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      for (size_t j = i + 1; j < boxes.size() && boxes[j].xmin < boxes[i].xmax - kUnit; ++j) {
        const Extent& a = boxes[i];
        const Extent& b = boxes[j];
        if (b.ymin >= a.ymax - kUnit || a.ymin >= b.ymax - kUnit || b.xmax <= a.xmin + kUnit) continue;
        const int64_t sizes = static_cast<int64_t>(count_of(a.k) + count_of(b.k));
        work += sizes * sizes;
        if (work > kValidateMostWork) {
          v_.not_judged(validate_fmt("whether GL subsectors overlap, beyond the %lld steps a level is given",
                                     static_cast<long long>(kValidateMostWork)));
          return;
        }
        if (separated(a.k, b.k) || separated(b.k, a.k)) continue;
        const size_t lo = std::min(a.k, b.k);
        const size_t hi = std::max(a.k, b.k);
        v_.faults.add(kGlOverlap, [&] {
          return validate_fmt("GL subsectors %zu and %zu: no seg of either keeps the other on its outer side", lo, hi);
        });
      }
    }
  }

  // True when GL seg g of subsector k is a miniseg that runs back over
  // the stretch of the real seg before it, and the seg after it is real and
  // runs that stretch again: two linedefs over one stretch, both walls of
  // the leaf, which a ring can only list in turn. The way back bounds no
  // area; its line, facing out of the ring, is no edge of the polygon.
  bool retraced(size_t k, size_t g) const {
    const size_t first = first_of(k);
    const size_t count = count_of(k);
    if (count < 3 || gl_.segs[g].linedef >= 0) return false;
    const size_t before = first + (g - first + count - 1) % count;
    const size_t after = first + (g - first + 1) % count;
    return gl_.segs[before].linedef >= 0 && gl_.segs[after].linedef >= 0 && start(before) == end(g) &&
           end(before) == start(g) && start(after) == end(g) && end(after) == start(g);
  }

  size_t first_of(size_t k) const { return static_cast<size_t>(gl_.subsectors[k].first_seg); }
  size_t count_of(size_t k) const { return static_cast<size_t>(gl_.subsectors[k].seg_count); }

  // True when some seg of ring p, by its own line or the line it bounds
  // its subsector by, has every vertex of ring q beyond its inner side by
  // less than a unit, or on its outer side.
  bool separated(size_t p, size_t q) const {
    for (size_t i = first_of(p); i < first_of(p) + count_of(p); ++i) {
      if (start(i) == end(i) || retraced(p, i)) continue;
      for (const auto& [a, b] :
           {std::make_pair(start(i), end(i)), std::make_pair(line_start(i), line_end(i)), alt_line(i)}) {
        bool apart = true;
        for (size_t j = first_of(q); j < first_of(q) + count_of(q) && apart; ++j) {
          const __int128 c = cross(a, b, start(j));
          apart = c >= 0 || units_off(c, a, b) > -1;
        }
        if (apart) return true;
      }
    }
    return false;
  }

  // The real GL segs of subsector k and the normal segs of subsector k:
  // each GL seg lies on a normal seg of the same linedef side, and the
  // pieces on each normal seg run from its start to its end, each starting
  // where the one before ended (the normal seg's ends within kEndSlack,
  // since a vanilla split vertex is rounded).
  void check_coverage() {
    if (gl_.subsectors.size() != level_.ssectors.size()) return;
    int64_t work = 0;
    for (size_t k = 0; k < gl_.subsectors.size(); ++k) {
      int64_t nfirst = 0;
      int64_t ncount = 0;
      if (!leaf_ok_[k] || !v_.subsector_segs(k, &nfirst, &ncount)) continue;
      const size_t first = static_cast<size_t>(gl_.subsectors[k].first_seg);
      const size_t count = static_cast<size_t>(gl_.subsectors[k].seg_count);
      work += static_cast<int64_t>(count) * ncount;
      if (work > kValidateMostWork) {
        v_.not_judged(validate_fmt("whether GL segs from subsector %zu on cover the normal segs, beyond the %lld steps "
                                   "a level is given",
                                   k, static_cast<long long>(kValidateMostWork)));
        return;
      }
      // The GL pieces on each normal seg, by their distance along it.
      std::vector<std::vector<std::pair<long double, size_t>>> pieces(static_cast<size_t>(ncount));
      for (size_t g = first; g < first + count; ++g) {
        const GlSeg& s = gl_.segs[g];
        if (s.linedef < 0) continue;
        const Fixed a = start(g);
        const Fixed b = end(g);
        int64_t found = -1;
        for (int64_t i = 0; i < ncount && found < 0; ++i) {
          const CheckSeg& n = level_.segs[static_cast<size_t>(nfirst + i)];
          if (n.linedef != s.linedef || n.side != s.side) continue;
          if (on_seg(n, a) && on_seg(n, b)) found = i;
        }
        if (found < 0) {
          v_.faults.add(kGlStraySeg, [&] {
            return validate_fmt("GL subsector %zu: GL seg %zu of linedef %d side %d, %s -> %s", k, g, s.linedef,
                                s.side, where(a).c_str(), where(b).c_str());
          });
          continue;
        }
        pieces[static_cast<size_t>(found)].emplace_back(along(level_.segs[static_cast<size_t>(nfirst + found)], a), g);
      }
      for (int64_t i = 0; i < ncount; ++i) {
        const size_t seg = static_cast<size_t>(nfirst + i);
        const CheckSeg& n = level_.segs[seg];
        std::vector<std::pair<long double, size_t>>& on = pieces[static_cast<size_t>(i)];
        std::sort(on.begin(), on.end());
        const Fixed ns = normal_at(n.v1);
        const Fixed ne = normal_at(n.v2);
        std::string gap;
        if (on.empty()) {
          gap = "no GL seg lies on it";
        } else if (units_apart(start(on.front().second), ns) >= kEndSlack) {
          gap = "its first GL piece starts at " + where(start(on.front().second));
        } else if (units_apart(end(on.back().second), ne) >= kEndSlack) {
          gap = "its last GL piece ends at " + where(end(on.back().second));
        } else {
          for (size_t j = 0; j < on.size(); ++j) {
            const size_t g = on[j].second;
            if (units_apart(ns, ne) >= 2 * kEndSlack && along(n, end(g)) <= along(n, start(g))) {
              gap = validate_fmt("GL seg %zu runs against it", g);
              break;
            }
            if (j + 1 < on.size() && !(end(g) == start(on[j + 1].second))) {
              gap = validate_fmt("GL seg %zu ends at %s, the next piece %zu starts at %s", g, where(end(g)).c_str(),
                                 on[j + 1].second, where(start(on[j + 1].second)).c_str());
              break;
            }
          }
        }
        if (gap.empty()) continue;
        v_.faults.add(kGlNotCovered, [&] {
          return validate_fmt("subsector %zu: seg %zu (linedef %d side %d) from %s to %s: %s", k, seg, n.linedef, n.side,
                              where(ns).c_str(), where(ne).c_str(), gap.c_str());
        });
      }
    }
  }

  // A vertex of the normal segs: exact where extended nodes give it so,
  // else its whole units (a vanilla split vertex is rounded in the file).
  Fixed normal_at(int32_t v) const {
    const size_t i = static_cast<size_t>(v);
    if (2 * i + 1 < level_.exact_vertices.size()) {
      return Fixed{level_.exact_vertices[2 * i], level_.exact_vertices[2 * i + 1]};
    }
    const GeoPoint p = v_.point(v);
    return Fixed{p.x * kUnit, p.y * kUnit};
  }

  // True when p lies within kEndSlack of the normal seg n (of its line,
  // and no more than that past either end).
  bool on_seg(const CheckSeg& n, Fixed p) const {
    const Fixed a = normal_at(n.v1);
    const Fixed b = normal_at(n.v2);
    if (a == b) return units_apart(a, p) < kEndSlack;
    if (std::fabs(units_off(cross(a, b, p), a, b)) >= kEndSlack) return false;
    const long double t = along(n, p);
    return t > -kEndSlack && t < units_apart(a, b) + kEndSlack;
  }

  // The distance of p's foot along the normal seg n from its start, in units.
  long double along(const CheckSeg& n, Fixed p) const {
    const Fixed a = normal_at(n.v1);
    const Fixed b = normal_at(n.v2);
    const long double dx = static_cast<long double>(b.x - a.x);
    const long double dy = static_cast<long double>(b.y - a.y);
    const long double length = std::sqrt(dx * dx + dy * dy);
    if (length == 0) return 0;
    return (dx * static_cast<long double>(p.x - a.x) + dy * static_cast<long double>(p.y - a.y)) / length / kUnit;
  }

  ValidateLevel& v_;
  const LevelLumps& level_;
  const GlNodes& gl_;
  std::vector<uint8_t> seg_ok_;
  std::vector<uint8_t> leaf_ok_;
  std::vector<uint8_t> ring_ok_;
  std::vector<int64_t> lines_;  // per GL seg: the line it bounds by, x and y of two points
  std::vector<int64_t> alt_lines_;  // without normal nodes, or with exact split vertices, per GL seg: a third line, as lines_; else empty
  bool same_tree_ = false;
  bool own_tree_ = false;  // without normal nodes: the GL tree is a sound tree of its own
};

}  // namespace

void validate_gl(ValidateLevel& v) {
  if (v.level.gl.marker.empty()) return;
  GlCheck check(v);
  check.run();
  // The grid points go to the closed convex subsectors of a tree that is
  // the normal one.
  v.gl_leaf_ok.assign(v.level.gl.subsectors.size(), 0);
  if (!check.same_tree()) return;
  for (size_t k = 0; k < v.gl_leaf_ok.size(); ++k) v.gl_leaf_ok[k] = check.ring_ok(k) ? 1 : 0;
}

void validate_gl_point(ValidateLevel& v, int32_t fx, int32_t fy, int32_t k) {
  if (k < 0 || static_cast<size_t>(k) >= v.gl_leaf_ok.size() || !v.gl_leaf_ok[static_cast<size_t>(k)]) return;
  const GlNodes& gl = v.level.gl;
  const CheckSubsector& ss = gl.subsectors[static_cast<size_t>(k)];
  v.gl_point_work += ss.seg_count;
  if (v.gl_point_work > kValidateMostWork) {
    if (!v.gl_points_cut) v.not_judged("grid points in GL subsectors beyond the work a level is given");
    v.gl_points_cut = true;
    return;
  }
  const Fixed p{fx, fy};
  auto at = [&](int64_t ref) {
    const size_t i = static_cast<size_t>(ref);
    if (i < gl.own_vertices) {
      const Vertex& q = v.level.vertices[i];
      return Fixed{int64_t{q.x} * kUnit, int64_t{q.y} * kUnit};
    }
    return Fixed{gl.vertices[2 * (i - gl.own_vertices)], gl.vertices[2 * (i - gl.own_vertices) + 1]};
  };
  // Inside the closed ring (its winding number about the point, exactly),
  // or less than a unit from the nearest of its segs. The ring is convex
  // only within a unit of the lines it bounds by, so the line of a short
  // seg, carried across the subsector, may pass points well inside it.
  ++v.report->gl_points;
  int winding = 0;
  long double nearest = 0;
  int32_t nearest_seg = -1;
  for (int32_t i = ss.first_seg; i < ss.first_seg + ss.seg_count; ++i) {
    const GlSeg& s = gl.segs[static_cast<size_t>(i)];
    const Fixed a = at(s.v1);
    const Fixed b = at(s.v2);
    const __int128 c = cross(a, b, p);
    if (a.y <= p.y && b.y > p.y && c > 0) ++winding;
    if (a.y > p.y && b.y <= p.y && c < 0) --winding;
    // The distance to the seg itself, not to its line.
    const long double dx = static_cast<long double>(b.x - a.x);
    const long double dy = static_cast<long double>(b.y - a.y);
    const long double px = static_cast<long double>(p.x - a.x);
    const long double py = static_cast<long double>(p.y - a.y);
    const long double len2 = dx * dx + dy * dy;
    const long double t = len2 == 0 ? 0 : std::clamp((px * dx + py * dy) / len2, 0.0L, 1.0L);
    const long double distance = std::sqrt((px - t * dx) * (px - t * dx) + (py - t * dy) * (py - t * dy)) / kUnit;
    if (nearest_seg < 0 || distance < nearest) {
      nearest = distance;
      nearest_seg = i;
    }
  }
  if (winding != 0 || nearest_seg < 0 || nearest < 1) return;
  v.faults.add(kGlPointOutside, [&] {
    return validate_fmt("(%.1f, %.1f): the normal walk places it in subsector %d, outside that GL subsector, %.2Lf units "
                        "from its nearest GL seg %d",
                        as_units(fx), as_units(fy), k, nearest, nearest_seg);
  });
}
