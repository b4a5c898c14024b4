// The partition search and the convexity test as builds run them.
//
// The choice gives the answer of nodes_choose_plain: the same
// classification, the same exact score, the earliest candidate winning a
// tie, the same rule for candidates that divide nothing. It gets there
// without classifying every pair:
//  - the run is gathered once per node into contiguous arrays of endpoint
//    coordinates and angles, longest segs first: 32-bit integers from the
//    corner of the run's box when the box is small enough for every side
//    value to fit 32 bits, doubles otherwise. Every candidate is classified
//    against them in a tight loop without branches, which vectorises. A
//    run that its convexity test gathered just before is not gathered
//    again: nothing changes a run between its test and its choice but a
//    division, which the build counts;
//  - a candidate that lies on the same axis-aligned line as an earlier one,
//    in the same direction and with the same angle, classifies every seg as
//    that one does, and is passed over;
//  - a few candidates spread over the run are counted first, so that a good
//    score is known early;
//  - every other candidate stops being counted as soon as it cannot beat
//    the best dividing candidate found, whatever the segs not yet classified
//    do: its splits alone, or its splits with the sides it has counted, cap
//    its final score. A line is likelier to cross a long seg, so the splits
//    that rule most candidates out show early;
//  - a large run keeps its longest segs apart and puts the others into
//    groups of segs that lie close together, each with the exact integer
//    (or exact double) box of its endpoints. The side value d = a*x + b*y +
//    c is linear, so over a box its least and greatest values are at two
//    corners that the signs of a and b name. When the greatest is at most
//    -pd, every endpoint in the group has d <= -pd and every seg of the
//    group goes right, whatever its angle, as nodes_select_side decides
//    with both ends off the line on the right; when the least is at least
//    pd, every seg goes left. Only the groups whose boxes reach into the
//    band -pd < d < pd, or across it, are classified seg by seg. The counts
//    are the seg-by-seg counts exactly; only the order in which segs are
//    counted differs, which the bound below does not depend on;
//  - a larger run still may be scored on several threads. Each takes
//    candidates a batch at a time, and cuts one short only when it cannot
//    beat a best that some thread has counted exactly (a real candidate's
//    exact score and index). Every thread offers the candidates that become
//    its best to a shared best that keeps the higher score, and of equal
//    scores the earlier candidate, so the shared best ends as the best of
//    all candidates under the plain search's order: no candidate that was
//    cut short could have taken its place, and every other was compared
//    with it. Which thread counts which candidate, and how far each gets,
//    changes only how much is counted, never the answer, so the output does
//    not depend on the number of threads.
// Only candidates that cannot win are cut short or passed over, so the
// answer is the plain search's.
//
// The convexity test only asks whether some pair fails, and stops at the
// first: small runs go pair by pair; a larger run is first tried against
// its first few segs straight from the list (a run that is not convex
// nearly always shows it there), and only then gathered as above.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "nodes/internal.h"
#include "nodes/testing.h"

// The classification loops are compiled twice: for the baseline processor
// and for processors with 256-bit vectors (AVX2). Each call takes the
// second where the processor has it, as the processor said when the program
// started (the compiler's own check, which also asks whether the system
// keeps the wide registers). Both compute the same exact values (AVX2
// brings no fused multiply-add), so the answer does not depend on it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
}  // namespace
#define KERNEL(result, name, params, args, body)                                \
  __attribute__((target("avx2"))) result name##_avx2 params { return body args; } \
  result name##_base params { return body args; }                               \
  result name params { return kHasAvx2 ? name##_avx2 args : name##_base args; }
#else
#define KERNEL(result, name, params, args, body) \
  result name params { return body args; }
#endif
// The loops the kernels call are compiled into each of their forms.
#if defined(__GNUC__) || defined(__clang__)
#define KERNEL_INLINE inline __attribute__((always_inline))
#else
#define KERNEL_INLINE inline
#endif

namespace {

constexpr int32_t kSeeds = 32;       // candidates counted before the rest
constexpr int32_t kFirstChunk = 16;  // segs classified before the first look at the bound
constexpr int32_t kChunk = 64;       // the most segs classified between looks
// Runs whose box has an area below this hold their coordinates as 32-bit
// integers from the box's corner: every side value then fits 32 bits.
constexpr int64_t kLocalArea = int64_t{1} << 29;
constexpr int32_t kRepeatsFrom = 64;  // smaller runs do not look for repeated lines
constexpr int32_t kSmallRun = 24;     // runs up to this size are tested for convexity pair by pair
constexpr int32_t kAllPairs = 64;     // runs up to this size count every candidate against every seg
constexpr size_t kPad = 8;            // their arrays are padded to a multiple of this
constexpr int32_t kGroupFrom = 1024;  // runs from this size are classified in groups
constexpr int32_t kGroup = 64;        // segs in a group
constexpr size_t kLoose = 256;        // the longest segs of a grouped run, at least, stand alone
constexpr int32_t kThreadsFrom = 1024;  // runs from this size are scored on the build's threads
constexpr int32_t kBatch = 8;           // candidates a thread takes at a time

// A candidate's line in the coordinates its segs are held in: the side
// value of a point is d = a*x + b*y + c, and pd is the floor of the line's
// exact length. Every value is exact: in double the side values of 16-bit
// points stay below 2^35; in int32 the run's box keeps them below 2^31.
template <class T>
struct Line {
  T a;
  T b;
  T c;
  T pd;
};

struct Counts {
  int64_t right = 0;
  int64_t left = 0;
  int64_t splits = 0;
};

// The best dividing candidate so far.
struct Best {
  int64_t score = -1;
  int32_t index = -1;

  // Whether candidate `candidate` of the run, with these counts so far and
  // `rest` segs still to be classified, can no longer take the best's
  // place. Its final score is at most product / divisor (truncated), with
  // the rest falling so as to balance the sides and splitting nothing; it
  // loses below the best score, and at the best score when it comes later
  // in the run. Compared without the division: product / divisor is below
  // the score exactly when product < score * divisor.
  bool beyond_reach(int64_t right, int64_t left, int64_t splits, int64_t rest, int32_t candidate) const {
    if (score < 0) return false;
    const int64_t total = right + left + rest;
    const int64_t to_right = std::clamp<int64_t>(total / 2 - right, 0, rest);
    const int64_t product = (right + to_right) * (left + rest - to_right) * 200;
    const int64_t divisor = (splits * 16) / 3 + 1;
    const int64_t edge = score * divisor;
    return product < edge || (candidate > index && product < edge + divisor);
  }
};

// Endpoints and angles of segs, one array per field, so that the
// classification loop runs over contiguous values.
template <class T>
struct SegArrays {
  std::vector<T> x1, y1, x2, y2, angle;

  void resize(size_t n) {
    for (auto* v : {&x1, &y1, &x2, &y2, &angle}) v->resize(n);
  }
};

// The boxes of the groups of a grouped run, one array per bound, and the
// number of segs in each group, in the coordinates of the segs.
template <class T>
struct GroupBoxes {
  std::vector<T> xlo, xhi, ylo, yhi, size;

  void resize(size_t n) {
    for (auto* v : {&xlo, &xhi, &ylo, &yhi, &size}) v->resize(n);
  }
};

// How a run's segs are ordered in the gathered arrays.
enum class Order {
  kRun,           // run order, padded (small runs)
  kLongestFirst,  // longest first
  kGrouped,       // the longest ones first, the rest in spatial groups
};

}  // namespace

// The node's run, gathered: one build's arrays, kept from node to node so
// that their room is taken once.
struct NodesSearch {
  int32_t n = 0;
  std::vector<const WorkSeg*> segs;   // run order
  std::vector<Vertex> start, end;     // run order
  std::vector<uint16_t> angle;        // run order
  std::vector<int32_t> length_class;  // run order
  std::vector<int64_t> length;        // run order: the floor of each seg's length
  std::vector<int32_t> order;         // run index of each seg in the arrays below
  std::vector<bool> skip;             // candidate counted already, or the same as an earlier one
  // The segs longest first, as 32-bit integers from the corner (x0, y0) of
  // the run's box when it is small enough (local), else as doubles.
  bool local = false;
  int32_t x0 = 0;
  int32_t y0 = 0;
  SegArrays<int32_t> local_segs;
  SegArrays<double> wide_segs;
  // Grouped runs: the first `loose` segs of the arrays stand alone, the
  // rest come in groups of kGroup (the last one may be smaller) that lie
  // close together, each with the box of its segs' endpoints.
  bool grouped = false;
  int32_t loose = 0;
  GroupBoxes<int32_t> local_groups;
  GroupBoxes<double> wide_groups;
  std::vector<uint64_t> keys;           // the cell of each seg while grouping
  std::vector<int32_t> cell_starts;     // where each cell's segs go
  std::vector<int32_t> grouped_order;   // the order being made
  // The run gathered last, and how: the arrays stay good for it until a
  // division changes the runs.
  const BspNode* node = nullptr;
  const WorkSeg* first = nullptr;
  uint64_t divisions = 0;
  Order gathered_order = Order::kRun;
  // Small runs: every candidate's line, and its counts.
  std::vector<Line<int32_t>> local_lines;
  std::vector<Line<double>> wide_lines;
  std::vector<Counts> counts;
  // The lines met so far by mark_repeated_lines, in open addressing.
  std::vector<uint64_t> line_table;
};

void NodesSearchFree::operator()(NodesSearch* search) const { delete search; }

namespace {

// The build's gathered arrays, made by its first search.
NodesSearch& gathered(NodesBuild& build) {
  if (build.search == nullptr) build.search.reset(new NodesSearch);
  return *build.search;
}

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

// The box of each group of a grouped run, from the gathered arrays.
template <class T>
void box_groups(const NodesSearch& g, const SegArrays<T>& segs, GroupBoxes<T>& boxes) {
  const size_t groups = static_cast<size_t>((g.n - g.loose + kGroup - 1) / kGroup);
  boxes.resize(groups);
  for (size_t k = 0; k < groups; ++k) {
    const size_t from = static_cast<size_t>(g.loose) + k * kGroup;
    const size_t to = std::min(from + kGroup, static_cast<size_t>(g.n));
    T xlo = segs.x1[from], xhi = xlo, ylo = segs.y1[from], yhi = ylo;
    for (size_t i = from; i < to; ++i) {
      xlo = std::min({xlo, segs.x1[i], segs.x2[i]});
      xhi = std::max({xhi, segs.x1[i], segs.x2[i]});
      ylo = std::min({ylo, segs.y1[i], segs.y2[i]});
      yhi = std::max({yhi, segs.y1[i], segs.y2[i]});
    }
    boxes.xlo[k] = xlo;
    boxes.xhi[k] = xhi;
    boxes.ylo[k] = ylo;
    boxes.yhi[k] = yhi;
    boxes.size[k] = static_cast<T>(to - from);
  }
}

// Gathers the node's run in the given order: run order for a small run;
// longest first (by the bit length of their squared length, which is near
// enough; segs of one class keep their run order); or grouped.
void gather(const NodesBuild& build, const BspNode* node, NodesSearch& g, Order order_of_segs) {
  const bool longest_first = order_of_segs != Order::kRun;
  g.node = node;
  g.first = node->segs;
  g.divisions = build.divisions;
  g.gathered_order = order_of_segs;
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
  int32_t first[kClasses + 1] = {};
  int32_t xmin = 32767, xmax = -32768, ymin = 32767, ymax = -32768;
  const WorkSeg* seg = node->segs;
  for (size_t i = 0; i < count; ++i, seg = seg->next) {
    const Vertex& p = nodes_vertex(build, seg->v1);
    const Vertex& q = nodes_vertex(build, seg->v2);
    g.segs[i] = seg;
    g.start[i] = p;
    g.end[i] = q;
    g.angle[i] = seg->angle;
    xmin = std::min<int32_t>({xmin, p.x, q.x});
    xmax = std::max<int32_t>({xmax, p.x, q.x});
    ymin = std::min<int32_t>({ymin, p.y, q.y});
    ymax = std::max<int32_t>({ymax, p.y, q.y});
    const int64_t dx = int64_t{q.x} - p.x, dy = int64_t{q.y} - p.y;
    const int32_t length_class =
        kClasses - 1 - static_cast<int32_t>(std::bit_width(static_cast<uint64_t>(dx * dx + dy * dy)));
    g.length_class[i] = length_class;
    g.length[i] = dx * dx + dy * dy;
    ++first[length_class + 1];
  }
  // All the square roots at once, apart from the loops that use them.
  for (size_t i = 0; i < count; ++i) g.length[i] = nodes_floor_sqrt(g.length[i]);
  g.order.resize(count);
  g.grouped = order_of_segs == Order::kGrouped && n > 0;
  g.loose = n;
  if (longest_first) {
    for (int32_t k = 0; k < kClasses; ++k) first[k + 1] += first[k];
    for (size_t i = 0; i < count; ++i) g.order[static_cast<size_t>(first[g.length_class[i]]++)] = static_cast<int32_t>(i);
    if (g.grouped) order_grouped(g, xmin, xmax, ymin, ymax);
  } else {
    for (size_t i = 0; i < count; ++i) g.order[i] = static_cast<int32_t>(i);
  }

  g.local = n > 0 && int64_t{xmax - xmin} * (ymax - ymin) < kLocalArea;
  g.x0 = xmin;
  g.y0 = ymin;
  // A small run is padded to whole vectors with copies of its first seg,
  // which count_every takes back out.
  const size_t room = longest_first || count == 0 ? count : (count + kPad - 1) / kPad * kPad;
  auto fill = [&g, count, room](auto& arrays, auto x_of, auto y_of) {
    arrays.resize(room);
    for (size_t k = 0; k < room; ++k) {
      const size_t i = static_cast<size_t>(g.order[k < count ? k : 0]);
      arrays.x1[k] = x_of(g.start[i].x);
      arrays.y1[k] = y_of(g.start[i].y);
      arrays.x2[k] = x_of(g.end[i].x);
      arrays.y2[k] = y_of(g.end[i].y);
      arrays.angle[k] = g.angle[i];
    }
  };
  if (g.local) {
    fill(g.local_segs, [&g](int32_t x) { return x - g.x0; }, [&g](int32_t y) { return y - g.y0; });
    if (g.grouped) box_groups(g, g.local_segs, g.local_groups);
  } else {
    auto as_double = [](int32_t v) { return static_cast<double>(v); };
    fill(g.wide_segs, as_double, as_double);
    if (g.grouped) box_groups(g, g.wide_segs, g.wide_groups);
  }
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
  std::vector<uint64_t>& table = g.line_table;
  g.skip.assign(static_cast<size_t>(g.n), false);
  if (g.n < kRepeatsFrom) return;
  const int bits = std::bit_width(static_cast<uint32_t>(g.n)) + 1;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  table.assign(static_cast<size_t>(mask) + 1, 0);
  for (size_t i = 0; i < static_cast<size_t>(g.n); ++i) {
    const Vertex& p = g.start[i];
    const Vertex& q = g.end[i];
    if ((p.x == q.x) == (p.y == q.y)) continue;  // slanted, or of zero length
    const uint64_t direction = p.y == q.y ? (p.x < q.x ? 0 : 1) : (p.y < q.y ? 2 : 3);
    const uint64_t place = static_cast<uint64_t>((p.y == q.y ? p.y : p.x) + 32768);
    const uint64_t key = ((direction << 16 | place) << 16 | g.angle[i]) + 1;
    for (uint64_t slot = (key * 0x9E3779B97F4A7C15u) >> (64 - bits);; slot = (slot + 1) & mask) {
      if (table[slot] == 0) {
        table[slot] = key;
        break;
      }
      if (table[slot] == key) {
        g.skip[i] = true;
        break;
      }
    }
  }
}

// The line of run seg i in the coordinates of the gathered arrays: measured
// from the box's corner, a point's side value is the same as the map's.
Line<int32_t> local_line(const NodesSearch& g, size_t i, int64_t pd) {
  const NodesLine line = nodes_line_through(g.start[i], g.end[i]);
  const int64_t c = line.c + line.a * g.x0 + line.b * g.y0;
  return Line<int32_t>{static_cast<int32_t>(line.a), static_cast<int32_t>(line.b), static_cast<int32_t>(c),
                       static_cast<int32_t>(pd)};
}

Line<double> wide_line(const NodesSearch& g, size_t i, int64_t pd) {
  const NodesLine line = nodes_line_through(g.start[i], g.end[i]);
  return Line<double>{static_cast<double>(line.a), static_cast<double>(line.b), static_cast<double>(line.c),
                      static_cast<double>(pd)};
}

// Classifies segs first..first+count-1 of `segs` against a line of nonzero
// length as nodes_select_side does. With the lower and the higher side
// value of the two endpoints, a seg goes right when the lower is at
// d <= -pd and the higher is not at d >= pd, crosses when both hold, goes
// left when only the second holds, and lies along the line when neither
// does, going right exactly when its angle is the candidate's. The
// comparisons are turned into 0 and 1, never into branches: which way a seg
// goes is as good as random. (Written so that the compilers vectorise it,
// the masks as wide as the values.)
template <class T>
inline void count_segs(const SegArrays<T>& segs, const Line<T>& line, T angle, int32_t first, int32_t count,
                       Counts& c) {
  using Mask = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
  const T* x1 = segs.x1.data() + first;
  const T* y1 = segs.y1.data() + first;
  const T* x2 = segs.x2.data() + first;
  const T* y2 = segs.y2.data() + first;
  const T* ang = segs.angle.data() + first;
  const T a = line.a, b = line.b, cc = line.c, pd = line.pd, npd = -line.pd;
  Mask right = 0, splits = 0;
  for (int32_t k = 0; k < count; ++k) {
    const T d1 = a * x1[k] + b * y1[k] + cc;
    const T d2 = a * x2[k] + b * y2[k] + cc;
    const T lower = std::min(d1, d2), higher = std::max(d1, d2);
    const Mask low = lower <= npd;
    const Mask high = higher >= pd;
    const Mask same = ang[k] == angle;
    right += (low | same) & (high ^ 1);
    splits += low & high;
  }
  c.right += right;
  c.splits += splits;
  c.left += count - right - splits;
}

// Counts a candidate of nonzero length against all n gathered segs, giving
// up (false) once it has `limit` splits or once, at `index` in the run, it
// can no longer beat `best`.
template <class T>
inline bool count_chunks(const SegArrays<T>& segs, int32_t n, const Line<T>& line, T angle, int64_t limit,
                         const Best& best, int32_t index, Counts& c) {
  c = Counts{};
  for (int32_t first = 0, chunk = kFirstChunk; first < n; first += chunk, chunk = std::min(2 * chunk, kChunk)) {
    const int32_t count = std::min(chunk, n - first);
    count_segs(segs, line, angle, first, count, c);
    if (c.splits >= limit) return false;
    const int64_t rest = n - first - count;
    if (rest > 0 && best.beyond_reach(c.right, c.left, c.splits, rest, index)) return false;
  }
  return true;
}

KERNEL(bool, count_local, (const SegArrays<int32_t>& segs, int32_t n, const Line<int32_t>& line, int32_t angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, n, line, angle, limit, best, index, c), count_chunks)

KERNEL(bool, count_wide, (const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, n, line, angle, limit, best, index, c), count_chunks)

// Counts a candidate of nonzero length against a grouped run, giving up as
// count_chunks does. The loose segs are classified one by one; a group
// whose box lies wholly at d <= -pd has every endpoint there, so all its
// segs go right, and one wholly at d >= pd has them all on the left: the
// side value is linear, so over a box it is least and greatest at corners,
// and the corner that gives each is known from the signs of a and b. A
// first pass over the boxes only counts those segs (a loop that
// vectorises); a candidate that cannot win even so stops there, and only
// for the others are the groups whose boxes reach the band -pd < d < pd
// classified seg by seg.
template <class T>
KERNEL_INLINE bool count_groups(const SegArrays<T>& segs, const GroupBoxes<T>& boxes, int32_t loose, int32_t n,
                         const Line<T>& line, T angle, int64_t limit, const Best& best, int32_t index, Counts& c) {
  using Mask = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
  c = Counts{};
  for (int32_t first = 0, chunk = kFirstChunk; first < loose; first += chunk, chunk = std::min(2 * chunk, kChunk)) {
    const int32_t count = std::min(chunk, loose - first);
    count_segs(segs, line, angle, first, count, c);
    if (c.splits >= limit) return false;
    if (best.beyond_reach(c.right, c.left, c.splits, n - first - count, index)) return false;
  }
  const T a = line.a, b = line.b, cc = line.c, pd = line.pd, npd = -line.pd;
  const T* x_least = a >= 0 ? boxes.xlo.data() : boxes.xhi.data();
  const T* x_most = a >= 0 ? boxes.xhi.data() : boxes.xlo.data();
  const T* y_least = b >= 0 ? boxes.ylo.data() : boxes.yhi.data();
  const T* y_most = b >= 0 ? boxes.yhi.data() : boxes.ylo.data();
  const T* size = boxes.size.data();
  const int32_t groups = static_cast<int32_t>(boxes.size.size());
  Mask right = 0, left = 0;
  for (int32_t k = 0; k < groups; ++k) {
    const T least = a * x_least[k] + b * y_least[k] + cc;
    const T most = a * x_most[k] + b * y_most[k] + cc;
    const Mask all_right = most <= npd;
    const Mask all_left = least >= pd;
    const Mask segs_in = static_cast<Mask>(size[k]);
    right += segs_in & -all_right;
    left += segs_in & -all_left;
  }
  c.right += right;
  c.left += left;
  int64_t rest = n - loose - static_cast<int64_t>(right) - static_cast<int64_t>(left);
  for (int32_t k = 0; k < groups && rest > 0; ++k) {
    const T least = a * x_least[k] + b * y_least[k] + cc;
    const T most = a * x_most[k] + b * y_most[k] + cc;
    if (most <= npd || least >= pd) continue;
    if (best.beyond_reach(c.right, c.left, c.splits, rest, index)) return false;
    const int32_t count = static_cast<int32_t>(size[k]);
    count_segs(segs, line, angle, loose + k * kGroup, count, c);
    if (c.splits >= limit) return false;
    rest -= count;
  }
  return true;
}

KERNEL(bool, count_groups_local, (const SegArrays<int32_t>& segs, const GroupBoxes<int32_t>& boxes, int32_t loose, int32_t n, const Line<int32_t>& line, int32_t angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, boxes, loose, n, line, angle, limit, best, index, c), count_groups)

KERNEL(bool, count_groups_wide, (const SegArrays<double>& segs, const GroupBoxes<double>& boxes, int32_t loose, int32_t n, const Line<double>& line, double angle, int64_t limit, const Best& best, int32_t index, Counts& c),
       (segs, boxes, loose, n, line, angle, limit, best, index, c), count_groups)

// Counts candidate i exactly; false when it stopped short.
bool count_one(const NodesSearch& g, int32_t i, int64_t limit, const Best& best, Counts& c) {
  const size_t at = static_cast<size_t>(i);
  const int64_t pd = g.length[at];
  if (pd == 0) {
    // A zero-length candidate: every seg lies along it, decided by its angle.
    c = Counts{};
    for (const uint16_t angle : g.angle) (angle == g.angle[at] ? c.right : c.left) += 1;
    return true;
  }
  if (g.grouped) {
    if (g.local) {
      return count_groups_local(g.local_segs, g.local_groups, g.loose, g.n, local_line(g, at, pd), g.angle[at], limit,
                                best, i, c);
    }
    return count_groups_wide(g.wide_segs, g.wide_groups, g.loose, g.n, wide_line(g, at, pd), g.angle[at], limit, best,
                             i, c);
  }
  if (g.local) return count_local(g.local_segs, g.n, local_line(g, at, pd), g.angle[at], limit, best, i, c);
  return count_wide(g.wide_segs, g.n, wide_line(g, at, pd), g.angle[at], limit, best, i, c);
}

// Whether candidate i, with nothing on its left, divides nothing: every seg
// it crosses would be cut at one of that seg's own endpoints.
bool divides_nothing(const NodesBuild& build, const NodesSearch& g, int32_t i) {
  const size_t at = static_cast<size_t>(i);
  const int64_t pd = g.length[at];
  if (pd == 0) return true;  // nothing crosses a zero-length line
  const Line<double> line = wide_line(g, at, pd);
  for (size_t k = 0; k < static_cast<size_t>(g.n); ++k) {
    const double d1 = line.a * g.start[k].x + line.b * g.start[k].y + line.c;
    const double d2 = line.a * g.end[k].x + line.b * g.end[k].y + line.c;
    const bool crosses = std::min(d1, d2) <= -line.pd && std::max(d1, d2) >= line.pd;
    if (crosses && !nodes_split_degenerate(build, g.segs[at], g.segs[k])) return false;
  }
  return true;
}

// Records the exact counts of candidate i: it becomes the best when it
// scores higher, or as high and earlier, and divides.
void consider(const NodesBuild& build, const NodesSearch& g, int32_t i, const Counts& c, Best& best) {
  if (best.beyond_reach(c.right, c.left, c.splits, 0, i)) return;  // its exact score, compared without dividing
  if (g.length[static_cast<size_t>(i)] == 0) return;                // no line: never a candidate
  if (c.right == g.n || c.left == g.n) return;                      // divides nothing
  if (c.left == 0 && divides_nothing(build, g, i)) return;
  best.score = nodes_partition_score(c.right, c.left, c.splits);
  best.index = i;
}

// The fewest splits with which no balance of the other segs reaches the
// best score, for candidates before the best (which win a tie) and after.
struct SplitLimits {
  int64_t before = 0;
  int64_t after = 0;
};

SplitLimits split_limits(int32_t n, const Best& best) {
  // The bound falls as the splits grow: search for where it passes.
  auto fewest = [n, &best](int32_t candidate) {
    int64_t lo = 0, hi = int64_t{n} + 1;  // the answer lies in [lo, hi]
    while (lo < hi) {
      const int64_t s = (lo + hi) / 2;
      if (best.beyond_reach(0, 0, s, n - s, candidate)) {
        hi = s;
      } else {
        lo = s + 1;
      }
    }
    return lo;
  };
  if (best.score < 0) return SplitLimits{int64_t{n} + 1, int64_t{n} + 1};
  return SplitLimits{fewest(best.index - 1), fewest(best.index + 1)};
}

// Counts every candidate of a small run against every seg into `counts`.
// The padding, copies of seg 0, is counted with the rest and taken back.
template <class T>
inline void count_every(const SegArrays<T>& segs, const Line<T>* lines, int32_t n, Counts* counts) {
  const int32_t room = static_cast<int32_t>(segs.x1.size());
  for (int32_t i = 0; i < n; ++i) {
    counts[i] = Counts{};
    if (lines[i].pd == 0) continue;
    const T angle = segs.angle[static_cast<size_t>(i)];
    count_segs(segs, lines[i], angle, 0, room, counts[i]);
    Counts first;
    count_segs(segs, lines[i], angle, 0, 1, first);
    counts[i].right -= (room - n) * first.right;
    counts[i].left -= (room - n) * first.left;
    counts[i].splits -= (room - n) * first.splits;
  }
}

KERNEL(void, count_every_local, (const SegArrays<int32_t>& segs, const Line<int32_t>* lines, int32_t n, Counts* counts),
       (segs, lines, n, counts), count_every)

KERNEL(void, count_every_wide, (const SegArrays<double>& segs, const Line<double>* lines, int32_t n, Counts* counts),
       (segs, lines, n, counts), count_every)

// The counts of every candidate of a run gathered in run order. A
// zero-length candidate has every seg along it, decided by its angle.
void count_small(NodesSearch& g) {
  const size_t n = static_cast<size_t>(g.n);
  g.counts.resize(n);
  if (g.local) {
    g.local_lines.resize(n);
    for (size_t i = 0; i < n; ++i) g.local_lines[i] = local_line(g, i, g.length[i]);
    count_every_local(g.local_segs, g.local_lines.data(), g.n, g.counts.data());
  } else {
    g.wide_lines.resize(n);
    for (size_t i = 0; i < n; ++i) g.wide_lines[i] = wide_line(g, i, g.length[i]);
    count_every_wide(g.wide_segs, g.wide_lines.data(), g.n, g.counts.data());
  }
  for (size_t i = 0; i < n; ++i) {
    if (g.length[i] != 0) continue;
    for (const uint16_t angle : g.angle) (angle == g.angle[i] ? g.counts[i].right : g.counts[i].left) += 1;
  }
}

// Gathers the node's run as gather does, unless the arrays already hold it
// in that order: a convexity test that gathered a run is followed by the
// choice for the same run when the run is not convex.
void gather_again(const NodesBuild& build, const BspNode* node, NodesSearch& g, Order order_of_segs) {
  if (g.node == node && g.first == node->segs && g.n == node->seg_count && g.divisions == build.divisions &&
      g.gathered_order == order_of_segs)
    return;
  gather(build, node, g, order_of_segs);
}

// How the segs of a run larger than kAllPairs are gathered.
Order large_run_order(const NodesBuild& build, const BspNode* node) {
  const int32_t from = build.hooks != nullptr && build.hooks->group_from > 0 ? build.hooks->group_from : kGroupFrom;
  return node->seg_count >= from ? Order::kGrouped : Order::kLongestFirst;
}

// Whether the candidates of a run of n segs are scored on several threads.
bool on_threads(const NodesBuild& build, int32_t threads, int32_t n) {
  const int32_t from = build.hooks != nullptr && build.hooks->threads_from > 0 ? build.hooks->threads_from : kThreadsFrom;
  return threads > 1 && n >= from;
}

}  // namespace

// The threads that score a large run with the calling thread. run() hands
// the same job to every worker and to the caller at once and returns when
// all of them have finished it.
struct NodesPool {
  // Throws std::system_error, with no thread left running, when a thread
  // cannot be started.
  explicit NodesPool(int32_t workers) {
    try {
      for (int32_t k = 1; k <= workers; ++k) threads.emplace_back([this, k] { work(k); });
    } catch (...) {
      stop();
      throw;
    }
  }
  NodesPool(const NodesPool&) = delete;
  NodesPool& operator=(const NodesPool&) = delete;
  ~NodesPool() { stop(); }

  int32_t workers() const { return static_cast<int32_t>(threads.size()); }

  // Runs job(0) on the calling thread and job(k) on worker k.
  void run(const std::function<void(int32_t)>& todo) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      job = &todo;
      running = workers();
      ++generation;
    }
    wake.notify_all();
    todo(0);
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [this] { return running == 0; });
    job = nullptr;
  }

 private:
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }

  void work(int32_t k) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int32_t)>* todo = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this, seen] { return stopping || generation != seen; });
        if (stopping) return;
        seen = generation;
        todo = job;
      }
      (*todo)(k);
      std::lock_guard<std::mutex> lock(mutex);
      if (--running == 0) done.notify_one();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;  // a new job, or the pool stops
  std::condition_variable done;  // the last worker finished the job
  const std::function<void(int32_t)>* job = nullptr;
  uint64_t generation = 0;  // jobs handed out so far
  int32_t running = 0;      // workers still at the job
  bool stopping = false;
  std::vector<std::thread> threads;
};

void NodesPoolFree::operator()(NodesPool* pool) const { delete pool; }

namespace {

// The best dividing candidate any thread has counted exactly, packed so
// that a better candidate is a larger number: the score in the high bits,
// 65535 minus the run index in the low 16 (the earlier of two equal scores
// is the larger). 0 while there is none.
class SharedBest {
 public:
  explicit SharedBest(const Best& best) : packed_(pack(best)) {}

  Best load() const {
    const uint64_t v = packed_.load(std::memory_order_acquire);
    if (v == 0) return Best{};
    return Best{static_cast<int64_t>(v >> 16), static_cast<int32_t>(0xFFFF - (v & 0xFFFF))};
  }
  // Keeps `best` when it is better than what is kept.
  void offer(const Best& best) {
    const uint64_t v = pack(best);
    uint64_t kept = packed_.load(std::memory_order_acquire);
    while (v > kept && !packed_.compare_exchange_weak(kept, v, std::memory_order_acq_rel)) {
    }
  }

 private:
  // Scores are below 2^36 and run indices below 2^15.
  static uint64_t pack(const Best& best) {
    if (best.score < 0) return 0;
    return static_cast<uint64_t>(best.score) << 16 | (0xFFFF - static_cast<uint64_t>(best.index));
  }
  std::atomic<uint64_t> packed_;
};

// Whether the build has a pool of threads - 1 workers, making it if need
// be. A system that cannot start the threads leaves the search on one.
bool have_pool(NodesBuild& build, int32_t threads) {
  if (build.pool != nullptr && build.pool->workers() == threads - 1) return true;
  build.pool.reset();
  try {
    build.pool.reset(new NodesPool(threads - 1));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Scores the candidates of a gathered large run on the pool's threads and
// the calling one, the seeds first. Every thread takes candidates a batch at a time, cuts a
// candidate short only against a best that some thread has counted
// exactly, and offers every candidate that becomes its best; the best
// kept at the end is the best of all.
// REQUIRES: build.pool is made.
Best score_on_threads(NodesBuild& build, const NodesSearch& g, const std::vector<int32_t>& seeds) {
  const int32_t n = g.n;
  SharedBest shared{Best{}};
  std::atomic<int32_t> next{0};  // seeds first, then the run from its start
  const int32_t seed_count = static_cast<int32_t>(seeds.size());
  const int32_t total = seed_count + n;
  const std::function<void(int32_t)> job = [&](int32_t) {
    Best best = shared.load();
    SplitLimits limits = split_limits(n, best);
    int64_t limits_for = best.score;
    Counts c;
    for (int32_t from = next.fetch_add(kBatch); from < total; from = next.fetch_add(kBatch)) {
      for (int32_t at = from; at < std::min(from + kBatch, total); ++at) {
        const bool seed = at < seed_count;
        const int32_t i = seed ? seeds[static_cast<size_t>(at)] : at - seed_count;
        if (!seed && g.skip[static_cast<size_t>(i)]) continue;
        best = shared.load();
        if (best.score != limits_for) {
          limits = split_limits(n, best);
          limits_for = best.score;
        }
        const int64_t limit = seed ? int64_t{n} + 1 : i < best.index ? limits.before : limits.after;
        if (!count_one(g, i, limit, best, c)) continue;
        consider(build, g, i, c, best);
        if (best.index == i) shared.offer(best);
      }
    }
  };
  build.pool->run(job);
  return shared.load();
}

}  // namespace

int nodes_choose_fast(NodesBuild& build, const BspNode* node) { return nodes_choose_fast(build, node, build.threads); }

int nodes_choose_fast(NodesBuild& build, const BspNode* node, int32_t threads) {
  NodesSearch& g = gathered(build);
  Best best;
  if (node->seg_count <= kAllPairs) {
    gather(build, node, g, Order::kRun);
    count_small(g);
    for (int32_t i = 0; i < g.n; ++i) consider(build, g, i, g.counts[static_cast<size_t>(i)], best);
    return best.score >= 0 ? best.index : nodes_first_with_length(build, node);
  }
  gather_again(build, node, g, large_run_order(build, node));
  mark_repeated_lines(g);
  const int32_t n = g.n;
  Counts c;
  const int32_t seeds = std::min(kSeeds, n / 8);
  if (on_threads(build, threads, n) && have_pool(build, threads)) {
    std::vector<int32_t> seed_list;
    for (int32_t k = 0; k < seeds; ++k) {
      const int32_t i = static_cast<int32_t>(int64_t{k} * n / seeds);
      if (g.skip[static_cast<size_t>(i)]) continue;
      g.skip[static_cast<size_t>(i)] = true;
      seed_list.push_back(i);
    }
    best = score_on_threads(build, g, seed_list);
    return best.score >= 0 ? best.index : nodes_first_with_length(build, node);
  }
  for (int32_t k = 0; k < seeds; ++k) {
    const int32_t i = static_cast<int32_t>(int64_t{k} * n / seeds);
    if (g.skip[static_cast<size_t>(i)]) continue;
    g.skip[static_cast<size_t>(i)] = true;
    if (count_one(g, i, int64_t{n} + 1, best, c)) consider(build, g, i, c, best);
  }
  SplitLimits limits = split_limits(n, best);
  int64_t limits_for = best.score;
  for (int32_t i = 0; i < n; ++i) {
    if (g.skip[static_cast<size_t>(i)]) continue;
    if (best.score != limits_for) {
      limits = split_limits(n, best);
      limits_for = best.score;
    }
    if (count_one(g, i, i < best.index ? limits.before : limits.after, best, c))
      consider(build, g, i, c, best);
  }
  // With no dividing candidate the first seg with a length is the choice.
  return best.score >= 0 ? best.index : nodes_first_with_length(build, node);
}

namespace {

// Whether every gathered seg lies on side 0 of a line of nonzero length;
// stops at the first chunk that has one that does not.
template <class T>
inline bool all_right(const SegArrays<T>& segs, int32_t n, const Line<T>& line, T angle) {
  for (int32_t first = 0; first < n; first += kChunk) {
    const int32_t count = std::min(kChunk, n - first);
    Counts c;
    count_segs(segs, line, angle, first, count, c);
    if (c.right != count) return false;
  }
  return true;
}

KERNEL(bool, all_right_local, (const SegArrays<int32_t>& segs, int32_t n, const Line<int32_t>& line, int32_t angle),
       (segs, n, line, angle), all_right)

KERNEL(bool, all_right_wide, (const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle),
       (segs, n, line, angle), all_right)

// A partition line in exact integers, for classifying a few segs at a time.
struct ExactLine {
  NodesLine line;
  int64_t pd;
  uint16_t angle;

  ExactLine(const Vertex& p1, const Vertex& p2, uint16_t line_angle)
      : line(nodes_line_through(p1, p2)), pd(nodes_floor_sqrt(line.a * line.a + line.b * line.b)), angle(line_angle) {}

  // Whether the seg from s1 to s2 lies on side 0, as nodes_select_side
  // decides.
  bool has_on_right(const Vertex& s1, const Vertex& s2, uint16_t seg_angle) const {
    if (pd == 0) return angle == seg_angle;  // every seg lies along a zero-length line
    const int64_t d1 = line.side(s1), d2 = line.side(s2);
    const bool low = std::min(d1, d2) <= -pd, high = std::max(d1, d2) >= pd;
    return !high && (low || angle == seg_angle);
  }
};

// Whether every seg of the run lies on side 0 of seg `a`, read straight
// from the list.
bool all_right_of(const NodesBuild& build, const BspNode* node, const WorkSeg* a) {
  const ExactLine line(nodes_vertex(build, a->v1), nodes_vertex(build, a->v2), a->angle);
  const WorkSeg* b = node->segs;
  for (int32_t j = 0; j < node->seg_count; ++j, b = b->next)
    if (!line.has_on_right(nodes_vertex(build, b->v1), nodes_vertex(build, b->v2), b->angle)) return false;
  return true;
}

}  // namespace

// Convexity: every seg must lie on side 0 of every other. A seg is on side 0
// of itself, so the pair of a seg with itself needs no exception. Small runs
// (most leaves) are tested pair by pair. A larger run that is not convex
// nearly always shows it against one of its first segs, tested straight
// from the list; only a run that passes those is gathered, and a line
// repeated in it gives the same answer.
bool nodes_subsector_fast(NodesBuild& build, const BspNode* node) {
  constexpr int32_t kFirstTries = 4;
  if (node->seg_count <= kSmallRun) {
    struct End {
      Vertex start, end;
      uint16_t angle;
    };
    End ends[kSmallRun];
    const WorkSeg* seg = node->segs;
    const size_t n = static_cast<size_t>(std::max<int16_t>(node->seg_count, 0));
    for (size_t i = 0; i < n; ++i, seg = seg->next)
      ends[i] = End{nodes_vertex(build, seg->v1), nodes_vertex(build, seg->v2), seg->angle};
    for (size_t i = 0; i < n; ++i) {
      const ExactLine line(ends[i].start, ends[i].end, ends[i].angle);
      for (size_t j = 0; j < n; ++j)
        if (!line.has_on_right(ends[j].start, ends[j].end, ends[j].angle)) return false;
    }
    return true;
  }
  const WorkSeg* a = node->segs;
  for (int32_t k = 0; k < kFirstTries; ++k, a = a->next)
    if (!all_right_of(build, node, a)) return false;
  NodesSearch& g = gathered(build);
  gather(build, node, g, large_run_order(build, node));
  mark_repeated_lines(g);
  for (size_t i = 0; i < static_cast<size_t>(g.n); ++i) {
    if (g.skip[i]) continue;
    const int64_t pd = g.length[i];
    if (pd == 0) {
      for (const uint16_t angle : g.angle)
        if (angle != g.angle[i]) return false;
    } else if (g.local) {
      if (!all_right_local(g.local_segs, g.n, local_line(g, i, pd), g.angle[i])) return false;
    } else {
      if (!all_right_wide(g.wide_segs, g.n, wide_line(g, i, pd), g.angle[i])) return false;
    }
  }
  return true;
}

void nodes_fast_counts(NodesBuild& build, const BspNode* node, int index, int64_t* right, int64_t* left,
                       int64_t* splits) {
  NodesSearch& g = gathered(build);
  Counts c;
  if (node->seg_count <= kAllPairs) {
    gather(build, node, g, Order::kRun);
    count_small(g);
    c = g.counts[static_cast<size_t>(index)];
  } else {
    gather_again(build, node, g, large_run_order(build, node));
    count_one(g, index, int64_t{g.n} + 1, Best{}, c);
  }
  *right = c.right;
  *left = c.left;
  *splits = c.splits;
}
