// The node builder's workshop: its working types, the context of one build
// and the steps of a build, for the builder's own files, its tests and its
// benchmark. Levels are built through nodes_make (nodes/nodes.h).
//
// Everything a build changes lives in its NodesBuild: the record `ninfo`,
// the remembered partition line, the pools of working records, the fast
// search's gathered arrays and the console sink. Every step takes the
// build it works for, so builds on different threads share nothing.
//
// The files: make.cpp (a build from start to end), segs.cpp (seg
// preparation, lists, boxes), side.cpp (classification and splitting),
// partition.cpp (the plain choice, division, the partitioning of the
// tree), choice_rules.cpp (the rules both choices follow), search*.cpp
// (the fast choice: gathering, kernels, the choice; nodes/search.h),
// convexity.cpp (the convexity test), output.cpp (numbering the tree).
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "base/console.h"
#include "base/work_pool.h"
#include "model/build_input.h"
#include "nodes/nodes.h"

// A vertex as the build works with it: map coordinates, 16-bit as the
// side classification and the split rounding take them.
struct NodesVertex {
  int16_t x;
  int16_t y;
};

// A seg under construction: the tree's seg fields, then the list links. Its
// NodesSeg part is what the tree's segs receive and what a split piece
// hands to the seg it replaces, copied as one block.
struct WorkSeg : NodesSeg {
  WorkSeg* prev = nullptr;  // previous seg of the list, or null
  WorkSeg* next = nullptr;  // next seg of the list, or null
};

// A node of the tree under construction; a leaf exactly when left is null.
struct BspNode {
  int16_t ymin;
  int16_t ymax;
  int16_t xmin;
  int16_t xmax;
  WorkSeg* partition;  // the seg whose line divides this node
  // The partition seg's ends when it was chosen: the line that divided the
  // node, which is the line written. A deeper cut may later shorten the seg
  // itself to a piece that starts at a rounded split vertex.
  int32_t partition_v1;
  int32_t partition_v2;
  WorkSeg* segs;       // first seg of the node's run
  int32_t seg_count;   // length of the run
  WorkSeg* last;       // last seg of the run, as its parent's division left it; null when not known
  BspNode* left;       // side 1 of the partition
  BspNode* right;      // side 0 of the partition
  // The node's region: the half-planes of its ancestors' partition lines,
  // found by walking up from the node.
  BspNode* parent;     // the node this one is a child of; null for the root
  bool on_left;        // it is its parent's left child
};

// The builder's record of its arrays and counts (a build's `ninfo`).
struct NodesInfo {
  std::vector<NodesNode> nodes_out;            // the tree's nodes, sized by the output phase
  int32_t node_count = 0;                      // nodes; the running count while the tree is numbered
  std::vector<NodesVertex> vertices;           // the level's vertices, then the split vertices
  int32_t vertex_count = 0;                    // valid entries of vertices; the index of the next split vertex
  int32_t kept_vertices = 0;                   // the level's vertices among them
  std::vector<NodesFixedPoint> split_points;   // the exact place of each split vertex, in order
  std::vector<NodesSeg> segs_out;              // the tree's segs, sized by the output phase
  int32_t seg_total = 0;                       // segs in the tree; the running seg index while it is numbered
  std::vector<NodesSubsector> ssectors_out;    // the tree's subsectors, sized by the output phase
  int32_t ssector_count = 0;                   // subsectors; the running count while the tree is numbered
  WorkSeg* seg_list = nullptr;                 // first seg of the initial list
  bool vertex_overflow = false;                // a split needed a vertex beyond the limit: the build stops
  int32_t empty_leaves = 0;                    // children left without segs, which are not written
};

// Why a candidate partition is passed over while another candidate divides
// the run (reasons.cpp says why each is one), one bit each.
enum NodesReason : uint32_t {
  kNodesNearMiss = 1u << 0,       // a seg ends within its band, off its line, and crosses it from there
  kNodesReversedBound = 1u << 1,  // it runs back along the slanted line of an ancestor that has the node on its left
  kNodesPolyobjectArea = 1u << 2,  // it passes through a polyobject's area at its spawn spot that the node's region holds
};
constexpr uint32_t kNodesAllReasons = kNodesNearMiss | kNodesReversedBound | kNodesPolyobjectArea;

struct NodesHooks;   // nodes/testing.h
struct NodesSearch;  // the fast search's gathered arrays (nodes/search.h)
struct NodesSearchFree {  // releases it in search_gather.cpp, where its type is complete
  void operator()(NodesSearch* search) const;
};

// One build: its record, its console sink and all the state its steps keep.
struct NodesBuild {
  // REQUIRES: `sink` (and `test_hooks`, when given) outlive the build;
  // search_threads >= 1.
  explicit NodesBuild(BuildConsole& sink, const NodesHooks* test_hooks = nullptr, int32_t search_threads = 1)
      : console(sink), hooks(test_hooks), threads(search_threads) {}
  NodesBuild(const NodesBuild&) = delete;
  NodesBuild& operator=(const NodesBuild&) = delete;

  NodesInfo ninfo;           // the build's arrays and counts
  BuildConsole& console;     // where the progress text goes
  const NodesHooks* hooks;   // test switches; null in ordinary builds
  int32_t threads;           // threads that may score one large run together
  NodesLimits limits;        // what the chosen node format can hold

  // The remembered partition line of nodes_select_side. The key is the pair
  // of vertex indices: a vertex record never changes once written, so an
  // index names one record for the whole build. Emptied whenever the vertex
  // array moves.
  int32_t lpf = -1;  // start vertex of the remembered partition, -1 for none
  int32_t lpt = -1;  // its end vertex
  int32_t A = 0;     // its coefficient y1 - y2
  int32_t B = 0;     // its coefficient x2 - x1
  int32_t C = 0;     // its coefficient y2 * x1 - x2 * y1
  int32_t pd = 0;    // the floor of its length
  // Indexed by (1 - s_start) * 3 + (1 - s_end), the classes of a seg's
  // start and end; -2 marks a seg lying along the line, decided by its angle.
  static constexpr int32_t rightleft[9] = {1, 1, -1, 1, -2, 0, -1, 0, 0};  // the seg's side by its ends' classes

  // The working records. A deque never moves what it holds, so the links
  // between records stay valid while the pools grow.
  std::deque<WorkSeg> seg_pool;      // every WorkSeg of the build
  std::vector<WorkSeg*> free_segs;   // released, to be handed out again
  std::deque<BspNode> node_pool;     // every BspNode of the build
  std::vector<BspNode*> free_nodes;  // released, to be handed out again

  std::unique_ptr<NodesSearch, NodesSearchFree> search;  // made by the first search of the build
  std::unique_ptr<WorkPool> pool;  // threads that score large runs with the build's own; made by the first search that shares its work
  uint64_t divisions = 0;  // nodes divided so far: a run is unchanged while this stays
  uint32_t reasons = kNodesAllReasons;  // the reasons for passing a candidate over that this build applies
  std::span<const BuildPolyobject> polyobjects;  // the level's polyobject areas, which the input holds
};

// --- Geometry shared by the steps. ---

// The largest integer whose square does not exceed q. The double square
// root is only a first guess; the integer checks make it exact.
// REQUIRES: 0 <= q < 2^62.
inline int64_t nodes_floor_sqrt(int64_t q) {
  int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(q)));
  while (r > 0 && r * r > q) --r;
  while ((r + 1) * (r + 1) <= q) ++r;
  return r;
}

// The directed line from p1 to p2 in exact integers. The side value of a
// point is positive on the line's left, negative on its right and 0 on it;
// it needs up to 34 bits.
struct NodesLine {
  int64_t a;  // p1.y - p2.y
  int64_t b;  // p2.x - p1.x
  int64_t c;  // p2.y * p1.x - p2.x * p1.y
  int64_t side(const NodesVertex& q) const { return a * q.x + b * q.y + c; }
};

inline NodesLine nodes_line_through(const NodesVertex& p1, const NodesVertex& p2) {
  return NodesLine{int64_t{p1.y} - p2.y, int64_t{p2.x} - p1.x, int64_t{p2.y} * p1.x - int64_t{p2.x} * p1.y};
}

// The vertex at `index` of the build's working array.
// REQUIRES: 0 <= index < build.ninfo.vertices.size().
inline const NodesVertex& nodes_vertex(const NodesBuild& build, int32_t index) {
  return build.ninfo.vertices[static_cast<size_t>(index)];
}

// --- Seg preparation (segs.cpp). ---

// Builds the initial seg list from the lines (one seg per side), sets
// ninfo.seg_list and returns the number of segs.
// REQUIRES: ninfo.vertices holds every vertex the lines name; fewer than
// 2^30 lines.
int32_t nodes_segs_init(NodesBuild& build, std::span<const BuildLine> lines);
// The binary angle from p1 to p2, rounded to the nearest unit.
uint16_t nodes_seg_angle(NodesVertex p1, NodesVertex p2);
// Links seg next to where: before it when `before`, else after it.
void nodes_insert_seg(WorkSeg* where, WorkSeg* seg, bool before);
// Sets the node's box from the endpoints of its run (inverted when empty).
void nodes_segs_bounds(const NodesBuild& build, BspNode* node);

// The working records come zero-filled from the build's pools; a released
// record is handed out again by the next request. The pools go with the
// build.
WorkSeg* nodes_new_seg(NodesBuild& build);
void nodes_release_seg(NodesBuild& build, WorkSeg* seg);
BspNode* nodes_new_node(NodesBuild& build);
void nodes_release_node(NodesBuild& build, BspNode* node);

// --- Classification and splitting (side.cpp). ---

// 0: seg on the right of the partition's line (or along it in the same
// direction); 1: on the left (or along it the other way); -1: crosses it.
// Changes nothing but the remembered partition line.
int nodes_select_side(NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg);
// Forgets the remembered partition line.
void nodes_side_reset(NodesBuild& build);
// Cuts a crossing seg at the partition line, appending the new vertex and
// its exact place (ninfo.split_points); returns the right and left pieces
// as new segs of the build. When the new vertex would be one more than
// limits.vertices allows, nothing is appended, both pieces are null and
// ninfo.vertex_overflow is set.
// With the node being divided (its partition is `partition`), the cut is
// made where nodes_split_vertex puts it; without one, at nodes_split_point.
void nodes_split_seg(NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg, WorkSeg** right_piece,
                     WorkSeg** left_piece, const BspNode* node = nullptr);
// The vertex that nodes_split_seg would make: the meeting point of the two
// lines, each coordinate rounded half away from zero. Appends nothing.
// REQUIRES: seg crosses the partition's line (nodes_select_side gave -1).
NodesVertex nodes_split_point(const NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg);
// The same meeting point in 16.16 fixed point, rounded half away from zero;
// lines that do not meet give the seg's start.
// REQUIRES: as nodes_split_point.
NodesFixedPoint nodes_split_fixed(const NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg);
// Where the division of `node` cuts a seg that crosses its partition: at
// nodes_split_point, unless that lies a unit or more beyond a line that
// bounds the node's region (an ancestor's partition line, on the side away
// from the node) or a unit or more from the node's own line; then at the
// first of the other corners of the unit square around the meeting point
// (the other x, the other y, both) that lies within all of them, if one does.
// REQUIRES: node->partition, partition_v1 and partition_v2 are set; seg
// crosses the partition's line.
NodesVertex nodes_split_vertex(const NodesBuild& build, const BspNode* node, const WorkSeg* seg);
// Whether q lies a unit or more beyond the line from p1 to p2: on its left
// when on_left, else on its right.
bool nodes_unit_or_more_beyond(const NodesVertex& p1, const NodesVertex& p2, const NodesVertex& q, bool on_left);
// Whether that vertex has the coordinates of the seg's own v1 or v2, so that
// cutting there leaves one piece of zero length and the other the whole seg.
bool nodes_split_degenerate(const NodesBuild& build, const WorkSeg* partition, const WorkSeg* seg);

// --- Partition choice and division (partition.cpp, choice_rules.cpp,
// search.cpp, convexity.cpp). ---

// Chooses node->partition among the node's segs; prints the spinner.
// REQUIRES: node->seg_count >= 1.
void nodes_partition_line(NodesBuild& build, BspNode* node);
// The partition choice, as an index into the node's run: the fast search
// (nodes_choose_fast), unless the build's hooks ask for the plain one
// (nodes_choose_plain) and tell their probe. The two give the same index.
// REQUIRES: node->seg_count >= 1.
int nodes_choose(NodesBuild& build, const BspNode* node);
// The rules both choices follow (choice_rules.cpp).
// A seg whose ends lie on one point has no line to divide by: it is never a
// candidate. When no candidate divides, the choice is the first seg of the
// run that has a length (the run's first seg when none has).
bool nodes_zero_length(const NodesBuild& build, const WorkSeg* seg);
int nodes_first_with_length(const NodesBuild& build, const BspNode* node);
// A candidate's score from its counts, exact: right * left * 200 divided by
// (splits * 16) / 3 + 1, both divisions truncating.
int64_t nodes_partition_score(int64_t right, int64_t left, int64_t splits);
// Whether a candidate with nothing on its left divides nothing: every seg
// of the node's run that it crosses would be cut at one of that seg's own
// endpoints, so that its right child would be the run over again.
bool nodes_divides_nothing(const NodesBuild& build, const WorkSeg* candidate, const BspNode* node);
// Whether a candidate of the node's run, with these counts, divides it: it
// has a length, it leaves segs on both sides, and, with none on its left,
// it does not divide nothing.
bool nodes_candidate_divides(const NodesBuild& build, const BspNode* node, const WorkSeg* candidate, int64_t right,
                             int64_t left);
// Splits the node's run over the two fresh children, splitting crossing
// segs, and sets the children's boxes. Returns whether the right child's
// run repeats the node's: the same ends, seg for seg (no seg went left and
// every split cut a seg at its own end). The left child never does, since
// the partition seg stays on the right.
bool nodes_divide_node(NodesBuild& build, BspNode* node, BspNode* right, BspNode* left);
// Whether every seg of the run lies on side 0 of every other: the fast test
// (nodes_subsector_fast), unless the build's hooks ask for the plain one
// (nodes_subsector_plain) and tell their probe. The two give the same answer.
bool nodes_subsector_test(NodesBuild& build, const BspNode* node);
// Partitions the node and its subtree; returns the subtree's element count,
// or -1 when a split found no vertex index left (ninfo.vertex_overflow).
int32_t nodes_partition_node(NodesBuild& build, BspNode* node);

// --- Candidates passed over (reasons.cpp). ---

// Whether a seg is a near miss of a line of nonzero length: an end within
// the line's band but off it (0 < |d| < pd) on the other side from the one
// nodes_select_side sends the seg to. d1 and d2 are its ends' side values,
// pd the line's floor length, `same` 1 when the seg has the line's angle.
// Masks are 0 or 1 and the test has no branch, so that the search's loops
// over gathered segs vectorise it; T is an integer type, or double holding
// exact integers.
template <class T, class Mask>
inline Mask nodes_near_miss(T d1, T d2, T pd, Mask same) {
  const Mask low = (d1 <= -pd) | (d2 <= -pd);  // an end beyond the band on the right
  const Mask high = (d1 >= pd) | (d2 >= pd);   // an end beyond the band on the left
  const Mask sent_right = (high ^ 1) & (low | same);
  const Mask sent_left = (low ^ 1) & (high | (same ^ 1));
  const Mask left_within = ((d1 > 0) & (d1 < pd)) | ((d2 > 0) & (d2 < pd));
  const Mask right_within = ((d1 < 0) & (d1 > -pd)) | ((d2 < 0) & (d2 > -pd));
  return (sent_right & left_within) | (sent_left & right_within);
}

// Whether the seg runs along the x or the y axis (or has no length). Against
// such a line pd is the exact length, so a point of whole coordinates lies
// within the band only when it lies on the line: no seg is a near miss.
inline bool nodes_axis_aligned(const NodesBuild& build, const WorkSeg* seg) {
  const NodesVertex& a = nodes_vertex(build, seg->v1);
  const NodesVertex& b = nodes_vertex(build, seg->v2);
  return a.x == b.x || a.y == b.y;
}

// The reasons of the build's set that apply to `candidate` in the node's
// run, as NodesReason bits; 0 when none does. A candidate with a reason is
// chosen only when no candidate without one divides the run. A caller that
// has tested the run for a near miss itself (over its gathered segs) gives
// the answer as `near_miss` (0 or 1); -1 has it found here.
// REQUIRES: candidate is a seg of the node's run, of nonzero length.
uint32_t nodes_reasons(const NodesBuild& build, const BspNode* node, const WorkSeg* candidate, int near_miss = -1);

// --- Output (output.cpp). ---

// The output phase of a build: sizes ninfo's node, subsector and seg arrays
// from the finished tree (`elements` as nodes_partition_node returned it),
// numbers the tree into them and trims the vertex array to vertex_count.
// Returns the node count.
// REQUIRES: ninfo.seg_total is the number of segs in the tree's leaves.
int32_t nodes_output(NodesBuild& build, BspNode* root, int32_t elements);
// Numbers and writes the subtree into node_records, ninfo.ssectors_out and
// ninfo.segs_out, advancing the two counters and ninfo.seg_total; returns
// the reference to `node` that its parent holds.
NodesChild nodes_place_node(NodesBuild& build, NodesNode* node_records, int32_t* node_counter,
                            int32_t* ssector_counter, BspNode* node);
