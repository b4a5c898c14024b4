// Candidates passed over while another candidate divides the run: the
// lines whose division an engine would get wrong although every seg lies
// on a side of them.
//
// A near miss. The side rule counts a point less than a unit from the line
// as on it, so a wall whose end lies within that band but off the line can
// go whole to the other side from that end: when its other end lies beyond
// the band on the other side (the wall crosses the line), or when both ends
// lie within the band and its angle sends it there. In the subtree of the
// end's own side the wall is missing: the leaf on one side of it there
// reaches past its end into the wedge between the partition and the next
// line through that end, and the points in that wedge are located in the
// sector across the wall. A split cannot mend it, since the crossing point
// rounds onto the wall's end.
//
// A reversed bound. A point exactly on a slanted partition line goes to
// the line's left, so the left child's region holds the line itself. A
// candidate in that region along the same line but running the other way
// has that region on its right: its left side holds nothing of the region
// but the line, and the points on it land in a leaf of no area, whose
// segs need not face them.
#include <cstdint>

#include "nodes/internal.h"

namespace {

// Whether a seg of the run is a near miss of the candidate's line.
bool near_miss(const NodesBuild& build, const BspNode* node, const WorkSeg* candidate) {
  if (nodes_axis_aligned(build, candidate)) return false;
  const NodesLine line = nodes_line_through(nodes_vertex(build, candidate->v1), nodes_vertex(build, candidate->v2));
  const int64_t pd = nodes_floor_sqrt(line.a * line.a + line.b * line.b);
  const WorkSeg* seg = node->segs;
  for (int32_t i = 0; i < node->seg_count; ++i, seg = seg->next) {
    const int64_t d1 = line.side(nodes_vertex(build, seg->v1));
    const int64_t d2 = line.side(nodes_vertex(build, seg->v2));
    if (nodes_near_miss(d1, d2, pd, static_cast<int>(seg->angle == candidate->angle))) return true;
  }
  return false;
}

// Whether the candidate lies exactly along the slanted line of an ancestor
// whose left subtree holds the node, running the other way.
bool reversed_bound(const NodesBuild& build, const BspNode* node, const WorkSeg* candidate) {
  if (nodes_axis_aligned(build, candidate)) return false;  // no slanted line runs along it
  const NodesVertex& c1 = nodes_vertex(build, candidate->v1);
  const NodesVertex& c2 = nodes_vertex(build, candidate->v2);
  for (const BspNode* child = node; child->parent != nullptr; child = child->parent) {
    if (!child->on_left) continue;
    const BspNode* above = child->parent;
    const NodesVertex& p1 = nodes_vertex(build, above->partition_v1);
    const NodesVertex& p2 = nodes_vertex(build, above->partition_v2);
    if (p1.x == p2.x || p1.y == p2.y) continue;  // an axis-aligned line sends the points on it one way
    const NodesLine line = nodes_line_through(p1, p2);
    if (line.side(c1) != 0 || line.side(c2) != 0) continue;
    const int64_t along = (int64_t{p2.x} - p1.x) * (int64_t{c2.x} - c1.x) + (int64_t{p2.y} - p1.y) * (int64_t{c2.y} - c1.y);
    if (along < 0) return true;
  }
  return false;
}

// The reasons, one function each.
struct Reason {
  uint32_t bit;
  bool (*applies)(const NodesBuild& build, const BspNode* node, const WorkSeg* candidate);
};

constexpr Reason kReasons[] = {
    {kNodesNearMiss, near_miss},
    {kNodesReversedBound, reversed_bound},
};

}  // namespace

uint32_t nodes_reasons(const NodesBuild& build, const BspNode* node, const WorkSeg* candidate, int near_miss_found) {
  uint32_t found = 0;
  for (const Reason& reason : kReasons) {
    if ((build.reasons & reason.bit) == 0) continue;
    const bool applies = reason.bit == kNodesNearMiss && near_miss_found >= 0 ? near_miss_found != 0
                                                                              : reason.applies(build, node, candidate);
    if (applies) found |= reason.bit;
  }
  return found;
}
