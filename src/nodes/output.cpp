// The output phase of a build: the finished tree numbered into the tree's
// node, subsector and seg arrays, children before their parents.
#include <cstdint>
#include <vector>

#include "nodes/internal.h"

namespace {

NodesBox box_of(const BspNode* child) { return NodesBox{child->ymax, child->ymin, child->xmin, child->xmax}; }

// A leaf that division left without segs. Its node gets the other child as
// both children: an engine would refuse a subsector of no segs, and the
// node count stays as it is. Every format's encoder then has it so.
bool empty_leaf(const BspNode* node) { return node->left == nullptr && node->seg_count == 0; }

// Writes a leaf as the next subsector and its run into the segs.
NodesChild place_leaf(NodesInfo& ninfo, int32_t* ssector_counter, const BspNode* leaf) {
  const int32_t k = *ssector_counter;
  NodesSubsector& ssector = ninfo.ssectors_out[static_cast<size_t>(k)];
  ssector.seg_count = leaf->seg_count;
  ssector.first_seg = ninfo.seg_total;  // the segs of every leaf before this one come first
  const WorkSeg* seg = leaf->segs;
  for (int32_t i = 0; i < leaf->seg_count; ++i, seg = seg->next) {
    ninfo.segs_out[static_cast<size_t>(ninfo.seg_total)] = *seg;  // its seg fields
    ++ninfo.seg_total;
  }
  ++*ssector_counter;
  return NodesChild{true, k};
}

// Writes an interior node whose children are placed. The partition line is
// the one that divided the node, from the partition seg's ends as they were
// when it was chosen: an engine sorts points by the written line, so it
// must be the line the segs were sorted by, not a piece that a deeper cut
// left of the seg. A child that is an empty leaf was not placed: the other
// child's reference and box stand for both.
NodesChild place_interior(NodesBuild& build, NodesNode* node_records, int32_t* node_counter, BspNode* node,
                          NodesChild left, NodesChild right, bool left_empty, bool right_empty) {
  const int32_t i = *node_counter;
  ++*node_counter;
  NodesNode& record = node_records[i];
  const NodesVertex& from = nodes_vertex(build, node->partition_v1);
  const NodesVertex& to = nodes_vertex(build, node->partition_v2);
  record.x = from.x;
  record.y = from.y;
  record.dx = int32_t{to.x} - from.x;
  record.dy = int32_t{to.y} - from.y;
  record.left_box = box_of(left_empty ? node->right : node->left);
  record.left = left;
  record.right_box = box_of(right_empty ? node->left : node->right);
  record.right = right;
  nodes_release_node(build, node->left);
  nodes_release_node(build, node->right);
  node->left = nullptr;
  node->right = nullptr;
  return NodesChild{false, i};
}

}  // namespace

int32_t nodes_output(NodesBuild& build, BspNode* root, int32_t elements) {
  NodesInfo& ninfo = build.ninfo;
  // Size the arrays from the tree, then number and fill them.
  ninfo.node_count = elements / 2;
  ninfo.nodes_out.assign(static_cast<size_t>(ninfo.node_count), NodesNode{});
  ninfo.ssector_count = ninfo.node_count + 1 - ninfo.empty_leaves;
  ninfo.ssectors_out.assign(static_cast<size_t>(ninfo.ssector_count), NodesSubsector{});
  ninfo.segs_out.assign(static_cast<size_t>(ninfo.seg_total), NodesSeg{});
  ninfo.node_count = 0;
  ninfo.ssector_count = 0;
  ninfo.seg_total = 0;
  nodes_place_node(build, ninfo.nodes_out.data(), &ninfo.node_count, &ninfo.ssector_count, root);
  ninfo.vertices.resize(static_cast<size_t>(ninfo.vertex_count));
  return ninfo.node_count;
}

// Placement: the left subtree, the right subtree, then the node itself
// (post-order), with an explicit stack in place of recursion.
NodesChild nodes_place_node(NodesBuild& build, NodesNode* node_records, int32_t* node_counter,
                            int32_t* ssector_counter, BspNode* node) {
  enum Stage { kNothingPlaced, kLeftPlaced, kBothPlaced };
  struct Frame {
    BspNode* node;
    Stage stage;
    NodesChild left;
    bool left_empty;   // the left child is a leaf without segs, not written
    bool right_empty;  // the same for the right child
  };
  std::vector<Frame> stack;
  NodesChild placed{};  // reference of the subtree placed last
  stack.push_back(Frame{node, kNothingPlaced, {}, false, false});
  while (!stack.empty()) {
    const size_t top = stack.size() - 1;
    BspNode* current = stack[top].node;
    if (current->left == nullptr) {
      placed = place_leaf(build.ninfo, ssector_counter, current);
      stack.pop_back();
      continue;
    }
    switch (stack[top].stage) {
      case kNothingPlaced:
        // Placing a child releases its own children, so which child is an
        // empty leaf is noted first.
        stack[top].stage = kLeftPlaced;
        stack[top].left_empty = empty_leaf(current->left);
        stack[top].right_empty = empty_leaf(current->right);
        if (!stack[top].left_empty) stack.push_back(Frame{current->left, kNothingPlaced, {}, false, false});
        break;
      case kLeftPlaced:
        stack[top].left = placed;
        stack[top].stage = kBothPlaced;
        if (!stack[top].right_empty) stack.push_back(Frame{current->right, kNothingPlaced, {}, false, false});
        break;
      case kBothPlaced: {
        // An empty child takes the reference of the other one.
        const Frame& frame = stack[top];
        const NodesChild left = frame.left_empty ? placed : frame.left;
        const NodesChild right = frame.right_empty ? left : placed;
        placed = place_interior(build, node_records, node_counter, current, left, right, frame.left_empty,
                                frame.right_empty);
        stack.pop_back();
        break;
      }
    }
  }
  return placed;
}
