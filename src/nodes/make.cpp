// The build of one level from start to end: the checks before building,
// the set-up of the working records, the partitioning of the whole tree,
// then its numbering into the tree the caller receives.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "nodes/internal.h"
#include "nodes/nodes.h"
#include "nodes/testing.h"

namespace {

// `linedef` is -1 when no single linedef is to blame. `after_build` separates a level turned away
// by the checks from one whose partitioning ran out of vertices.
NodesResult refused(std::string reason, int32_t linedef, bool after_build) {
  NodesResult result;
  result.error.reason = std::move(reason);
  result.error.linedef = linedef;
  result.error.after_build = after_build;
  return result;
}

bool in_map_range(int32_t v) { return v >= -32768 && v <= 32767; }

// A whole build; `hooks` is null for an ordinary one.
NodesResult make(const BuildInput& input, BuildConsole& console, const NodesHooks* hooks,
                 const NodesOptions& options) {
  const std::vector<BuildLine>& lines = input.lines;
  const std::vector<BuildVertex>& vertices = input.vertices;
  // A caller can lower the builder's own maxima but not raise them.
  const NodesLimits limits{std::min(options.limits.sides, kNodesMostSides),
                           std::min(options.limits.vertices, kNodesMostVertices)};
  // Checks before building: nothing is printed for a refused level.
  if (lines.empty()) return refused("the level has no linedefs", -1, false);
  const int64_t level_vertices = static_cast<int64_t>(vertices.size());
  int64_t sides = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (const int32_t v : {lines[i].v1, lines[i].v2}) {
      // This has to pass before anything below indexes `vertices` by a line's ends; it also keeps
      // the `+ 1` on those ends from overflowing.
      if (v < 0 || v >= level_vertices) {
        return refused("linedef " + std::to_string(i) + " names vertex " + std::to_string(v) +
                           ", but VERTEXES holds " + std::to_string(level_vertices) + " vertices",
                       static_cast<int32_t>(i), false);
      }
    }
    sides += lines[i].two_sided ? 2 : 1;
  }
  if (sides > limits.sides) {
    return refused("more than " + std::to_string(limits.sides) + " segs (" + std::to_string(sides) + ")", -1, false);
  }
  // Only the vertices up to the highest one named are carried.
  int32_t referenced = 0;
  // One past the highest index named: lines naming vertices 0, 3 and 7 give 8. Unnamed vertices
  // below that are still carried and range-checked, so indices need no renumbering; those above
  // are dropped, whatever their coordinates.
  for (const BuildLine& line : lines) referenced = std::max({referenced, line.v1 + 1, line.v2 + 1});
  for (int32_t i = 0; i < referenced; ++i) {
    const BuildVertex& v = vertices[static_cast<size_t>(i)];
    if (!in_map_range(v.x) || !in_map_range(v.y)) {
      return refused("vertex " + std::to_string(i) + " lies at (" + std::to_string(v.x) + ", " +
                         std::to_string(v.y) + "), beyond the 16-bit map coordinates",
                     -1, false);
    }
  }

  NodesBuild build(console, hooks, std::max(options.threads, 1));
  build.limits = limits;
  if (hooks != nullptr) build.reasons = hooks->reasons;
  build.polyobjects = input.polyobjects;
  NodesInfo& ninfo = build.ninfo;
  ninfo.vertex_count = referenced;
  ninfo.kept_vertices = referenced;
  // The hook sets a minimum for the starting size of the vertex array, held between 0 and the
  // vertex limit; it cannot shrink the array below the usual size.
  const int64_t room_asked = hooks != nullptr ? std::clamp<int64_t>(hooks->vertex_room, 0, limits.vertices) : 0;
  // Twice the level's vertices leaves room for splits: 100 referenced vertices give 200 entries,
  // of which `vertex_count` marks the first 100 as valid.
  ninfo.vertices.assign(static_cast<size_t>(std::max<int64_t>(2 * int64_t{referenced}, room_asked)), NodesVertex{});
  for (int32_t i = 0; i < referenced; ++i) {
    const BuildVertex& v = vertices[static_cast<size_t>(i)];
    // The narrowing loses nothing, since the range check above covered these same vertices.
    ninfo.vertices[static_cast<size_t>(i)] = NodesVertex{static_cast<int16_t>(v.x), static_cast<int16_t>(v.y)};
  }
  // The vertices must be in place first, because the segs are built from them. The call also sets
  // `seg_list`, which the root takes as its run.
  ninfo.seg_total = nodes_segs_init(build, lines);

  // The record comes zero-filled, so the root starts as a leaf with no parent, and no ancestor's
  // line bounds its region.
  BspNode* root = nodes_new_node(build);
  root->segs = ninfo.seg_list;
  root->seg_count = ninfo.seg_total;
  nodes_segs_bounds(build, root);
  console.textf("%d sides ==>  ", ninfo.seg_total);

  const int32_t elements = nodes_partition_node(build, root);
  // A negative count means a split found no vertex index left. With a limit of 32768 the last
  // usable index is 32767, hence the `- 1` in the reason.
  if (elements < 0) {
    return refused("the splits need more than " + std::to_string(limits.vertices) +
                       " vertices; vertex indices stop at " + std::to_string(limits.vertices - 1),
                   -1, true);
  }
  // The search is done: its arrays and threads go before the tree's arrays
  // are taken.
  build.search.reset();
  build.pool.reset();
  // This must come before the copying below: it fills the output arrays and trims `vertices` to
  // `vertex_count`, so the spare entries never reach the caller.
  nodes_output(build, root, elements);

  NodesResult result;
  result.ok = true;
  NodesTree& tree = result.tree;
  tree.vertices.reserve(ninfo.vertices.size());
  for (const NodesVertex& v : ninfo.vertices) tree.vertices.push_back(BuildVertex{v.x, v.y});
  tree.split_points = std::move(ninfo.split_points);
  tree.segs = std::move(ninfo.segs_out);
  tree.subsectors = std::move(ninfo.ssectors_out);
  tree.nodes = std::move(ninfo.nodes_out);
  // Counted from the linedefs, so segs added by splitting are not in it.
  tree.counts.sides = sides;
  tree.counts.kept_vertices = referenced;
  // Read from the tree because the build's own array has been moved from; each split vertex has
  // one entry.
  tree.counts.splits = static_cast<int64_t>(tree.split_points.size());
  return result;
}

}  // namespace

NodesResult nodes_make(const BuildInput& input, BuildConsole& console, const NodesOptions& options) {
  return make(input, console, nullptr, options);
}

NodesResult nodes_make_hooked(const BuildInput& input, BuildConsole& console, const NodesHooks& hooks) {
  return make(input, console, &hooks, hooks.options);
}
