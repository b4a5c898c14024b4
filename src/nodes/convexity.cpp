// The convexity test: whether every seg of a run lies on side 0 of every
// other, pair by pair through nodes_select_side (the reference), and as
// builds run it.
//
// The fast test only asks whether some pair fails: the smallest runs go
// pair by pair and stop at the first; a run the choice counts candidate by
// candidate against every seg is counted so, once, the choice that follows
// a failed test taking the counts over; a larger run is first tried
// against its first few segs straight from the list (a run that is not
// convex nearly always shows it there), and only then gathered as the
// choice gathers it (search.cpp), where every remaining candidate is tried
// against all the segs at once. All give the answer of the reference
// exactly: they classify as nodes_select_side does, and only skip pairs
// whose answer is known (a seg is on side 0 of itself; a repeated line
// answers as its first).
#include <algorithm>
#include <cstdint>

#include "nodes/internal.h"
#include "nodes/search.h"
#include "nodes/testing.h"

using namespace nodes_search;

namespace {

constexpr int32_t kPairByPair = 8;  // runs up to this size are tested pair by pair

// A partition line in exact integers, for classifying a few segs at a time.
struct ExactLine {
  NodesLine line;
  int64_t pd;
  uint16_t angle;

  ExactLine(const NodesVertex& p1, const NodesVertex& p2, uint16_t line_angle)
      : line(nodes_line_through(p1, p2)), pd(nodes_floor_sqrt(line.a * line.a + line.b * line.b)), angle(line_angle) {}

  // Whether the seg from s1 to s2 lies on side 0, as nodes_select_side
  // decides.
  bool has_on_right(const NodesVertex& s1, const NodesVertex& s2, uint16_t seg_angle) const {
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
// of itself, so the pair of a seg with itself needs no exception. The
// smallest runs (most leaves) are tested pair by pair, runs up to kAllPairs
// counted whole. A larger run that is not convex
// nearly always shows it against one of its first segs, tested straight
// from the list; only a run that passes those is gathered, and a line
// repeated in it gives the same answer.
bool nodes_subsector_fast(NodesBuild& build, const BspNode* node) {
  constexpr int32_t kFirstTries = 4;
  if (node->seg_count <= kPairByPair) {
    struct End {
      NodesVertex start, end;
      uint16_t angle;
    };
    End ends[kPairByPair];
    const WorkSeg* seg = node->segs;
    const size_t n = static_cast<size_t>(std::max<int32_t>(node->seg_count, 0));
    for (size_t i = 0; i < n; ++i, seg = seg->next)
      ends[i] = End{nodes_vertex(build, seg->v1), nodes_vertex(build, seg->v2), seg->angle};
    for (size_t i = 0; i < n; ++i) {
      const ExactLine line(ends[i].start, ends[i].end, ends[i].angle);
      for (size_t j = 0; j < n; ++j)
        if (!line.has_on_right(ends[j].start, ends[j].end, ends[j].angle)) return false;
    }
    return true;
  }
  if (node->seg_count <= kAllPairs) {
    // Counted as the choice counts it, which a run that is not convex goes
    // on to: every seg is on side 0 of candidate i exactly when all n go
    // right of it.
    NodesSearch& g = gathered(build);
    gather(build, node, g, Order::kRun);
    count_small(g);
    for (const Counts& c : g.counts)
      if (c.right != g.n) return false;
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

bool nodes_subsector_plain(NodesBuild& build, const BspNode* node) {
  const WorkSeg* a = node->segs;
  for (int32_t i = 0; i < node->seg_count; ++i, a = a->next) {
    const WorkSeg* b = node->segs;
    for (int32_t j = 0; j < node->seg_count; ++j, b = b->next)
      if (j != i && nodes_select_side(build, a, b) != 0) return false;
  }
  return true;
}

bool nodes_subsector_test(NodesBuild& build, const BspNode* node) {
  const NodesHooks* hooks = build.hooks;
  if (hooks == nullptr) return nodes_subsector_fast(build, node);
  const bool convex = hooks->fast_search ? nodes_subsector_fast(build, node) : nodes_subsector_plain(build, node);
  if (hooks->probe.convexity) hooks->probe.convexity(build, node, convex);
  return convex;
}
