// Indices, the tree's shape and the node boxes.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "validate_check.h"

namespace {

constexpr const char* kLinedefVertex = "linedef vertex index";
constexpr const char* kLinedefSide = "linedef sidedef index";
constexpr const char* kSidedefSector = "sidedef sector index";
constexpr const char* kSegVertex = "seg vertex index";
constexpr const char* kSegLinedef = "seg linedef index";
constexpr const char* kSegSide = "seg side";
constexpr const char* kSubsectorRange = "subsector seg range";
constexpr const char* kSegCoverage = "seg not in exactly one subsector";
constexpr const char* kNoTree = "no tree";
constexpr const char* kChildIndex = "node child index";
constexpr const char* kNodeReach = "node not reached exactly once";
constexpr const char* kSubsectorReach = "subsector not reached exactly once";
constexpr const char* kNoNode = "no node";
using validate_kind::kEmptySubsector;
using validate_kind::kNodeBox;
constexpr const char* kRuleBox = "builder rule: node box is not its subtree's bounds";

const char* side_name(int side) { return side ? "left" : "right"; }

struct Box {
  int32_t ymax = -32768, ymin = 32767, xmin = 32767, xmax = -32768;
  void add(GeoPoint p) {
    ymax = std::max<int32_t>(ymax, static_cast<int32_t>(p.y));
    ymin = std::min<int32_t>(ymin, static_cast<int32_t>(p.y));
    xmin = std::min<int32_t>(xmin, static_cast<int32_t>(p.x));
    xmax = std::max<int32_t>(xmax, static_cast<int32_t>(p.x));
  }
  void add(const Box& b) {
    ymax = std::max(ymax, b.ymax);
    ymin = std::min(ymin, b.ymin);
    xmin = std::min(xmin, b.xmin);
    xmax = std::max(xmax, b.xmax);
  }
  // An exact place in 16.16: the box reaches the unit at or beyond it on
  // each side (the floor below, the ceiling above).
  void add_fixed(int64_t fx, int64_t fy) {
    xmin = std::min<int32_t>(xmin, static_cast<int32_t>(fx >> 16));
    ymin = std::min<int32_t>(ymin, static_cast<int32_t>(fy >> 16));
    xmax = std::max<int32_t>(xmax, static_cast<int32_t>((fx + 0xFFFF) >> 16));
    ymax = std::max<int32_t>(ymax, static_cast<int32_t>((fy + 0xFFFF) >> 16));
  }
  bool empty() const { return xmin > xmax || ymin > ymax; }
  // True when every point of `inner` lies inside this box.
  bool holds(const Box& inner) const {
    return inner.empty() || (xmin <= inner.xmin && inner.xmax <= xmax && ymin <= inner.ymin && inner.ymax <= ymax);
  }
  bool operator==(const Box&) const = default;
};

Box record_box(const int16_t box[4]) {
  Box b;
  b.ymax = box[kBoxTop];
  b.ymin = box[kBoxBottom];
  b.xmin = box[kBoxLeft];
  b.xmax = box[kBoxRight];
  return b;
}

void check_sides_of_linedefs(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  if (!level.has_sides) return;
  bool ok = !level.sidedefs.empty();
  const size_t sides = level.sidedefs.size();
  for (size_t i = 0; i < level.linedefs.size(); ++i) {
    const CheckLine& l = level.linedefs[i];
    const bool right_ok = l.right_side >= 0 && static_cast<size_t>(l.right_side) < sides;
    const bool left_ok = l.left_side == -1 || (l.left_side >= 0 && static_cast<size_t>(l.left_side) < sides);
    if (!right_ok || !left_ok) {
      v.faults.add(kLinedefSide, [&] {
        return validate_fmt("linedef %zu: sides %d, %d of %zu", i, l.right_side, l.left_side, sides);
      });
      ok = false;
    }
  }
  for (size_t i = 0; i < sides; ++i) {
    if (level.sidedefs[i].sector >= level.sector_count) {
      v.faults.add(kSidedefSector, [&] {
        return validate_fmt("sidedef %zu: sector %u of %zu", i, level.sidedefs[i].sector, level.sector_count);
      });
      ok = false;
    }
  }
  v.sides_ok = ok;
}

void check_segs(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  const size_t vertices = level.vertices.size();
  auto vertex_ok = [&](int32_t i) { return i >= 0 && static_cast<size_t>(i) < vertices; };
  v.seg_ok.assign(level.segs.size(), 0);
  for (size_t i = 0; i < level.segs.size(); ++i) {
    const CheckSeg& s = level.segs[i];
    bool ok = true;
    if (!vertex_ok(s.v1) || !vertex_ok(s.v2)) {
      v.faults.add(kSegVertex,
                   [&] { return validate_fmt("seg %zu: vertices %d, %d of %zu", i, s.v1, s.v2, vertices); });
      ok = false;
    }
    if (s.linedef < 0 || static_cast<size_t>(s.linedef) >= level.linedefs.size()) {
      v.faults.add(kSegLinedef,
                   [&] { return validate_fmt("seg %zu: linedef %d of %zu", i, s.linedef, level.linedefs.size()); });
      ok = false;
    } else if (s.side != 0 && s.side != 1) {
      v.faults.add(kSegSide, [&] { return validate_fmt("seg %zu: side %d", i, s.side); });
      ok = false;
    } else if (s.side == 1 && level.linedefs[static_cast<size_t>(s.linedef)].left_side == -1) {
      v.faults.add(kSegSide, [&] { return validate_fmt("seg %zu: side 1 of one-sided linedef %d", i, s.linedef); });
      ok = false;
    } else if (!v.linedef_ok[static_cast<size_t>(s.linedef)]) {
      ok = false;
    }
    v.seg_ok[i] = ok ? 1 : 0;
  }
}

// Each subsector's segs lie within SEGS and every seg lies in exactly one
// subsector; a subsector without segs is a fault of its own (the engine
// takes the sector of the seg its first index names all the same, so that
// seg must exist too). The counting runs over the ranges' ends, not their
// segs, so that forged counts cost nothing.
void check_subsectors(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  const size_t segs = level.segs.size();
  std::vector<int64_t> starts(segs + 1, 0);  // ranges beginning at each seg, less those ending before it
  v.ssector_ok.assign(level.ssectors.size(), 0);
  for (size_t k = 0; k < level.ssectors.size(); ++k) {
    const int64_t first = level.ssectors[k].first_seg;
    const int64_t count = level.ssectors[k].seg_count;
    if (count < 0 || first + std::max<int64_t>(count, 1) > static_cast<int64_t>(segs)) {
      v.faults.add(kSubsectorRange, [&] {
        return validate_fmt("subsector %zu: %lld segs from seg %lld of %zu", k, static_cast<long long>(count),
                            static_cast<long long>(first), segs);
      });
      continue;
    }
    if (count == 0) {
      v.faults.add(kEmptySubsector, [&] {
        return validate_fmt("subsector %zu: no segs; the engine gives it the sector of seg %lld", k,
                            static_cast<long long>(first));
      });
    }
    v.ssector_ok[k] = 1;
    ++starts[static_cast<size_t>(first)];
    --starts[static_cast<size_t>(first + count)];
  }
  // unsound_before[i]: the segs before seg i that are unsound or not in
  // exactly one subsector.
  v.unsound_before.assign(segs + 1, 0);
  int64_t uses = 0;
  for (size_t i = 0; i < segs; ++i) {
    uses += starts[i];
    if (uses != 1)
      v.faults.add(kSegCoverage,
                   [&] { return validate_fmt("seg %zu: in %lld subsectors", i, static_cast<long long>(uses)); });
    v.unsound_before[i + 1] = v.unsound_before[i] + ((uses != 1 || !v.seg_ok[i]) ? 1 : 0);
  }
}

}  // namespace

std::string validate_fmt(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

bool ValidateFaults::wants(const Kinds& kinds, const char* kind) const {
  const auto it = kinds.find(std::string_view(kind));
  return it == kinds.end() || it->second.examples.size() < examples_;
}

bool ValidateLevel::subsector_segs(size_t k, int64_t* first, int64_t* count) const {
  if (!ssector_ok[k]) return false;
  *first = level.ssectors[k].first_seg;
  *count = level.ssectors[k].seg_count;
  return unsound_before[static_cast<size_t>(*first + *count)] == unsound_before[static_cast<size_t>(*first)];
}

GeoPoint ValidateLevel::side_start(const CheckSeg& s) const {
  const CheckLine& l = level.linedefs[static_cast<size_t>(s.linedef)];
  return point(s.side == 0 ? l.v1 : l.v2);
}

GeoPoint ValidateLevel::side_end(const CheckSeg& s) const {
  const CheckLine& l = level.linedefs[static_cast<size_t>(s.linedef)];
  return point(s.side == 0 ? l.v2 : l.v1);
}

bool ValidateLevel::below(size_t k, size_t n, int side) const {
  const int32_t p = tree.place[k];
  if (p < 0) return false;
  return side == 0 ? tree.right_begin[n] <= p && p < tree.end[n] : tree.left_begin[n] <= p && p < tree.right_begin[n];
}

int32_t ValidateLevel::sector_of(size_t l, int side) const {
  const CheckLine& line = level.linedefs[l];
  const int32_t sidedef = side == 0 ? int32_t{line.right_side} : int32_t{line.left_side};
  if (sidedef < 0) return -1;
  return level.sidedefs[static_cast<size_t>(sidedef)].sector;
}

void validate_indices(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  v.linedef_ok.assign(level.linedefs.size(), 0);
  for (size_t i = 0; i < level.linedefs.size(); ++i) {
    const CheckLine& l = level.linedefs[i];
    auto ok = [&](int32_t vertex) { return vertex >= 0 && static_cast<size_t>(vertex) < level.vertices.size(); };
    if (ok(l.v1) && ok(l.v2)) {
      v.linedef_ok[i] = 1;
    } else {
      v.faults.add(kLinedefVertex, [&] {
        return validate_fmt("linedef %zu: vertices %d, %d of %zu", i, l.v1, l.v2, level.vertices.size());
      });
    }
  }
  check_sides_of_linedefs(v);
  check_segs(v);
  check_subsectors(v);
}

// Walks the tree from the root, the last node, as the engine does, taking
// each left subtree before the right one.
void validate_tree(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  ValidateTree& t = v.tree;
  const size_t n = level.nodes.size();
  const size_t ss = level.ssectors.size();
  t.node_parent.assign(n, -1);
  t.node_depth.assign(n, 0);
  t.left_begin.assign(n, 0);
  t.right_begin.assign(n, 0);
  t.end.assign(n, 0);
  t.ssector_parent.assign(ss, -1);
  t.place.assign(ss, -1);
  t.at_place.clear();
  t.post_order.clear();
  t.twin.assign(n, 0);
  std::vector<int32_t> node_reached(n, 0);
  std::vector<int32_t> ssector_reached(ss, 0);
  if (n == 0) {
    // The engine that walks such a tree takes its one subsector, but not
    // every engine loads a level without a node.
    if (ss == 1) {
      t.place[0] = 0;
      t.at_place.push_back(0);
      t.walkable = true;
      v.faults.add(kNoNode, "one subsector and no node, which some engines cannot load");
    } else {
      v.faults.add(kNoTree, [&] { return validate_fmt("%zu subsectors, no nodes", ss); });
    }
    return;
  }
  bool walkable = true;
  struct Frame {
    int32_t node;
    int32_t stage;  // 0: take the left child next, 1: the right child, 2: done
  };
  std::vector<Frame> stack{{static_cast<int32_t>(n - 1), 0}};
  node_reached[n - 1] = 1;
  while (!stack.empty()) {
    const int32_t i = stack.back().node;
    const int32_t stage = stack.back().stage++;
    const size_t ni = static_cast<size_t>(i);
    const int32_t next_place = static_cast<int32_t>(t.at_place.size());
    if (stage == 2) {
      t.end[ni] = next_place;
      t.post_order.push_back(i);
      stack.pop_back();
      continue;
    }
    const int side = stage == 0 ? 1 : 0;
    (side == 1 ? t.left_begin : t.right_begin)[ni] = next_place;
    const CheckNode& node = level.nodes[ni];
    // A node whose two children are one leaf divides nothing: the leaf is
    // placed once, in its right subtree, and its left subtree is empty.
    if (node.left_child == node.right_child && (node.left_child & kCheckLeaf) && (node.left_child & ~kCheckLeaf) < ss) {
      t.twin[ni] = 1;
      if (side == 1) continue;
    }
    const uint32_t child = side == 0 ? node.right_child : node.left_child;
    const size_t index = child & ~kCheckLeaf;
    if (child & kCheckLeaf) {
      if (index >= ss) {
        v.faults.add(kChildIndex, [&] {
          return validate_fmt("node %d: %s child subsector %zu of %zu", i, side_name(side), index, ss);
        });
        walkable = false;
      } else if (ssector_reached[index]++ == 0) {
        t.place[index] = next_place;
        t.at_place.push_back(static_cast<int32_t>(index));
        t.ssector_parent[index] = i;
      } else {
        walkable = false;
      }
    } else if (index >= n) {
      v.faults.add(kChildIndex,
                   [&] { return validate_fmt("node %d: %s child node %zu of %zu", i, side_name(side), index, n); });
      walkable = false;
    } else if (node_reached[index]++ == 0) {
      t.node_parent[index] = i;
      t.node_depth[index] = t.node_depth[ni] + 1;
      stack.push_back(Frame{static_cast<int32_t>(index), 0});
    } else {
      walkable = false;  // a second way to a node, or a way back to an ancestor
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (node_reached[i] > 0) t.depth = std::max(t.depth, t.node_depth[i] + 1);
  }
  for (size_t i = 0; i < n; ++i) {
    if (node_reached[i] != 1)
      v.faults.add(kNodeReach, [&] { return validate_fmt("node %zu: reached %d times", i, node_reached[i]); });
  }
  for (size_t k = 0; k < ss; ++k) {
    if (ssector_reached[k] != 1) {
      v.faults.add(kSubsectorReach,
                   [&] { return validate_fmt("subsector %zu: reached %d times", k, ssector_reached[k]); });
    }
  }
  t.walkable = walkable;
}

// Each node's two boxes hold the endpoints of every seg below them; with
// extended nodes, which give split vertices exactly, the exact places (a
// box of whole units then reaches the floor and the ceiling of them). With
// the builder's rules each box is exactly their bounds, and the box of an
// empty subsector is the inverted one (ymax -32768, ymin 32767, xmin 32767,
// xmax -32768).
void validate_boxes(ValidateLevel& v) {
  const LevelLumps& level = v.level;
  if (!v.tree.walkable) return;
  std::vector<Box> ssector_box(level.ssectors.size());
  for (size_t k = 0; k < level.ssectors.size(); ++k) {
    int64_t first = 0;
    int64_t count = 0;
    if (!v.subsector_segs(k, &first, &count)) continue;
    for (int64_t i = first; i < first + count; ++i) {
      const CheckSeg& s = level.segs[static_cast<size_t>(i)];
      for (const int32_t end : {s.v1, s.v2}) {
        const size_t at = 2 * static_cast<size_t>(end);
        if (at + 1 < level.exact_vertices.size()) {
          ssector_box[k].add_fixed(level.exact_vertices[at], level.exact_vertices[at + 1]);
        } else {
          ssector_box[k].add(v.point(end));
        }
      }
    }
  }
  std::vector<Box> contents(level.nodes.size());
  for (const int32_t i : v.tree.post_order) {
    const CheckNode& node = level.nodes[static_cast<size_t>(i)];
    for (int side = 0; side < 2; ++side) {
      const uint32_t child = side == 0 ? node.right_child : node.left_child;
      const size_t index = child & ~kCheckLeaf;
      const Box inner = (child & kCheckLeaf) ? ssector_box[index] : contents[index];
      const Box outer = record_box(side == 0 ? node.right_box : node.left_box);
      if (!outer.holds(inner)) {
        v.faults.add(kNodeBox, [&] {
          return validate_fmt("node %d: %s box x %d..%d y %d..%d, subtree spans x %d..%d y %d..%d", i, side_name(side),
                              outer.xmin, outer.xmax, outer.ymin, outer.ymax, inner.xmin, inner.xmax, inner.ymin,
                              inner.ymax);
        });
      } else if (v.options.builder_rules && !(outer == inner)) {
        v.faults.add(kRuleBox, [&] {
          return validate_fmt("node %d: %s box x %d..%d y %d..%d, subtree spans x %d..%d y %d..%d", i, side_name(side),
                              outer.xmin, outer.xmax, outer.ymin, outer.ymax, inner.xmin, inner.xmax, inner.ymin,
                              inner.ymax);
        });
      }
      contents[static_cast<size_t>(i)].add(inner);
    }
  }
}
