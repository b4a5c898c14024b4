// The BSP node builder: turns one level's lines and vertices (a BuildInput)
// into a tree of nodes, subsectors and segs over a grown vertex array, free
// of any file layout. Indices are 32-bit; an encoder (nodes/encode/) packs
// the tree into the lumps of one node format, and only it knows what that
// format can hold. Each call is a build of its own: builds share no state,
// so several may run at once on different threads. The working types and
// steps are in nodes/internal.h, the switches that tests use in
// nodes/testing.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/console.h"
#include "model/build_input.h"

// A split vertex's exact place: where the partition line meets the line of
// the seg it cuts, in 16.16 fixed point (map units times 65536, rounded to
// the nearest, halves away from zero).
struct NodesFixedPoint {
  int32_t x;
  int32_t y;
  bool operator==(const NodesFixedPoint&) const = default;
};

// A seg of the tree: a piece of one side of a line. Sixteen bytes, so
// that a working seg with its two links fills half a cache line.
struct NodesSeg {
  int32_t v1;            // start vertex: an index into NodesTree::vertices
  int32_t v2;            // end vertex
  uint32_t linedef : 31;  // the line it lies on: an index into BuildInput::lines
  uint32_t side : 1;      // 0 along the line, 1 against it
  uint16_t angle;        // binary angle from v1 to v2, 65536 to the turn
  // The distance from the start of this side of the line to v1, truncated,
  // and kept to its low 16 bits at every split, as the build computes it.
  int16_t offset;
  bool operator==(const NodesSeg&) const = default;
};
static_assert(sizeof(NodesSeg) == 16);

// A leaf of the tree: a run of consecutive segs of NodesTree::segs.
struct NodesSubsector {
  int32_t first_seg;
  int32_t seg_count;
  bool operator==(const NodesSubsector&) const = default;
};

// A child of a node: another node, or a subsector.
struct NodesChild {
  bool subsector;  // `index` names a subsector (a leaf), else a node
  int32_t index;
  bool operator==(const NodesChild&) const = default;
};

// The box of the seg ends below a child, in map units. A child without
// segs has the inverted box: top -32768, bottom 32767, left 32767, right
// -32768.
struct NodesBox {
  int32_t top;
  int32_t bottom;
  int32_t left;
  int32_t right;
  bool operator==(const NodesBox&) const = default;
};

// A node: the line that divided its segs, from the partition seg's ends as
// they were when it was chosen, and its two children. The right child
// holds what lies on the right of the line's direction, start to end.
struct NodesNode {
  int32_t x;   // the line's start
  int32_t y;
  int32_t dx;  // its end minus its start
  int32_t dy;
  NodesBox right_box;
  NodesBox left_box;
  NodesChild right;
  NodesChild left;
  bool operator==(const NodesNode&) const = default;
};

// What a build counts of itself.
struct NodesCounts {
  int64_t sides = 0;          // the segs before any split: one per side of each line
  int64_t kept_vertices = 0;  // the level's vertices the tree carries: those up to the highest one a line names
  int64_t splits = 0;         // segs cut in two: each added one seg and one vertex
};

// A built level.
struct NodesTree {
  // The kept vertices, unchanged, then the split vertices, each rounded to
  // the nearest map unit (halves away from zero), or, where that would lie
  // a unit or more beyond a line that bounds its node's region, moved to
  // another corner of the unit square around its exact place.
  std::vector<BuildVertex> vertices;
  // The exact place of each split vertex: split_points[k] is that of
  // vertices[counts.kept_vertices + k].
  std::vector<NodesFixedPoint> split_points;
  std::vector<NodesSeg> segs;              // subsector by subsector
  std::vector<NodesSubsector> subsectors;  // left to right: in the order a walk from the root meets them, left first
  std::vector<NodesNode> nodes;            // every child before its parent: the root is the last
  NodesCounts counts;
};

// Why a level was not built, or a tree not encoded. `linedef` is the first
// offending line, or -1.
struct NodesError {
  std::string reason;
  int32_t linedef = -1;
  bool after_build = false;  // the limit showed only once the build had begun
};

struct NodesResult {
  bool ok = false;
  NodesTree tree;    // empty unless ok
  NodesError error;  // set unless ok
};

// A tree as an encoder packs it: the lumps of its node format, in the
// order the format lists them, or why the format cannot hold the tree.
struct NodesEncoded {
  bool ok = false;
  std::vector<NamedLump> lumps;  // empty unless ok
  NodesError error;              // set unless ok
};

// The builder's own bounds, far beyond any level: the tree's 32-bit
// indices then hold every seg and vertex a build can make.
constexpr int64_t kNodesMostSides = int64_t{1} << 30;
constexpr int64_t kNodesMostVertices = int64_t{1} << 30;

// What the chosen node format can hold, for the build to stop at; the
// encoder of the format gives them (vanilla_limits()).
struct NodesLimits {
  int64_t sides = kNodesMostSides;        // a level that starts with more segs is refused before building
  int64_t vertices = kNodesMostVertices;  // a split that needs one vertex more stops the build
};

// How a build may run.
struct NodesOptions {
  // Threads that may score the candidate partitions of one large node
  // together, the calling thread included; 1 builds on the calling thread
  // alone. The result is the same whatever the number.
  int32_t threads = 1;
  NodesLimits limits;
};

// Builds the tree of one level. Only the vertices up to the highest one a
// line names are carried into the tree, unchanged and in front of the
// vertices the splits add.
// The progress text goes to `console`: "%d sides ==>  " and the
// "<<error, going on with Partition Line %d==>%d>>" lines as text, the
// spinner, "L", "R" and "*\b\b" as progress characters.
// Refuses before building, printing nothing (ok false, error.reason saying
// why): a level with no lines, a line naming a missing vertex, more segs
// to start with than options.limits.sides, a kept vertex whose coordinates
// are beyond 16 bits. Stops, once its progress has begun, when a split
// would need more than options.limits.vertices vertices.
// REQUIRES: options.threads >= 1; options.limits within the builder's own.
NodesResult nodes_make(const BuildInput& input, BuildConsole& console, const NodesOptions& options = NodesOptions{});
