// The build of one level from start to end: the checks and set-up, the
// partitioning, then the numbering of the finished tree into the NODES,
// SSECTORS and SEGS arrays.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "levelio/console.h"
#include "nodes/nodes.h"

namespace {

constexpr int32_t kMaxRunSegs = 32767;     // a run's seg_count is signed 16-bit
constexpr int32_t kMaxVertices = 32768;    // vertex indices are signed 16-bit
constexpr int32_t kMaxTreeRecords = 32767;  // child fields keep 15 bits of index
constexpr int32_t kMaxSegIndex = 65535;    // first_seg is unsigned 16-bit

int32_t vertex_room_floor = 0;  // test hook, see nodes_set_vertex_room

// A child reference as a Node's child field stores it.
uint16_t child_field(int32_t reference) {
  if (reference >= 0) return static_cast<uint16_t>(reference);
  return static_cast<uint16_t>(kSubsectorFlag | static_cast<uint16_t>(-reference - 1));
}

void copy_box(int16_t* box, const BspNode* child) {
  box[kBoxTop] = child->ymax;
  box[kBoxBottom] = child->ymin;
  box[kBoxLeft] = child->xmin;
  box[kBoxRight] = child->xmax;
}

// Writes a leaf as the next SSector and its run into SEGS.
int32_t place_leaf(int32_t* ssector_counter, const BspNode* leaf) {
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
    ninfo.segs_out[static_cast<size_t>(ninfo.seg_total)] =
        Seg{seg->v1, seg->v2, seg->angle, seg->linedef, seg->side, seg->offset};
    ++ninfo.seg_total;
  }
  ++*ssector_counter;
  return -(k + 1);
}

// Writes an interior node whose children are placed; the partition line is
// read from the partition seg as it is now, after the whole tree is built.
int32_t place_interior(Node* node_records, int32_t* node_counter, BspNode* node, int32_t left_ref,
                       int32_t right_ref) {
  const int32_t i = *node_counter;
  ++*node_counter;
  Node& record = node_records[i];
  const Vertex& from = ninfo.vertices[static_cast<size_t>(node->partition->v1)];
  const Vertex& to = ninfo.vertices[static_cast<size_t>(node->partition->v2)];
  record.x = from.x;
  record.y = from.y;
  record.dx = static_cast<int16_t>(static_cast<uint16_t>(to.x) - static_cast<uint16_t>(from.x));
  record.dy = static_cast<int16_t>(static_cast<uint16_t>(to.y) - static_cast<uint16_t>(from.y));
  copy_box(record.left_box, node->left);
  record.left_child = child_field(left_ref);
  copy_box(record.right_box, node->right);
  record.right_child = child_field(right_ref);
  nodes_release_node(node->left);
  nodes_release_node(node->right);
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

int refuse(NodesError* error, std::string reason, int32_t linedef, bool after_build) {
  if (error != nullptr) {
    error->reason = std::move(reason);
    error->linedef = linedef;
    error->after_build = after_build;
  }
  return -1;
}

// Drops everything the build made; the caller's outputs are not touched.
void discard_build() {
  nodes_free_work();
  ninfo = NodesInfo{};
  nodes_side_reset();
}

}  // namespace

void nodes_set_vertex_room(int32_t room) { vertex_room_floor = std::clamp(room, 0, kMaxVertices); }

int nodes_output(BspNode* root, int32_t elements, NodesError* error) {
  const int32_t interior = elements / 2;
  if (interior + 1 > kMaxTreeRecords) {
    return refuse(error,
                  "the tree needs " + std::to_string(interior + 1) + " subsectors; at most " +
                      std::to_string(kMaxTreeRecords) + " fit",
                  -1, true);
  }
  const int64_t first_seg = last_first_seg(root, ninfo.seg_total);
  if (first_seg > kMaxSegIndex) {
    return refuse(error,
                  "the last subsector would start at seg " + std::to_string(first_seg) + "; SEGS indices stop at " +
                      std::to_string(kMaxSegIndex),
                  -1, true);
  }
  // Size the arrays from the tree, then number and fill them.
  ninfo.node_count = interior;
  ninfo.nodes_out.assign(static_cast<size_t>(ninfo.node_count), Node{});
  ninfo.ssector_count = ninfo.node_count + 1;
  ninfo.ssectors_out.assign(static_cast<size_t>(ninfo.ssector_count), SSector{});
  ninfo.segs_out.assign(static_cast<size_t>(ninfo.seg_total), Seg{});
  ninfo.node_count = 0;
  ninfo.ssector_count = 0;
  ninfo.seg_total = 0;
  nodes_place_node(ninfo.nodes_out.data(), &ninfo.node_count, &ninfo.ssector_count, root);
  ninfo.vertices.resize(static_cast<size_t>(ninfo.vertex_count));
  return ninfo.node_count;
}

// Placement: the left subtree, the right subtree, then the node itself
// (post-order), with an explicit stack in place of recursion.
int nodes_place_node(Node* node_records, int32_t* node_counter, int32_t* ssector_counter, BspNode* node) {
  struct Frame {
    BspNode* node;
    int stage;  // 0: nothing placed, 1: left child placed, 2: both placed
    int32_t left_ref;
  };
  std::vector<Frame> stack;
  int32_t placed = 0;  // reference of the subtree placed last
  stack.push_back(Frame{node, 0, 0});
  while (!stack.empty()) {
    const size_t top = stack.size() - 1;
    BspNode* current = stack[top].node;
    if (current->left == nullptr) {
      placed = place_leaf(ssector_counter, current);
      stack.pop_back();
      continue;
    }
    switch (stack[top].stage) {
      case 0:
        stack[top].stage = 1;
        stack.push_back(Frame{current->left, 0, 0});
        break;
      case 1:
        stack[top].left_ref = placed;
        stack[top].stage = 2;
        stack.push_back(Frame{current->right, 0, 0});
        break;
      default:
        placed = place_interior(node_records, node_counter, current, stack[top].left_ref, placed);
        stack.pop_back();
        break;
    }
  }
  return placed;
}

int nodes_make(std::vector<Node>* nodes, int32_t* node_count, std::vector<SSector>* ssectors,
               int32_t* ssector_count, std::vector<Seg>* segs, int32_t* seg_count,
               std::vector<Vertex>* vertices, int32_t* vertex_count, const LineDef* linedefs,
               int32_t linedef_count, NodesError* error) {
  discard_build();

  // Checks before building: nothing is printed for a refused level.
  if (linedefs == nullptr || linedef_count <= 0) return refuse(error, "the level has no linedefs", -1, false);
  const int64_t level_vertices = vertices != nullptr ? static_cast<int64_t>(vertices->size()) : 0;
  int64_t initial_segs = 0;
  for (int32_t i = 0; i < linedef_count; ++i) {
    for (const int16_t v : {linedefs[i].v1, linedefs[i].v2}) {
      if (v < 0 || v >= level_vertices) {
        return refuse(error,
                      "linedef " + std::to_string(i) + " names vertex " + std::to_string(v) +
                          ", but VERTEXES holds " + std::to_string(level_vertices) + " vertices",
                      i, false);
      }
    }
    initial_segs += linedefs[i].left_side != -1 ? 2 : 1;
  }
  if (initial_segs > kMaxRunSegs) {
    return refuse(error, "more than " + std::to_string(kMaxRunSegs) + " segs (" + std::to_string(initial_segs) + ")",
                  -1, false);
  }

  // Set-up: only the vertices up to the highest one named are carried.
  ninfo.vertex_count = -1;
  for (int32_t i = 0; i < linedef_count; ++i)
    ninfo.vertex_count = std::max<int32_t>({ninfo.vertex_count, linedefs[i].v1, linedefs[i].v2});
  ninfo.vertex_count += 1;
  const int32_t n = ninfo.vertex_count;
  ninfo.vertices.assign(static_cast<size_t>(std::max(2 * n, vertex_room_floor)), Vertex{});
  std::copy(vertices->begin(), vertices->begin() + n, ninfo.vertices.begin());
  ninfo.seg_total = nodes_segs_init(linedefs, linedef_count);

  BspNode* root = nodes_new_node();
  root->segs = ninfo.seg_list;
  root->seg_count = static_cast<int16_t>(ninfo.seg_total);
  nodes_segs_bounds(root);
  console_printf("%d sides ==>  ", ninfo.seg_total);

  const int32_t elements = nodes_partition_node(root);
  if (elements < 0) {
    discard_build();
    return refuse(error,
                  "the splits need more than " + std::to_string(kMaxVertices) + " vertices; vertex indices stop at " +
                      std::to_string(kMaxVertices - 1),
                  -1, true);
  }
  if (nodes_output(root, elements, error) < 0) {
    discard_build();
    return -1;
  }

  if (nodes != nullptr) *nodes = std::move(ninfo.nodes_out);
  if (node_count != nullptr) *node_count = ninfo.node_count;
  if (ssectors != nullptr) *ssectors = std::move(ninfo.ssectors_out);
  if (ssector_count != nullptr) *ssector_count = ninfo.ssector_count;
  if (segs != nullptr) *segs = std::move(ninfo.segs_out);
  if (seg_count != nullptr) *seg_count = ninfo.seg_total;
  if (vertices != nullptr) *vertices = std::move(ninfo.vertices);
  if (vertex_count != nullptr) *vertex_count = ninfo.vertex_count;
  nodes_release_node(root);
  nodes_free_work();
  return ninfo.node_count;
}
