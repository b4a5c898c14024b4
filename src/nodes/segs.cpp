// Seg preparation: the pools of working records, the initial seg list made
// from the lines, the list primitive and the box of a run.
#include <cmath>
#include <cstdint>
#include <span>

#include "nodes/internal.h"

// Supplies seg and node records, links one seg per line (two when two-sided) into the list at
// ninfo.seg_list, and measures a run's box. Released records wait on free lists and are taken
// again, last in first out, before the pools grow. A reused record is reset to defaults first, so
// no old links or offsets survive. Splitting takes its pieces from the same pool.
WorkSeg* nodes_new_seg(NodesBuild& build) {
  if (!build.free_segs.empty()) {
    WorkSeg* seg = build.free_segs.back();
    build.free_segs.pop_back();
    *seg = WorkSeg{};
    return seg;
  }
  return &build.seg_pool.emplace_back();
}

// The record must be out of use and released once; a second release would hand it to two owners.
void nodes_release_seg(NodesBuild& build, WorkSeg* seg) { build.free_segs.push_back(seg); }

BspNode* nodes_new_node(NodesBuild& build) {
  if (!build.free_nodes.empty()) {
    BspNode* node = build.free_nodes.back();
    build.free_nodes.pop_back();
    *node = BspNode{};
    return node;
  }
  return &build.node_pool.emplace_back();
}

void nodes_release_node(NodesBuild& build, BspNode* node) { build.free_nodes.push_back(node); }

uint16_t nodes_seg_angle(NodesVertex p1, NodesVertex p2) {
  // With dy zero no half is added below, so a product just under 32768 would truncate to 0x7FFF.
  if (p1.y == p2.y && p1.x > p2.x) return 0x8000;
  const int32_t dx = int32_t{p2.x} - p1.x;
  const int32_t dy = int32_t{p2.y} - p1.y;
  // 10430.378350470453 is 32768 / pi: binary angle units per radian.
  double t = std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * 10430.378350470453;
  // Truncation drops toward zero, so the half rounds to nearest: straight down gives -16384.5,
  // then -16384, stored as 0xC000.
  if (dy > 0) t += 0.5;
  if (dy < 0) t -= 0.5;
  // |t| <= 32768.5, so the truncation fits; the low 16 bits wrap negative
  // angles into 0x8000..0xFFFF.
  return static_cast<uint16_t>(static_cast<int32_t>(t));
}

int32_t nodes_segs_init(NodesBuild& build, std::span<const BuildLine> lines) {
  WorkSeg* last = nullptr;
  int32_t count = 0;
  build.ninfo.seg_list = nullptr;
  auto append = [&](WorkSeg* seg) {
    if (last == nullptr) {
      build.ninfo.seg_list = seg;
    } else {
      nodes_insert_seg(last, seg, false);
    }
    last = seg;
    ++count;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const BuildLine& line = lines[i];
    WorkSeg* forward = nodes_new_seg(build);
    forward->v1 = line.v1;
    forward->v2 = line.v2;
    forward->angle = nodes_seg_angle(nodes_vertex(build, line.v1), nodes_vertex(build, line.v2));
    forward->linedef = static_cast<uint32_t>(i);
    append(forward);
    if (line.two_sided) {
      WorkSeg* reversed = nodes_new_seg(build);
      reversed->v1 = line.v2;
      reversed->v2 = line.v1;
      // Half a turn, wrapping at 16 bits: 0xC000 becomes 0x4000.
      reversed->angle = static_cast<uint16_t>(forward->angle + 0x8000u);
      reversed->linedef = static_cast<uint32_t>(i);
      reversed->side = 1;
      append(reversed);
    }
  }
  return count;
}

// Touches only the links, so a caller inserting before the first seg must move the list head
// itself.
void nodes_insert_seg(WorkSeg* where, WorkSeg* seg, bool before) {
  if (before) {
    seg->prev = where->prev;
    seg->next = where;
  } else {
    seg->prev = where;
    seg->next = where->next;
  }
  if (seg->prev != nullptr) seg->prev->next = seg;
  if (seg->next != nullptr) seg->next->prev = seg;
}

void nodes_segs_bounds(const NodesBuild& build, BspNode* node) {
  // Inverted limits let the first vertex set all four sides; an empty run keeps them inverted.
  node->ymin = 32767;
  node->xmin = 32767;
  node->ymax = -32768;
  node->xmax = -32768;
  const WorkSeg* seg = node->segs;
  // The count ends the walk, so the list must hold at least seg_count segs.
  for (int32_t i = 0; i < node->seg_count; ++i, seg = seg->next) {
    for (const int32_t index : {seg->v1, seg->v2}) {
      const NodesVertex& v = nodes_vertex(build, index);
      if (v.x < node->xmin) node->xmin = v.x;
      if (v.y < node->ymin) node->ymin = v.y;
      if (v.x > node->xmax) node->xmax = v.x;
      if (v.y > node->ymax) node->ymax = v.y;
    }
  }
}
