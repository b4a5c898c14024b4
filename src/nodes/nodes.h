// The BSP node builder: turns one level's LINEDEFS and VERTEXES into the
// NODES, SEGS and SSECTORS lumps and a grown vertex array. One build runs at
// a time (the partition cache and ninfo are module state). Progress
// characters go to the console stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "levelio/records.h"

// A seg under construction: the six Seg fields, then the list links.
struct WorkSeg {
  int16_t v1;
  int16_t v2;
  uint16_t angle;
  int16_t linedef;
  int16_t side;
  int16_t offset;
  WorkSeg* prev;
  WorkSeg* next;
};

// Copies the six Seg fields of `from` into `to`, leaving to's links alone.
inline void nodes_copy_seg_fields(WorkSeg* to, const WorkSeg* from) {
  to->v1 = from->v1;
  to->v2 = from->v2;
  to->angle = from->angle;
  to->linedef = from->linedef;
  to->side = from->side;
  to->offset = from->offset;
}

// A node of the tree under construction; a leaf exactly when left is null.
struct BspNode {
  int16_t ymin;
  int16_t ymax;
  int16_t xmin;
  int16_t xmax;
  WorkSeg* partition;  // the seg whose line divides this node
  WorkSeg* segs;       // first seg of the node's run
  int16_t seg_count;   // length of the run
  BspNode* left;       // side 1 of the partition
  BspNode* right;      // side 0 of the partition
};

// The builder's record of its arrays and counts for the build in hand.
struct NodesInfo {
  std::vector<Node> nodes_out;
  int32_t node_count = 0;
  std::vector<Vertex> vertices;  // level vertices, then split vertices
  int32_t vertex_count = 0;      // valid entries; index of the next split vertex
  std::vector<Seg> segs_out;
  int32_t seg_total = 0;
  std::vector<SSector> ssectors_out;
  int32_t ssector_count = 0;
  WorkSeg* seg_list = nullptr;   // first seg of the initial list
  bool vertex_overflow = false;  // a split needed vertex index 32768: the build stops
};

extern NodesInfo ninfo;

// Why a level was not built. `linedef` is the first offending linedef, or -1.
struct NodesError {
  std::string reason;
  int32_t linedef = -1;
  bool after_build = false;  // the limit showed only once the tree was built
};

// Builds the tree for one level. `vertices` holds the level's VERTEXES on
// entry and receives the new vertex array; the other outputs may be null.
// Returns the number of Node records, or -1 when the level cannot be built
// within the format's limits (no linedefs, a linedef naming a missing
// vertex, a run of more than 32767 segs, more than 32768 vertices, 32768 or
// more nodes or subsectors, SEGS indices beyond 65535); the outputs are then
// left untouched and *error, when given, says why.
int nodes_make(std::vector<Node>* nodes, int32_t* node_count, std::vector<SSector>* ssectors,
               int32_t* ssector_count, std::vector<Seg>* segs, int32_t* seg_count,
               std::vector<Vertex>* vertices, int32_t* vertex_count, const LineDef* linedefs,
               int32_t linedef_count, NodesError* error = nullptr);

// --- The steps of a build, exposed for the tests and the benchmark. ---

// Builds the initial seg list from the linedefs (one seg per side), sets
// ninfo.seg_list and returns the number of segs.
// REQUIRES: ninfo.vertices holds every vertex the linedefs name.
int nodes_segs_init(const LineDef* linedefs, int32_t linedef_count);
// The binary angle from p1 to p2, rounded to the nearest unit.
uint16_t nodes_seg_angle(Vertex p1, Vertex p2);
// Links seg next to where: before it when `before` is nonzero, else after.
void nodes_insert_seg(WorkSeg* where, WorkSeg* seg, int before);
// Sets the node's box from the endpoints of its run (inverted when empty).
void nodes_segs_bounds(BspNode* node);

// 0: seg on the right of the partition's line (or along it in the same
// direction); 1: on the left (or along it the other way); -1: crosses it.
int nodes_select_side(const WorkSeg* partition, const WorkSeg* seg);
// Forgets the remembered partition line (done at the start of every build).
void nodes_side_reset();
// Cuts a crossing seg at the partition line, appending the new vertex;
// returns the right and left pieces as new segs owned by the caller's build.
// When the new vertex would need index 32768 nothing is appended, both
// pieces are null and ninfo.vertex_overflow is set.
void nodes_split_seg(const WorkSeg* partition, const WorkSeg* seg, WorkSeg** right_piece,
                     WorkSeg** left_piece);
// The vertex that nodes_split_seg would make: the meeting point of the two
// lines, each coordinate rounded half away from zero. Appends nothing.
// REQUIRES: seg crosses the partition's line (nodes_select_side gave -1).
Vertex nodes_split_point(const WorkSeg* partition, const WorkSeg* seg);
// 1 when that vertex has the coordinates of the seg's own v1 or v2, so that
// cutting there leaves one piece of zero length and the other the whole seg.
int nodes_split_degenerate(const WorkSeg* partition, const WorkSeg* seg);

// Chooses node->partition among the node's segs; prints the spinner.
// REQUIRES: node->seg_count >= 1.
void nodes_partition_line(BspNode* node);
// The partition choice, as an index into the node's run: classifying every
// seg through nodes_select_side (the reference) and over gathered arrays
// (the fast path used by builds). Both return the same index for every run.
int nodes_choose_plain(const BspNode* node);
int nodes_choose_fast(const BspNode* node);
// A candidate's score from its counts, exact: right * left * 200 divided by
// (splits * 16) / 3 + 1, both divisions truncating.
int64_t nodes_partition_score(int64_t right, int64_t left, int64_t splits);
// Splits the node's run over the two fresh children, splitting crossing segs.
void nodes_divide_node(BspNode* node, BspNode* right, BspNode* left);
// 1 when every seg of the run lies on side 0 of every other seg, else 0.
int nodes_subsector_test(const BspNode* node);
// The same test over gathered arrays (what nodes_subsector_test runs).
int nodes_subsector_fast(const BspNode* node);

// Test hooks of the fast paths. With nodes_fast_search_enabled false they
// answer through nodes_choose_plain and nodes_select_side instead; a probe,
// when set, is told every run they were asked about and their answer.
struct NodesSearchProbe {
  void (*choice)(const BspNode* node, int index) = nullptr;
  void (*convexity)(const BspNode* node, int result) = nullptr;
};
extern bool nodes_fast_search_enabled;
extern NodesSearchProbe nodes_search_probe;
// The counts the fast search finds for candidate `index` of the run: the
// segs on its right, on its left, and those it splits.
// REQUIRES: 0 <= index < node->seg_count.
void nodes_fast_counts(const BspNode* node, int index, int64_t* right, int64_t* left, int64_t* splits);

// Partitions the node and its subtree; returns the subtree's element count,
// or -1 when a split found no vertex index left (ninfo.vertex_overflow).
int nodes_partition_node(BspNode* node);
// The output phase of a build: checks the finished tree (`elements` as
// nodes_partition_node returned it) against the format's limits, then sizes
// ninfo's NODES, SSECTORS and SEGS arrays, numbers the tree into them and
// trims the vertex array to vertex_count. Returns the node count, or -1 with
// *error filled and nothing written when the tree does not fit.
// REQUIRES: ninfo.seg_total is the number of segs in the tree's leaves.
int nodes_output(BspNode* root, int32_t elements, NodesError* error);
// Numbers and writes the subtree; returns the child reference of `node`
// (a Node index, or -(k + 1) for SSector k).
int nodes_place_node(Node* node_records, int32_t* node_counter, int32_t* ssector_counter,
                     BspNode* node);

// --- The build's working records. ---
// WorkSegs and BspNodes come zero-filled from arenas that the module owns;
// a released record is reused by the next request, and nodes_free_work
// drops them all (nodes_make does so when it starts and before it returns).
WorkSeg* nodes_new_seg();
void nodes_release_seg(WorkSeg* seg);
BspNode* nodes_new_node();
void nodes_release_node(BspNode* node);
void nodes_free_work();
// Test hook: the working vertex array of the following builds starts with
// room for at least `room` vertices instead of 2 x N (0 restores 2 x N). The
// results never depend on it; the array grows whenever a split needs more.
void nodes_set_vertex_room(int32_t room);
