// The fast partition search's workshop, shared by its files: the run of a
// node gathered into contiguous arrays (search_gather.cpp), the
// classification kernels over them (search_kernels.cpp), the choice with
// the argument why it keeps the plain answer (search.cpp), and the fast
// convexity test (convexity.cpp). Builds reach it only through
// nodes_choose_fast and nodes_subsector_fast (nodes/testing.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "nodes/internal.h"

namespace nodes_search {

constexpr int32_t kGroup = 64;     // segs in a group of a grouped run
constexpr int32_t kAllPairs = 64;  // runs up to this size count every candidate against every seg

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

// Room for values on whole cache lines: the kernels' vector loads then
// never straddle two lines, wherever the heap puts the arrays.
template <class T>
struct LineAligned {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};

  LineAligned() = default;
  template <class U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kAlignment); }
  // Room that grows is left as it comes: every gather writes each value
  // before anything reads it, so zeroing it first would be wasted.
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const LineAligned<U>&) const {
    return true;
  }
};

template <class T>
using LineAlignedVector = std::vector<T, LineAligned<T>>;

// A vector whose new room is not zeroed, for arrays that every gather
// writes in full before it reads them.
template <class T>
struct Unzeroed : std::allocator<T> {
  using value_type = T;
  Unzeroed() = default;
  template <class U>
  Unzeroed(const Unzeroed<U>&) {}
  template <class U>
  struct rebind {
    using other = Unzeroed<U>;
  };
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using UnzeroedVector = std::vector<T, Unzeroed<T>>;

// Endpoints and angles of segs, one array per field, so that the
// classification loop runs over contiguous values.
template <class T>
struct SegArrays {
  LineAlignedVector<T> x1, y1, x2, y2, angle;

  void resize(size_t n) {
    for (auto* v : {&x1, &y1, &x2, &y2, &angle}) v->resize(n);
  }
  size_t size() const { return angle.size(); }
};

// The segs of a local run: each endpoint packed into 32 bits as two 16-bit
// coordinates from the corner of the run's box, x in the low half, so that
// one multiply-add of 16-bit pairs gives a*x + b*y for it; and the angles.
// Every coordinate lies in [0, 32767], and so does every |a| and |b| of a
// line through two of the run's points: each product and their sum fit 32
// bits.
struct PackedSegs {
  // Room past the segs, zeroed, so that a vector step may read a whole
  // vector beyond the last seg it classifies.
  static constexpr size_t kSlack = 8;
  LineAlignedVector<uint32_t> p1, p2;
  LineAlignedVector<int32_t> angle;
  size_t count = 0;

  void resize(size_t n) {
    count = n;
    p1.resize(n + kSlack);
    p2.resize(n + kSlack);
    angle.resize(n + kSlack);
    std::fill(p1.begin() + static_cast<std::ptrdiff_t>(n), p1.end(), 0u);
    std::fill(p2.begin() + static_cast<std::ptrdiff_t>(n), p2.end(), 0u);
    std::fill(angle.begin() + static_cast<std::ptrdiff_t>(n), angle.end(), 0);
  }
  size_t size() const { return count; }
  static uint32_t pack(int32_t x, int32_t y) { return static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16; }
  static int32_t x_of(uint32_t p) { return static_cast<int32_t>(p & 0xFFFFu); }
  static int32_t y_of(uint32_t p) { return static_cast<int32_t>(p >> 16); }
};

// The boxes of the groups of a grouped run, one array per bound, and the
// number of segs in each group, in the coordinates of the segs.
template <class T>
struct GroupBoxes {
  LineAlignedVector<T> xlo, xhi, ylo, yhi, size;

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

}  // namespace nodes_search

// The node's run, gathered: one build's arrays, kept from node to node so
// that their room is taken once.
struct NodesSearch {
  int32_t n = 0;
  nodes_search::UnzeroedVector<const WorkSeg*> segs;   // run order
  nodes_search::UnzeroedVector<NodesVertex> start, end;  // run order
  nodes_search::UnzeroedVector<uint16_t> angle;        // run order
  nodes_search::UnzeroedVector<int32_t> length_class;  // run order
  nodes_search::UnzeroedVector<int64_t> length;        // run order: the floor of each seg's length
  nodes_search::UnzeroedVector<int32_t> order;         // run index of each seg in the arrays below
  std::vector<uint8_t> skip;          // 1: candidate counted already, or the same as an earlier one
  bool repeats_marked = false;        // skip holds the repeated lines of the run gathered, and nothing else
  // The segs longest first, packed from the corner (x0, y0) of the run's
  // box when the box is small enough (local: no side no wider than 32767,
  // every side value within 32 bits), else as doubles.
  bool local = false;
  int32_t x0 = 0;
  int32_t y0 = 0;
  nodes_search::PackedSegs local_segs;
  nodes_search::SegArrays<double> wide_segs;
  // Grouped runs: the first `loose` segs of the arrays stand alone, the
  // rest come in groups of kGroup (the last one may be smaller) that lie
  // close together, each with the box of its segs' endpoints.
  bool grouped = false;
  int32_t loose = 0;
  nodes_search::GroupBoxes<int32_t> local_groups;
  nodes_search::GroupBoxes<double> wide_groups;
  nodes_search::UnzeroedVector<uint64_t> keys;          // the cell of each seg while grouping
  std::vector<int32_t> cell_starts;                     // where each cell's segs go
  nodes_search::UnzeroedVector<int32_t> grouped_order;  // the order being made
  // The run gathered last, and how: the arrays stay good for it until a
  // division changes the runs.
  const BspNode* node = nullptr;
  const WorkSeg* first = nullptr;
  uint64_t divisions = 0;
  nodes_search::Order gathered_order = nodes_search::Order::kRun;
  // Small runs: every candidate's line, and its counts.
  std::vector<nodes_search::Line<int32_t>> local_lines;
  std::vector<nodes_search::Line<double>> wide_lines;
  std::vector<nodes_search::Counts> counts;
  bool counted = false;  // counts holds every candidate's counts for the run gathered
  // The lines met so far by mark_repeated_lines, in open addressing; all
  // zero between calls, each call clearing the entries it filled.
  std::vector<uint64_t> line_table;
  std::vector<uint64_t> line_slots;  // the entries filled by the call under way
};

namespace nodes_search {

// --- The gathered run (search_gather.cpp). ---

// The build's gathered arrays, made by its first search.
NodesSearch& gathered(NodesBuild& build);
// Gathers the node's run in the given order: run order for a small run
// (padded to whole vectors with copies of its first seg); longest first (by
// the bit length of their squared length, which is near enough; segs of
// one class keep their run order); or grouped.
// REQUIRES: the node's box is the box of its segs' ends (nodes_segs_bounds).
void gather(const NodesBuild& build, const BspNode* node, NodesSearch& g, Order order_of_segs);
// Gathers the node's run as gather does, unless the arrays already hold it
// in that order: a convexity test that gathered a run is followed by the
// choice for the same run when the run is not convex.
void gather_again(const NodesBuild& build, const BspNode* node, NodesSearch& g, Order order_of_segs);
// How the segs of a run larger than the small runs are gathered.
Order large_run_order(const NodesBuild& build, const BspNode* node);
// Marks in g.skip the candidates that classify every seg exactly as an
// earlier candidate of the run does (axis-aligned segs on the same line,
// in the same direction, with the same angle), and so can never be chosen
// over it. Marks nothing anew when g.skip already holds them for the run
// gathered; whoever marks more in g.skip clears g.repeats_marked.
void mark_repeated_lines(NodesSearch& g);

// The line of run seg i in the coordinates of the gathered arrays: measured
// from the box's corner, a point's side value is the same as the map's.
inline Line<int32_t> local_line(const NodesSearch& g, size_t i, int64_t pd) {
  const NodesLine line = nodes_line_through(g.start[i], g.end[i]);
  const int64_t c = line.c + line.a * g.x0 + line.b * g.y0;
  return Line<int32_t>{static_cast<int32_t>(line.a), static_cast<int32_t>(line.b), static_cast<int32_t>(c),
                       static_cast<int32_t>(pd)};
}

inline Line<double> wide_line(const NodesSearch& g, size_t i, int64_t pd) {
  const NodesLine line = nodes_line_through(g.start[i], g.end[i]);
  return Line<double>{static_cast<double>(line.a), static_cast<double>(line.b), static_cast<double>(line.c),
                      static_cast<double>(pd)};
}

// --- Classification (search_kernels.cpp). ---

// Counts candidate i exactly; false when it stopped short: once it had
// `limit` splits, or once it could no longer beat `best`.
// REQUIRES: the run was gathered in an order other than the run's own.
bool count_one(const NodesSearch& g, int32_t i, int64_t limit, const Best& best, Counts& c);
// The counts of every candidate of a run gathered in run order, into
// g.counts (and g.counted set). A zero-length candidate has every seg
// along it, decided by its angle.
void count_small(NodesSearch& g);
// Whether all n gathered segs lie on side 0 of a line of nonzero length,
// as nodes_select_side decides.
bool all_right_local(const PackedSegs& segs, int32_t n, const Line<int32_t>& line, int32_t angle);
bool all_right_wide(const SegArrays<double>& segs, int32_t n, const Line<double>& line, double angle);
// Whether candidate i, of nonzero length, has a near miss among the n
// gathered segs (nodes_near_miss), tested over the gathered arrays.
bool near_miss_gathered(const NodesSearch& g, int32_t i);

}  // namespace nodes_search
