// The rules of the partition choice, the same for the plain search
// (partition.cpp) and the fast one (search.cpp): the score of a candidate,
// the segs that are never candidates, whether a candidate divides the run,
// and the choice when none does.
//
// Every seg of the run is classified against every candidate as
// nodes_select_side does, counting right (0), left (1) and splits (-1), and
// scored exactly in 64 bits:
//   score = right * left * 200 / ((splits * 16) / 3 + 1)
// (both divisions truncating, the inner one first). A seg of zero length
// has no line to divide by and is never a candidate. A candidate divides
// when right != seg_count and left != seg_count, except for one case: a
// candidate with left == 0 whose every split (every seg classified -1) would
// put the new vertex, as nodes_split_point rounds it, on one of that seg's
// own endpoints (nodes_split_degenerate) divides nothing, since its right
// child would be the run over again. (A candidate with left > 0 divides
// whatever its splits do; one with left == 0 and no split has right ==
// seg_count.) A dividing candidate that has a reason to be passed over
// (nodes_reasons, reasons.cpp) is kept apart. The best dividing score and
// the best passed-over score are kept with strict comparisons (the earliest
// candidate wins a tie); the best dividing candidate is chosen when there
// is one, else the best passed-over one, else the first seg of the run that
// has a length (the run's first seg when none has), every score then being
// 0. The division by such a choice leaves the left child empty, or, when
// that seg has only such splits, gives a right child that repeats the run;
// nodes_partition_node keeps that child a leaf.
#include <algorithm>
#include <cstdint>

#include "nodes/internal.h"

int64_t nodes_partition_score(int64_t right, int64_t left, int64_t splits) {
  return right * left * 200 / ((splits * 16) / 3 + 1);
}

bool nodes_zero_length(const NodesBuild& build, const WorkSeg* seg) {
  const NodesVertex& a = nodes_vertex(build, seg->v1);
  const NodesVertex& b = nodes_vertex(build, seg->v2);
  return a.x == b.x && a.y == b.y;
}

int nodes_first_with_length(const NodesBuild& build, const BspNode* node) {
  const WorkSeg* seg = node->segs;
  for (int32_t i = 0; i < node->seg_count; ++i, seg = seg->next) {
    if (!nodes_zero_length(build, seg)) return i;
  }
  return 0;
}

bool nodes_divides_nothing(const NodesBuild& build, const WorkSeg* candidate, const BspNode* node) {
  const NodesLine line = nodes_line_through(nodes_vertex(build, candidate->v1), nodes_vertex(build, candidate->v2));
  const int64_t pd = nodes_floor_sqrt(line.a * line.a + line.b * line.b);
  if (pd == 0) return true;  // nothing crosses a zero-length line
  const WorkSeg* seg = node->segs;
  for (int32_t j = 0; j < node->seg_count; ++j, seg = seg->next) {
    // Crossing, as nodes_select_side tells it: one end at least pd on
    // either side.
    const int64_t d1 = line.side(nodes_vertex(build, seg->v1));
    const int64_t d2 = line.side(nodes_vertex(build, seg->v2));
    const bool crosses = std::min(d1, d2) <= -pd && std::max(d1, d2) >= pd;
    if (crosses && !nodes_split_degenerate(build, candidate, seg)) return false;
  }
  return true;
}

bool nodes_candidate_divides(const NodesBuild& build, const BspNode* node, const WorkSeg* candidate, int64_t right,
                             int64_t left) {
  if (nodes_zero_length(build, candidate)) return false;  // no line: never a candidate
  if (right == node->seg_count || left == node->seg_count) return false;
  return left > 0 || !nodes_divides_nothing(build, candidate, node);
}
