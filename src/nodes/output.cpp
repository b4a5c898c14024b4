// The build of one level from start to end: the checks and set-up, the
// partitioning, then the numbering of the finished tree into the NODES,
// SSECTORS and SEGS arrays.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "nodes/internal.h"
#include "nodes/nodes.h"
#include "nodes/testing.h"

namespace {

constexpr int64_t kMaxRunSegs = 32767;      // a run's seg_count is signed 16-bit
constexpr int32_t kMaxTreeRecords = 32767;  // child fields keep 15 bits of index
constexpr int32_t kMaxSegIndex = 65535;     // first_seg is unsigned 16-bit

// A child reference as a Node's child field stores it.
uint16_t child_field(int32_t reference) {
  if (reference >= 0) return static_cast<uint16_t>(reference);
  return static_cast<uint16_t>(kSubsectorFlag | static_cast<uint16_t>(-reference - 1));
}

// A leaf that division left without segs. Its node is written with the
// other child as both children: an engine would refuse a subsector of no
// segs, and the node count stays as it is.
bool empty_leaf(const BspNode* node) { return node->left == nullptr && node->seg_count == 0; }

void copy_box(int16_t* box, const BspNode* child) {
  box[kBoxTop] = child->ymax;
  box[kBoxBottom] = child->ymin;
  box[kBoxLeft] = child->xmin;
  box[kBoxRight] = child->xmax;
}

// Writes a leaf as the next SSector and its run into SEGS.
int32_t place_leaf(NodesInfo& ninfo, int32_t* ssector_counter, const BspNode* leaf) {
  const int32_t k = *ssector_counter;
  SSector& ssector = ninfo.ssectors_out[static_cast<size_t>(k)];
  ssector.seg_count = leaf->seg_count;
  if (k == 0) {
    ssector.first_seg = 0;
  } else {
    const SSector& before = ninfo.ssectors_out[static_cast<size_t>(k - 1)];
    ssector.first_seg = static_cast<uint16_t>(before.first_seg + static_cast<uint16_t>(before.seg_count));
  }
  const WorkSeg* seg = leaf->segs;
  for (int32_t i = 0; i < leaf->seg_count; ++i, seg = seg->next) {
    ninfo.segs_out[static_cast<size_t>(ninfo.seg_total)] = *seg;  // its six seg fields
    ++ninfo.seg_total;
  }
  ++*ssector_counter;
  return -(k + 1);
}

// Writes an interior node whose children are placed. The partition line is
// the one that divided the node, from the partition seg's ends as they were
// when it was chosen: an engine sorts points by the written line, so it
// must be the line the segs were sorted by, not a piece that a deeper cut
// left of the seg. A child that is an empty leaf was not placed: the other
// child's reference and box stand for both.
int32_t place_interior(NodesBuild& build, Node* node_records, int32_t* node_counter, BspNode* node,
                       int32_t left_ref, int32_t right_ref, bool left_empty, bool right_empty) {
  const int32_t i = *node_counter;
  ++*node_counter;
  Node& record = node_records[i];
  const Vertex& from = nodes_vertex(build, node->partition_v1);
  const Vertex& to = nodes_vertex(build, node->partition_v2);
  record.x = from.x;
  record.y = from.y;
  record.dx = static_cast<int16_t>(static_cast<uint16_t>(to.x) - static_cast<uint16_t>(from.x));
  record.dy = static_cast<int16_t>(static_cast<uint16_t>(to.y) - static_cast<uint16_t>(from.y));
  const BspNode* left = left_empty ? node->right : node->left;
  const BspNode* right = right_empty ? node->left : node->right;
  copy_box(record.left_box, left);
  record.left_child = child_field(left_ref);
  copy_box(record.right_box, right);
  record.right_child = child_field(right_ref);
  nodes_release_node(build, node->left);
  nodes_release_node(build, node->right);
  node->left = nullptr;
  node->right = nullptr;
  return i;
}

// The first_seg of the last subsector, the largest: the segs of every leaf
// but the rightmost one come before it.
int64_t last_first_seg(const BspNode* root, int32_t seg_total) {
  const BspNode* node = root;
  while (node->left != nullptr) node = node->right;
  return int64_t{seg_total} - node->seg_count;
}

void refuse(NodesError* error, std::string reason, int32_t linedef, bool after_build) {
  if (error == nullptr) return;
  error->reason = std::move(reason);
  error->linedef = linedef;
  error->after_build = after_build;
}

NodesResult refused(std::string reason, int32_t linedef, bool after_build) {
  NodesResult result;
  refuse(&result.error, std::move(reason), linedef, after_build);
  return result;
}

}  // namespace

int nodes_output(NodesBuild& build, BspNode* root, int32_t elements, NodesError* error) {
  NodesInfo& ninfo = build.ninfo;
  const int32_t interior = elements / 2;
  const int32_t leaves = interior + 1 - ninfo.empty_leaves;
  if (leaves > kMaxTreeRecords) {
    refuse(error,
           "the tree needs " + std::to_string(leaves) + " subsectors; at most " +
               std::to_string(kMaxTreeRecords) + " fit",
           -1, true);
    return -1;
  }
  const int64_t first_seg = last_first_seg(root, ninfo.seg_total);
  if (first_seg > kMaxSegIndex) {
    refuse(error,
           "the last subsector would start at seg " + std::to_string(first_seg) + "; SEGS indices stop at " +
               std::to_string(kMaxSegIndex),
           -1, true);
    return -1;
  }
  // Size the arrays from the tree, then number and fill them.
  ninfo.node_count = interior;
  ninfo.nodes_out.assign(static_cast<size_t>(ninfo.node_count), Node{});
  ninfo.ssector_count = ninfo.node_count + 1 - ninfo.empty_leaves;
  ninfo.ssectors_out.assign(static_cast<size_t>(ninfo.ssector_count), SSector{});
  ninfo.segs_out.assign(static_cast<size_t>(ninfo.seg_total), Seg{});
  ninfo.node_count = 0;
  ninfo.ssector_count = 0;
  ninfo.seg_total = 0;
  nodes_place_node(build, ninfo.nodes_out.data(), &ninfo.node_count, &ninfo.ssector_count, root);
  ninfo.vertices.resize(static_cast<size_t>(ninfo.vertex_count));
  return ninfo.node_count;
}

// Placement: the left subtree, the right subtree, then the node itself
// (post-order), with an explicit stack in place of recursion.
int nodes_place_node(NodesBuild& build, Node* node_records, int32_t* node_counter, int32_t* ssector_counter,
                     BspNode* node) {
  enum Stage { kNothingPlaced, kLeftPlaced, kBothPlaced };
  struct Frame {
    BspNode* node;
    Stage stage;
    int32_t left_ref;
    bool left_empty;   // the left child is a leaf without segs, not written
    bool right_empty;  // the same for the right child
  };
  std::vector<Frame> stack;
  int32_t placed = 0;  // reference of the subtree placed last
  stack.push_back(Frame{node, kNothingPlaced, 0, false, false});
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
        if (!stack[top].left_empty) stack.push_back(Frame{current->left, kNothingPlaced, 0, false, false});
        break;
      case kLeftPlaced:
        stack[top].left_ref = placed;
        stack[top].stage = kBothPlaced;
        if (!stack[top].right_empty) stack.push_back(Frame{current->right, kNothingPlaced, 0, false, false});
        break;
      case kBothPlaced: {
        // An empty child takes the reference of the other one.
        const Frame& frame = stack[top];
        const int32_t left_ref = frame.left_empty ? placed : frame.left_ref;
        const int32_t right_ref = frame.right_empty ? left_ref : placed;
        placed = place_interior(build, node_records, node_counter, current, left_ref, right_ref, frame.left_empty,
                                frame.right_empty);
        stack.pop_back();
        break;
      }
    }
  }
  return placed;
}

namespace {

// A whole build; `hooks` is null for an ordinary one.
NodesResult make(std::span<const LineDef> linedefs, std::span<const Vertex> vertices, BuildConsole& console,
                 const NodesHooks* hooks, const NodesOptions& options) {
  // Checks before building: nothing is printed for a refused level.
  if (linedefs.empty()) return refused("the level has no linedefs", -1, false);
  const int64_t level_vertices = static_cast<int64_t>(vertices.size());
  int64_t initial_segs = 0;
  for (size_t i = 0; i < linedefs.size(); ++i) {
    for (const int16_t v : {linedefs[i].v1, linedefs[i].v2}) {
      if (v < 0 || v >= level_vertices) {
        return refused("linedef " + std::to_string(i) + " names vertex " + std::to_string(v) +
                           ", but VERTEXES holds " + std::to_string(level_vertices) + " vertices",
                       static_cast<int32_t>(i), false);
      }
    }
    initial_segs += linedefs[i].left_side != -1 ? 2 : 1;
  }
  if (initial_segs > kMaxRunSegs) {
    return refused("more than " + std::to_string(kMaxRunSegs) + " segs (" + std::to_string(initial_segs) + ")", -1,
                   false);
  }

  NodesBuild build(console, hooks, std::max(options.threads, 1));
  if (hooks != nullptr) build.reasons = hooks->reasons;
  NodesInfo& ninfo = build.ninfo;
  // Set-up: only the vertices up to the highest one named are carried.
  int32_t referenced = 0;
  for (const LineDef& line : linedefs) referenced = std::max<int32_t>({referenced, line.v1 + 1, line.v2 + 1});
  ninfo.vertex_count = referenced;
  const int32_t room_asked = hooks != nullptr ? std::clamp(hooks->vertex_room, 0, kNodesMaxVertices) : 0;
  ninfo.vertices.assign(static_cast<size_t>(std::max(2 * referenced, room_asked)), Vertex{});
  std::copy(vertices.begin(), vertices.begin() + referenced, ninfo.vertices.begin());
  ninfo.seg_total = nodes_segs_init(build, linedefs);

  BspNode* root = nodes_new_node(build);
  root->segs = ninfo.seg_list;
  root->seg_count = static_cast<int16_t>(ninfo.seg_total);
  nodes_segs_bounds(build, root);
  console.textf("%d sides ==>  ", ninfo.seg_total);

  const int32_t elements = nodes_partition_node(build, root);
  if (elements < 0) {
    return refused("the splits need more than " + std::to_string(kNodesMaxVertices) +
                       " vertices; vertex indices stop at " + std::to_string(kNodesMaxVertices - 1),
                   -1, true);
  }
  NodesResult result;
  if (nodes_output(build, root, elements, &result.error) < 0) return result;
  result.ok = true;
  result.lumps.nodes = std::move(ninfo.nodes_out);
  result.lumps.ssectors = std::move(ninfo.ssectors_out);
  result.lumps.segs = std::move(ninfo.segs_out);
  result.lumps.vertices = std::move(ninfo.vertices);
  return result;
}

}  // namespace

NodesResult nodes_make(std::span<const LineDef> linedefs, std::span<const Vertex> vertices, BuildConsole& console,
                       const NodesOptions& options) {
  return make(linedefs, vertices, console, nullptr, options);
}

NodesResult nodes_make_hooked(std::span<const LineDef> linedefs, std::span<const Vertex> vertices,
                              BuildConsole& console, const NodesHooks& hooks) {
  return make(linedefs, vertices, console, &hooks, hooks.options);
}
