#include "builder_bridge.h"

#include "levelio/console.h"

namespace {

// The validator is single-threaded; its one build lives as long as it does.
NodesBuild& bridge_build() {
  static BuildConsole sink(BuildConsole::Target::kCapture, true);
  static NodesBuild build(sink);
  return build;
}

}  // namespace

NodesInfo& ninfo = bridge_build().ninfo;

int nodes_select_side(const WorkSeg* partition, const WorkSeg* seg) {
  return nodes_select_side(bridge_build(), partition, seg);
}

void nodes_side_reset() { nodes_side_reset(bridge_build()); }
