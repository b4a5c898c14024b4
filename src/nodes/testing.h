// Switches and probes of the node builder for its tests, and the plain and
// fast versions of its search and convexity test, which tests compare. Each
// build takes its own hooks, so tests that set them never change what
// another build does.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "nodes/internal.h"
#include "nodes/nodes.h"

// Told every run the choice and the convexity test of a build were asked
// about, with their answer.
struct NodesSearchProbe {
  std::function<void(NodesBuild& build, const BspNode* node, int index)> choice;
  std::function<void(NodesBuild& build, const BspNode* node, bool convex)> convexity;
};

struct NodesHooks {
  // false: the build chooses with nodes_choose_plain and tests convexity
  // with nodes_subsector_plain instead of the fast paths.
  bool fast_search = true;
  NodesSearchProbe probe;
  NodesOptions options;  // as nodes_make takes them
  // Runs of at least this many segs (when above 0; the builder's own sizes
  // otherwise) are classified in spatial groups, and scored on several
  // threads when the options give more than one: smaller values let tests
  // take those paths on runs of every size.
  int32_t group_from = 0;
  int32_t threads_from = 0;
  // The reasons for passing a candidate over that the build applies
  // (NodesReason bits): fewer let tests see the choice without a rule.
  uint32_t reasons = kNodesAllReasons;
  // The working vertex array starts with room for at least this many
  // vertices instead of 2 x N (at most options.limits.vertices). The
  // results never depend on it; the array grows whenever a split needs
  // more.
  int32_t vertex_room = 0;
  // How the search starts the threads that score large runs (std::thread
  // when empty); one that throws std::system_error leaves the search on the
  // build's own thread.
  WorkPool::ThreadStart thread_start;
};

// nodes_make with the given hooks.
NodesResult nodes_make_hooked(const BuildInput& input, BuildConsole& console, const NodesHooks& hooks);

// The partition choice of nodes_choose. The plain one classifies every seg
// against every candidate through nodes_select_side (the reference); the
// fast one works over gathered arrays, and scores the candidates of a
// large run on the build's threads, or on `threads` of them. All return
// the same index.
// REQUIRES: node->seg_count >= 1; threads >= 1; the fast paths below: the
// node's box is the box of its segs' ends (nodes_segs_bounds).
int nodes_choose_plain(NodesBuild& build, const BspNode* node);
int nodes_choose_fast(NodesBuild& build, const BspNode* node);
int nodes_choose_fast(NodesBuild& build, const BspNode* node, int32_t threads);
// The convexity test of nodes_subsector_test: pair by pair through
// nodes_select_side (the reference), and over gathered arrays. Both give
// the same answer.
bool nodes_subsector_plain(NodesBuild& build, const BspNode* node);
bool nodes_subsector_fast(NodesBuild& build, const BspNode* node);

// The counts the fast search finds for candidate `index` of the run: the
// segs on its right, on its left, and those it splits.
// REQUIRES: 0 <= index < node->seg_count.
void nodes_fast_counts(NodesBuild& build, const BspNode* node, int index, int64_t* right, int64_t* left,
                       int64_t* splits);
