// The BSP node builder: turns one level's LINEDEFS and VERTEXES into the
// NODES, SEGS and SSECTORS lumps and a grown vertex array. Each call is a
// build of its own: builds share no state, so several may run at once on
// different threads. Its working types and steps are in nodes/internal.h,
// the switches that tests use in nodes/testing.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/console.h"
#include "wad/records.h"

// The four arrays of a built level; vector sizes are the counts.
struct NodesLumps {
  std::vector<Node> nodes;
  std::vector<SSector> ssectors;
  std::vector<Seg> segs;
  std::vector<Vertex> vertices;  // the level's vertices, then those added by splits
};

// Why a level was not built. `linedef` is the first offending linedef, or -1.
struct NodesError {
  std::string reason;
  int32_t linedef = -1;
  bool after_build = false;  // the limit showed only once the tree was built
};

struct NodesResult {
  bool ok = false;
  NodesLumps lumps;  // empty unless ok
  NodesError error;  // set unless ok
};

// How a build may run.
struct NodesOptions {
  // Threads that may score the candidate partitions of one large node
  // together, the calling thread included; 1 builds on the calling thread
  // alone. The result is the same whatever the number.
  int32_t threads = 1;
};

// Builds the tree of one level. Only the vertices up to the highest one a
// linedef names are carried into lumps.vertices, unchanged and in front of
// the vertices the splits add.
// The progress text goes to `console`: "%d sides ==>  " and the
// "<<error, going on with Partition Line %d==>%d>>" lines as text, the
// spinner, "L", "R" and "*\b\b" as progress characters.
// Refuses (ok false, error.reason saying why) a level that the format cannot
// hold: no linedefs, a linedef naming a missing vertex, more than 32767
// segs, more than 32768 vertices after the splits, 32768 or more
// subsectors, SEGS indices beyond 65535. A level refused before building
// prints nothing.
// REQUIRES: options.threads >= 1.
NodesResult nodes_make(std::span<const LineDef> linedefs, std::span<const Vertex> vertices, BuildConsole& console,
                       const NodesOptions& options = NodesOptions{});
