// The partition choice (the plain reference, and the choice a build asks
// for), the division of a run, and the depth-first partitioning of the
// whole tree.
#include <array>
#include <cstdint>
#include <vector>

#include "base/console.h"
#include "nodes/internal.h"
#include "nodes/testing.h"

namespace {

// The spinner is one "\\\b" or "/\b" per candidate; a block of pairs lets a
// long run print its whole spinner in a few writes.
constexpr int32_t kSpinnerPairs = 1024;

constexpr std::array<char, kSpinnerPairs * 4> kSpinnerBlock = [] {
  std::array<char, kSpinnerPairs * 4> block{};
  for (size_t i = 0; i < block.size(); i += 4) {
    block[i] = '\\';
    block[i + 1] = '\b';
    block[i + 2] = '/';
    block[i + 3] = '\b';
  }
  return block;
}();

void print_spinner(BuildConsole& console, int32_t candidates) {
  int32_t pairs = candidates / 2;
  while (pairs > 0) {
    const int32_t now = pairs < kSpinnerPairs ? pairs : kSpinnerPairs;
    console.progress(kSpinnerBlock.data(), static_cast<size_t>(now) * 4);
    pairs -= now;
  }
  if (candidates % 2 != 0) console.progress("\\\b", 2);
}

void print_leaf(BuildConsole& console) { console.progress("*\b\b", 3); }

// A box that grows to take in points; it starts inverted, as the box of
// an empty run.
struct Box {
  int16_t ymin = 32767;
  int16_t ymax = -32768;
  int16_t xmin = 32767;
  int16_t xmax = -32768;

  void take(const NodesVertex& v) {
    if (v.x < xmin) xmin = v.x;
    if (v.y < ymin) ymin = v.y;
    if (v.x > xmax) xmax = v.x;
    if (v.y > ymax) ymax = v.y;
  }
  void take(const NodesBuild& build, const WorkSeg* seg) {
    take(nodes_vertex(build, seg->v1));
    take(nodes_vertex(build, seg->v2));
  }
  void give(BspNode* node) const {
    node->ymin = ymin;
    node->ymax = ymax;
    node->xmin = xmin;
    node->xmax = xmax;
  }
};

bool same_point(const NodesVertex& a, const NodesVertex& b) { return a.x == b.x && a.y == b.y; }

// Whether some seg of the run has a length. A run of zero-length segs
// alone has no line to divide it by, whatever their angles: it stays a
// leaf.
bool has_length(const NodesBuild& build, const BspNode* node) {
  const WorkSeg* seg = node->segs;
  for (int32_t i = 0; i < node->seg_count; ++i, seg = seg->next)
    if (!nodes_zero_length(build, seg)) return true;
  return false;
}

void print_empty_child_error(BuildConsole& console, const BspNode* node) {
  console.textf("\n<<error, going on with Partition Line %d==>%d>>\n", node->partition->v1, node->partition->v2);
}

}  // namespace

// The reference choice, by the rules of choice_rules.cpp: every seg of the
// run classified against every candidate through nodes_select_side.
int nodes_choose_plain(NodesBuild& build, const BspNode* node) {
  const int32_t n = node->seg_count;
  int64_t best = -1;
  int64_t best_dividing = -1;
  int64_t best_passed_over = -1;  // the best dividing candidate that has a reason
  int best_index = nodes_first_with_length(build, node);
  int best_dividing_index = 0;
  int best_passed_over_index = 0;
  const WorkSeg* candidate = node->segs;
  for (int32_t i = 0; i < n; ++i, candidate = candidate->next) {
    if (nodes_zero_length(build, candidate)) continue;
    int64_t right = 0, left = 0, splits = 0;
    const WorkSeg* seg = node->segs;
    for (int32_t j = 0; j < n; ++j, seg = seg->next) {
      switch (nodes_select_side(build, candidate, seg)) {
        case 0:
          ++right;
          break;
        case 1:
          ++left;
          break;
        default:
          ++splits;
          break;
      }
    }
    const int64_t score = nodes_partition_score(right, left, splits);
    if (score > best) {
      best = score;
      best_index = i;
    }
    if (score <= best_dividing || !nodes_candidate_divides(build, node, candidate, right, left)) continue;
    if (nodes_reasons(build, node, candidate) != 0) {
      if (score > best_passed_over) {
        best_passed_over = score;
        best_passed_over_index = i;
      }
    } else {
      best_dividing = score;
      best_dividing_index = i;
    }
  }
  if (best_dividing >= 0) return best_dividing_index;
  return best_passed_over >= 0 ? best_passed_over_index : best_index;
}

int nodes_choose(NodesBuild& build, const BspNode* node) {
  const NodesHooks* hooks = build.hooks;
  if (hooks == nullptr) return nodes_choose_fast(build, node);
  const int index = hooks->fast_search ? nodes_choose_fast(build, node) : nodes_choose_plain(build, node);
  if (hooks->probe.choice) hooks->probe.choice(build, node, index);
  return index;
}

void nodes_partition_line(NodesBuild& build, BspNode* node) {
  print_spinner(build.console, node->seg_count);
  const int index = nodes_choose(build, node);
  WorkSeg* chosen = node->segs;
  for (int i = 0; i < index; ++i) chosen = chosen->next;
  node->partition = chosen;
  node->partition_v1 = chosen->v1;
  node->partition_v2 = chosen->v2;
}

bool nodes_divide_node(NodesBuild& build, BspNode* node, BspNode* right, BspNode* left) {
  right->seg_count = 0;
  left->seg_count = 0;
  ++build.divisions;
  // The children's boxes are taken as their segs are met: the same boxes
  // as nodes_segs_bounds gives, without walking the runs again.
  Box right_box, left_box;
  // The right child repeats the run when no seg goes left and every split
  // leaves the seg's right piece with the seg's own ends.
  bool right_repeats = true;
  const int32_t n = node->seg_count;
  WorkSeg* tail = node->last;
  if (tail == nullptr) {
    tail = node->segs;
    for (int32_t i = 1; i < n; ++i) tail = tail->next;
  }
  // The right run keeps its segs' order and the left run takes them in the
  // order they are met, so the first seg that goes left begins the left run
  // and the last that stays right ends the right one.
  WorkSeg* first_left = nullptr;
  WorkSeg* last_right = nullptr;

  // The partition's line, taken once for the whole run: every seg is
  // classified as nodes_select_side classifies it.
  const WorkSeg* partition = node->partition;
  const NodesLine line = nodes_line_through(nodes_vertex(build, partition->v1), nodes_vertex(build, partition->v2));
  const int64_t pd = nodes_floor_sqrt(line.a * line.a + line.b * line.b);
  auto side_of = [&line, pd, partition](const WorkSeg* s, const NodesVertex& p, const NodesVertex& q) {
    const int64_t d1 = line.side(p);
    const int64_t d2 = line.side(q);
    const int32_t c1 = static_cast<int32_t>(d1 >= pd) - static_cast<int32_t>(d1 <= -pd);
    const int32_t c2 = static_cast<int32_t>(d2 >= pd) - static_cast<int32_t>(d2 <= -pd);
    const int32_t r = NodesBuild::rightleft[(1 - c1) * 3 + (1 - c2)];
    if (r == -2) return partition->angle == s->angle ? 0 : 1;
    return static_cast<int>(r);
  };

  WorkSeg* seg = node->segs;
  for (int32_t i = 0; i < n; ++i) {
    WorkSeg* next = seg->next;
    const NodesVertex p = nodes_vertex(build, seg->v1);
    const NodesVertex q = nodes_vertex(build, seg->v2);
    switch (side_of(seg, p, q)) {
      case 0:
        right_box.take(p);
        right_box.take(q);
        last_right = seg;
        ++right->seg_count;
        break;
      case 1:
        left_box.take(p);
        left_box.take(q);
        if (first_left == nullptr) first_left = seg;
        right_repeats = false;
        if (seg != tail) {
          if (seg->prev != nullptr) seg->prev->next = seg->next;
          if (seg->next != nullptr) seg->next->prev = seg->prev;
          if (seg == node->segs) node->segs = seg->next;
          nodes_insert_seg(tail, seg, false);
          tail = seg;
        }
        // The tail itself going left stays where it is: unlinking it and
        // linking it after its own predecessor gives the same list.
        ++left->seg_count;
        break;
      default: {
        WorkSeg* right_piece = nullptr;
        WorkSeg* left_piece = nullptr;
        nodes_split_seg(build, node->partition, seg, &right_piece, &left_piece, node);
        if (right_piece == nullptr) return false;  // out of vertex indices: the build stops
        const NodesVertex whole_start = p;
        const NodesVertex whole_end = q;
        static_cast<NodesSeg&>(*seg) = *right_piece;  // the seg becomes its right piece, in its place
        nodes_release_seg(build, right_piece);
        if (!same_point(nodes_vertex(build, seg->v1), whole_start) || !same_point(nodes_vertex(build, seg->v2), whole_end))
          right_repeats = false;
        right_box.take(build, seg);
        left_box.take(build, left_piece);
        last_right = seg;
        if (first_left == nullptr) first_left = left_piece;
        ++right->seg_count;
        nodes_insert_seg(tail, left_piece, false);
        tail = left_piece;
        ++left->seg_count;
        ++build.ninfo.seg_total;
        break;
      }
    }
    seg = next;
  }

  right->segs = node->segs;
  right->last = last_right;
  if (first_left == nullptr) {  // an empty left run starts where the right one ends
    first_left = node->segs;
    for (int32_t i = 0; i < right->seg_count; ++i) first_left = first_left->next;
  }
  left->segs = first_left;
  left->last = left->seg_count > 0 ? tail : nullptr;
  right_box.give(right);
  left_box.give(left);
  return right_repeats;
}

// Depth first, the left subtree before the right one, with an explicit
// stack so that a tree thousands of nodes deep needs no deep call chain.
// Each frame is one node between the stages of its own partitioning.
int32_t nodes_partition_node(NodesBuild& build, BspNode* root) {
  enum Stage { kStart, kLeftBuilt, kRightBuilt };
  struct Frame {
    BspNode* node;
    Stage stage;
    int32_t left_count;
    bool right_repeats;  // the right child's run is the node's run over again
  };
  BuildConsole& console = build.console;
  std::vector<Frame> stack;
  int32_t finished = 0;  // element count of the subtree completed last
  stack.push_back(Frame{root, kStart, 0, false});

  while (!stack.empty()) {
    const size_t top = stack.size() - 1;
    BspNode* node = stack[top].node;
    switch (stack[top].stage) {
      case kStart: {
        nodes_partition_line(build, node);
        BspNode* right = nodes_new_node(build);
        BspNode* left = nodes_new_node(build);
        node->right = right;
        node->left = left;
        right->parent = node;
        left->parent = node;
        left->on_left = true;
        // A division that made no progress would repeat itself for ever:
        // such a child is kept as a leaf. Only the right child can repeat
        // the run: the partition seg itself always stays on the right.
        stack[top].right_repeats = nodes_divide_node(build, node, right, left);
        if (build.ninfo.vertex_overflow) return -1;
        if (right->seg_count == 0) {
          print_empty_child_error(console, node);
          print_leaf(console);
          ++build.ninfo.empty_leaves;
          stack[top].left_count = 1;
        } else if (nodes_subsector_test(build, left) || !has_length(build, left)) {
          print_leaf(console);
          stack[top].left_count = 1;
        } else {
          console.progress("L", 1);
          stack[top].stage = kLeftBuilt;
          stack.push_back(Frame{left, kStart, 0, false});
          break;
        }
        [[fallthrough]];
      }
      case kLeftBuilt: {
        if (stack[top].stage == kLeftBuilt) stack[top].left_count = finished;
        BspNode* right = node->right;
        if (node->left->seg_count == 0) {
          print_empty_child_error(console, node);
          print_leaf(console);
          ++build.ninfo.empty_leaves;
          finished = stack[top].left_count + 1 + 1;
          stack.pop_back();
        } else if (stack[top].right_repeats || nodes_subsector_test(build, right) || !has_length(build, right)) {
          print_leaf(console);
          finished = stack[top].left_count + 1 + 1;
          stack.pop_back();
        } else {
          console.progress("R", 1);
          stack[top].stage = kRightBuilt;
          stack.push_back(Frame{right, kStart, 0, false});
        }
        break;
      }
      case kRightBuilt:
        finished = stack[top].left_count + finished + 1;
        stack.pop_back();
        break;
    }
  }
  return finished;
}
