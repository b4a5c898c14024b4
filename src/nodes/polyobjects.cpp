#include "nodes/polyobjects.h"

namespace {

// The engine's side of a point against a node's line: the front (right)
// child when the point lies strictly right of it; on the line, the back,
// except that a line along an axis decides by one coordinate, so that a
// point on a line running down or along +x goes to the front.
bool point_on_left(const NodesNode& n, const BuildVertex& p) {
  if (n.dx == 0) return p.x <= n.x ? n.dy > 0 : n.dy < 0;
  if (n.dy == 0) return p.y <= n.y ? n.dx < 0 : n.dx > 0;
  return int64_t{n.dx} * (p.y - n.y) - int64_t{n.dy} * (p.x - n.x) >= 0;
}

}  // namespace

bool nodes_line_crosses_area(int64_t x, int64_t y, int64_t dx, int64_t dy, std::span<const BuildVertex> area) {
  if (dx == 0 && dy == 0) return false;
  bool left = false;
  bool right = false;
  for (const BuildVertex& p : area) {
    const int64_t side = dx * (p.y - y) - dy * (p.x - x);
    left = left || side > 0;
    right = right || side < 0;
  }
  return left && right;
}

std::vector<NodesPolyobjectCut> nodes_polyobjects_cut(std::span<const NodesNode> nodes,
                                                       std::span<const BuildPolyobject> polyobjects) {
  std::vector<NodesPolyobjectCut> cuts;
  if (nodes.empty()) return cuts;  // one subsector holds the whole level
  for (const BuildPolyobject& po : polyobjects) {
    NodesChild child{false, static_cast<int32_t>(nodes.size() - 1)};
    // A way down meets each node once at most, so it is no longer than the
    // nodes.
    for (size_t steps = 0; steps < nodes.size() && !child.subsector; ++steps) {
      const NodesNode& n = nodes[static_cast<size_t>(child.index)];
      if (nodes_line_crosses_area(n.x, n.y, n.dx, n.dy, po.area)) {
        cuts.push_back(NodesPolyobjectCut{po.number, child.index});
        break;
      }
      child = point_on_left(n, po.spawn) ? n.left : n.right;
    }
  }
  return cuts;
}
