// The fast search's gathered run: a node's segs copied once into
// contiguous arrays of endpoints and angles, longest first, in spatial
// groups for a large run, as the choice (search.cpp) and the convexity
// test (convexity.cpp) classify them; and the lines a run repeats.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nodes/internal.h"
#include "nodes/search.h"
#include "nodes/testing.h"

void NodesSearchFree::operator()(NodesSearch* search) const { delete search; }

namespace nodes_search {

namespace {

// Runs whose box has an area below this hold their coordinates as 16-bit
// integers from the box's corner: every side value then fits 32 bits.
constexpr int64_t kLocalArea = int64_t{1} << 29;
constexpr int32_t kLocalSide = 32767;  // and whose sides are at most this long, as 16-bit values
constexpr int32_t kRepeatsFrom = 64;  // smaller runs do not look for repeated lines
constexpr size_t kPad = 8;            // small runs' arrays are padded to a multiple of this
constexpr int32_t kGroupFrom = 1024;  // runs from this size are classified in groups
constexpr size_t kLoose = 256;        // the longest segs of a grouped run, at least, stand alone

// The bits of v spread to the even bit positions.
uint64_t spread_bits(uint32_t v) {
  uint64_t x = v & 0xFFFFu;
  x = (x | x << 8) & 0x00FF00FFu;
  x = (x | x << 4) & 0x0F0F0F0Fu;
  x = (x | x << 2) & 0x33333333u;
  x = (x | x << 1) & 0x55555555u;
  return x;
}

// The order of a grouped run, from its longest-first order in g.order: the
// longest segs stand alone, at least kLoose of them and every one much
// longer than a group is wide; the others follow cell by cell of a grid of
// about one cell per 16 segs over the run's box, the cells in the order of
// a Z-shaped curve, so that each run of kGroup of them lies close together.
// (A counting sort by cell; within a cell the segs keep their order.)
void order_grouped(NodesSearch& g, int32_t xmin, int32_t xmax, int32_t ymin, int32_t ymax) {
  const size_t count = static_cast<size_t>(g.n);
  // A group of kGroup segs spread evenly over the box covers about this
  // width; segs more than twice as long would widen their group's box.
  const double area = static_cast<double>(xmax - xmin) * static_cast<double>(ymax - ymin);
  const int64_t width = static_cast<int64_t>(std::sqrt(area * kGroup / static_cast<double>(g.n))) + 1;
  size_t loose = 0;
  for (size_t i = 0; i < count; ++i) loose += g.length[i] > 2 * width;
  loose = std::min(count, std::max<size_t>(loose, kLoose));
  // 2^bits cells on a side: 4^bits cells, at least one per 16 segs.
  int32_t bits = 1;
  while (bits < 8 && (size_t{1} << (2 * bits)) * 16 < count) ++bits;
  const int32_t x_shift = std::max(0, static_cast<int32_t>(std::bit_width(static_cast<uint32_t>(xmax - xmin))) - bits);
  const int32_t y_shift = std::max(0, static_cast<int32_t>(std::bit_width(static_cast<uint32_t>(ymax - ymin))) - bits);
  std::vector<int32_t>& starts = g.cell_starts;
  starts.assign((size_t{1} << (2 * bits)) + 1, 0);
  g.keys.resize(count);
  for (size_t k = loose; k < count; ++k) {
    const size_t i = static_cast<size_t>(g.order[k]);
    const uint32_t mx = static_cast<uint32_t>(g.start[i].x + g.end[i].x - 2 * xmin) >> 1;
    const uint32_t my = static_cast<uint32_t>(g.start[i].y + g.end[i].y - 2 * ymin) >> 1;
    const uint64_t cell = spread_bits(mx >> x_shift) | spread_bits(my >> y_shift) << 1;
    g.keys[k] = cell;
    ++starts[cell + 1];
  }
  for (size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
  g.grouped_order.resize(count);
  for (size_t k = loose; k < count; ++k) g.grouped_order[loose + static_cast<size_t>(starts[g.keys[k]]++)] = g.order[k];
  std::copy(g.grouped_order.begin() + static_cast<std::ptrdiff_t>(loose), g.grouped_order.end(),
            g.order.begin() + static_cast<std::ptrdiff_t>(loose));
  g.loose = static_cast<int32_t>(loose);
}

// The box of each group of a grouped run, from the gathered arrays:
// ends(i, x1, y1, x2, y2) gives the ends of gathered seg i.
template <class T, class Ends>
void box_groups(const NodesSearch& g, Ends ends, GroupBoxes<T>& boxes) {
  const size_t groups = static_cast<size_t>((g.n - g.loose + kGroup - 1) / kGroup);
  boxes.resize(groups);
  for (size_t k = 0; k < groups; ++k) {
    const size_t from = static_cast<size_t>(g.loose) + k * kGroup;
    const size_t to = std::min(from + kGroup, static_cast<size_t>(g.n));
    T x1, y1, x2, y2;
    ends(from, x1, y1, x2, y2);
    T xlo = x1, xhi = xlo, ylo = y1, yhi = ylo;
    for (size_t i = from; i < to; ++i) {
      ends(i, x1, y1, x2, y2);
      xlo = std::min({xlo, x1, x2});
      xhi = std::max({xhi, x1, x2});
      ylo = std::min({ylo, y1, y2});
      yhi = std::max({yhi, y1, y2});
    }
    boxes.xlo[k] = xlo;
    boxes.xhi[k] = xhi;
    boxes.ylo[k] = ylo;
    boxes.yhi[k] = yhi;
    boxes.size[k] = static_cast<T>(to - from);
  }
}

}  // namespace

NodesSearch& gathered(NodesBuild& build) {
  if (build.search == nullptr) build.search.reset(new NodesSearch);
  return *build.search;
}

void gather(const NodesBuild& build, const BspNode* node, NodesSearch& g, Order order_of_segs) {
  const bool longest_first = order_of_segs != Order::kRun;
  g.node = node;
  g.first = node->segs;
  g.divisions = build.divisions;
  g.gathered_order = order_of_segs;
  g.repeats_marked = false;
  g.counted = false;
  constexpr int32_t kClasses = 64;
  const int32_t n = std::max<int32_t>(node->seg_count, 0);
  const size_t count = static_cast<size_t>(n);
  g.n = n;
  g.segs.resize(count);
  g.start.resize(count);
  g.end.resize(count);
  g.angle.resize(count);
  g.length_class.resize(count);
  g.length.resize(count);
  // The run's box is the node's: the division that made the node took it
  // from the same segs (and the build's start from the root's), and
  // nothing moves a seg's ends between then and the node's own division.
  const int32_t xmin = node->xmin, xmax = node->xmax, ymin = node->ymin, ymax = node->ymax;
  const WorkSeg* seg = node->segs;
  for (size_t i = 0; i < count; ++i, seg = seg->next) {
    const NodesVertex& p = nodes_vertex(build, seg->v1);
    const NodesVertex& q = nodes_vertex(build, seg->v2);
    g.segs[i] = seg;
    g.start[i] = p;
    g.end[i] = q;
    g.angle[i] = seg->angle;
    const int64_t dx = int32_t{q.x} - p.x, dy = int32_t{q.y} - p.y;
    g.length[i] = dx * dx + dy * dy;
  }
  g.order.resize(count);
  g.grouped = order_of_segs == Order::kGrouped && n > 0;
  g.loose = n;
  if (longest_first) {
    // The classes and their counts, apart from the walk along the list;
    // four tallies in turn, so that segs of one class in a row do not wait
    // on each other's count. Then a counting sort by class.
    int32_t tally[4][kClasses + 1] = {};
    for (size_t i = 0; i < count; ++i) {
      const int32_t length_class =
          kClasses - 1 - static_cast<int32_t>(std::bit_width(static_cast<uint64_t>(g.length[i])));
      g.length_class[i] = length_class;
      ++tally[i & 3][length_class + 1];
    }
    int32_t first[kClasses + 1];
    first[0] = 0;
    for (int32_t k = 0; k < kClasses; ++k)
      first[k + 1] = first[k] + tally[0][k + 1] + tally[1][k + 1] + tally[2][k + 1] + tally[3][k + 1];
    for (size_t i = 0; i < count; ++i) g.order[static_cast<size_t>(first[g.length_class[i]]++)] = static_cast<int32_t>(i);
  } else {
    for (size_t i = 0; i < count; ++i) g.order[i] = static_cast<int32_t>(i);
  }
  // All the square roots at once, apart from the loops that use them. A
  // squared length q of 16-bit ends is below 2^33, and then the double
  // square root, truncated, is floor(sqrt(q)) exactly (nodes_floor_sqrt
  // without its checks): q converts exactly, and when q is not a square
  // its root lies more than 1 / (2 sqrt(q) + 2) > 2^-18 below the next
  // integer, far more than the half unit (below 2^-36) by which the
  // correctly rounded root can be off.
  size_t i = 0;
#if defined(__SSE2__)
  // Two at a time: the roots are below 2^17, so truncating them to 32 bits
  // loses nothing.
  for (; i + 2 <= count; i += 2) {
    const __m128d q = _mm_set_pd(static_cast<double>(g.length[i + 1]), static_cast<double>(g.length[i]));
    const __m128i r = _mm_cvttpd_epi32(_mm_sqrt_pd(q));
    g.length[i] = _mm_cvtsi128_si32(r);
    g.length[i + 1] = _mm_cvtsi128_si32(_mm_srli_si128(r, 4));
  }
#endif
  for (; i < count; ++i) g.length[i] = static_cast<int64_t>(std::sqrt(static_cast<double>(g.length[i])));
  if (g.grouped) order_grouped(g, xmin, xmax, ymin, ymax);  // from the lengths: after the roots

  g.local = n > 0 && xmax - xmin <= kLocalSide && ymax - ymin <= kLocalSide &&
            int64_t{xmax - xmin} * (ymax - ymin) < kLocalArea;
  g.x0 = xmin;
  g.y0 = ymin;
  // A small run of doubles is padded to whole vectors with copies of its
  // first seg, which count_every takes back out; packed segs need no
  // padding, their vector steps leaving out the lanes past the last seg.
  const size_t room = longest_first || count == 0 || g.local ? count : (count + kPad - 1) / kPad * kPad;
  if (g.local) {
    PackedSegs& segs = g.local_segs;
    segs.resize(room);
    for (size_t k = 0; k < room; ++k) {
      const size_t i = static_cast<size_t>(g.order[k < count ? k : 0]);
      segs.p1[k] = PackedSegs::pack(g.start[i].x - g.x0, g.start[i].y - g.y0);
      segs.p2[k] = PackedSegs::pack(g.end[i].x - g.x0, g.end[i].y - g.y0);
      segs.angle[k] = g.angle[i];
    }
    if (g.grouped) {
      auto ends = [&segs](size_t i, int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2) {
        x1 = PackedSegs::x_of(segs.p1[i]);
        y1 = PackedSegs::y_of(segs.p1[i]);
        x2 = PackedSegs::x_of(segs.p2[i]);
        y2 = PackedSegs::y_of(segs.p2[i]);
      };
      box_groups(g, ends, g.local_groups);
    }
  } else {
    SegArrays<double>& segs = g.wide_segs;
    segs.resize(room);
    for (size_t k = 0; k < room; ++k) {
      const size_t i = static_cast<size_t>(g.order[k < count ? k : 0]);
      segs.x1[k] = g.start[i].x;
      segs.y1[k] = g.start[i].y;
      segs.x2[k] = g.end[i].x;
      segs.y2[k] = g.end[i].y;
      segs.angle[k] = g.angle[i];
    }
    if (g.grouped) {
      auto ends = [&segs](size_t i, double& x1, double& y1, double& x2, double& y2) {
        x1 = segs.x1[i];
        y1 = segs.y1[i];
        x2 = segs.x2[i];
        y2 = segs.y2[i];
      };
      box_groups(g, ends, g.wide_groups);
    }
  }
}

void gather_again(const NodesBuild& build, const BspNode* node, NodesSearch& g, Order order_of_segs) {
  if (g.node == node && g.first == node->segs && g.n == node->seg_count && g.divisions == build.divisions &&
      g.gathered_order == order_of_segs)
    return;
  gather(build, node, g, order_of_segs);
}

Order large_run_order(const NodesBuild& build, const BspNode* node) {
  const int32_t from = build.hooks != nullptr && build.hooks->group_from > 0 ? build.hooks->group_from : kGroupFrom;
  return node->seg_count >= from ? Order::kGrouped : Order::kLongestFirst;
}

// Marks in g.skip the candidates that classify every seg exactly as an
// earlier candidate of the run does, and so can never be chosen over it:
// axis-aligned segs on the same line, in the same direction, with the same
// angle. Against such a line (A or B zero, pd the seg's length exactly) a
// point is off the line when it is at least one unit away, whatever the
// seg's length, so the coefficients of the two candidates differ by a
// factor that changes no class, no angle test, and no split point.
void mark_repeated_lines(NodesSearch& g) {
  // Lines already met, by direction, place and angle, in a small table of
  // open addressing (0 marks a free entry).
  if (g.repeats_marked) return;
  g.repeats_marked = true;
  std::vector<uint64_t>& table = g.line_table;
  g.skip.assign(static_cast<size_t>(g.n), 0);
  if (g.n < kRepeatsFrom) return;
  const int bits = std::bit_width(static_cast<uint32_t>(g.n)) + 1;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  if (table.size() <= mask) table.assign(static_cast<size_t>(mask) + 1, 0);
  g.line_slots.clear();
  for (size_t i = 0; i < static_cast<size_t>(g.n); ++i) {
    const NodesVertex& p = g.start[i];
    const NodesVertex& q = g.end[i];
    if ((p.x == q.x) == (p.y == q.y)) continue;  // slanted, or of zero length
    const uint64_t direction = p.y == q.y ? (p.x < q.x ? 0 : 1) : (p.y < q.y ? 2 : 3);
    const uint64_t place = static_cast<uint64_t>((p.y == q.y ? p.y : p.x) + 32768);
    const uint64_t key = ((direction << 16 | place) << 16 | g.angle[i]) + 1;
    for (uint64_t slot = (key * 0x9E3779B97F4A7C15u) >> (64 - bits);; slot = (slot + 1) & mask) {
      if (table[slot] == 0) {
        table[slot] = key;
        g.line_slots.push_back(slot);
        break;
      }
      if (table[slot] == key) {
        g.skip[i] = 1;
        break;
      }
    }
  }
  for (const uint64_t slot : g.line_slots) table[static_cast<size_t>(slot)] = 0;
}

}  // namespace nodes_search
