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
//
// A polyobject's area. The engine draws a polyobject with the one
// subsector that holds its spawn spot, so a partition line through the
// floor it covers there (nodes/polyobjects.h) leaves part of it over other
// subsectors, drawn wrongly. Only areas the node's region still holds
// matter: below a line that left an area on its far side no division
// reaches it. A level without polyobjects never has this reason.
#include <cstdint>

#include "nodes/internal.h"
#include "nodes/polyobjects.h"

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

// Whether the node's region still holds the area: no line above the node
// has the whole area on its far side (or on it). Each line is asked alone,
// so a region that several lines have cut off from the area together may
// be taken to hold it; a candidate is then passed over that need not be,
// which costs at most a worse score while another candidate divides.
bool region_holds(const NodesBuild& build, const BspNode* node, const BuildPolyobject& po) {
  for (const BspNode* child = node; child->parent != nullptr; child = child->parent) {
    const BspNode* above = child->parent;
    const NodesLine line =
        nodes_line_through(nodes_vertex(build, above->partition_v1), nodes_vertex(build, above->partition_v2));
    bool on_node_side = false;
    for (const BuildVertex& p : po.area) {
      const int64_t side = line.a * p.x + line.b * p.y + line.c;  // positive on the line's left
      on_node_side = on_node_side || (child->on_left ? side > 0 : side < 0);
    }
    if (!on_node_side) return false;
  }
  return true;
}

// Whether the candidate's line passes through the area of a polyobject at
// its spawn spot that the node's region holds.
bool polyobject_area(const NodesBuild& build, const BspNode* node, const WorkSeg* candidate) {
  if (build.polyobjects.empty()) return false;
  const NodesVertex& c1 = nodes_vertex(build, candidate->v1);
  const NodesVertex& c2 = nodes_vertex(build, candidate->v2);
  for (const BuildPolyobject& po : build.polyobjects) {
    if (nodes_line_crosses_area(c1.x, c1.y, int64_t{c2.x} - c1.x, int64_t{c2.y} - c1.y, po.area) &&
        region_holds(build, node, po)) {
      return true;
    }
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
    {kNodesPolyobjectArea, polyobject_area},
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
