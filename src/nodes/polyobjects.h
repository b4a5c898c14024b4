// Polyobjects and the tree: whether a partition line passes through a
// polyobject's area at its spawn spot (model/build_input.h), and which
// polyobjects a built tree leaves cut. The engine links a polyobject to the
// one subsector that holds its spawn spot and draws it with that subsector
// only: a line of a node on the way from the root to that subsector that
// passes through the area puts part of it in other subsectors, where it is
// drawn wrongly. A line of any other node divides only what lies on one
// side of a line that does not cut the area, away from it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/build_input.h"
#include "nodes/nodes.h"

// True when the line through (x, y) with direction (dx, dy) has corners of
// the area strictly on both of its sides: it passes through the area's
// inside, not only along an edge or through a corner. A line without
// direction passes through nothing.
bool nodes_line_crosses_area(int64_t x, int64_t y, int64_t dx, int64_t dy, std::span<const BuildVertex> area);

// A polyobject whose area a built tree cuts, and the first node (from the
// root) on its spawn spot's way whose line passes through the area.
struct NodesPolyobjectCut {
  int32_t number;
  int32_t node;
};

// The polyobjects of `polyobjects` whose area the tree of `nodes` (the root
// last, numbered as the encoders number them) cuts on the way to their
// spawn spots, found as the engine finds the subsector of a point: a point
// on a node's line, or on its left, goes to the left child, but that a
// line along an axis decides by one coordinate.
std::vector<NodesPolyobjectCut> nodes_polyobjects_cut(std::span<const NodesNode> nodes,
                                                       std::span<const BuildPolyobject> polyobjects);
