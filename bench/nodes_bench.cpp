// Times nodes_make on every level of a WAD file and prints one row per
// level (nodes_bench [-jN] <wad file>; -jN scores large nodes on N
// threads): its name, the segs before and after splitting, the nodes, the
// subsectors, the vertices added by splits (as the builder counts them)
// and the median time of a few builds, then a row of totals. The builds
// stop where the vanilla format's limits say, as the program's do. The
// builder's progress text is captured while it is timed, and dropped.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"
#include "file/file_image.h"
#include "file/load.h"
#include "formats/doom.h"
#include "nodes/encode/vanilla.h"
#include "nodes/nodes.h"
#include "wad/level.h"
#include "wad/records.h"
#include "wad/workspace.h"

namespace {

constexpr int kRuns = 5;

struct Row {
  int32_t sides = 0;
  int32_t segs = 0;
  int32_t nodes = 0;
  int32_t subsectors = 0;
  int32_t added = 0;
  double ms = 0;
};

// Builds the level kRuns times; false when the builder refuses it.
bool time_level(const Level& level, const NodesOptions& options, Row* row) {
  const BuildInput input = doom_build_input(level);
  std::vector<double> times;
  for (int run = 0; run < kRuns; ++run) {
    BuildConsole console(BuildConsole::Target::kCapture);
    const auto start = std::chrono::steady_clock::now();
    const NodesResult result = nodes_make(input, console, options);
    const auto stop = std::chrono::steady_clock::now();
    if (!result.ok) return false;
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    const NodesTree& tree = result.tree;
    row->sides = static_cast<int32_t>(tree.counts.sides);
    row->segs = static_cast<int32_t>(tree.segs.size());
    row->nodes = static_cast<int32_t>(tree.nodes.size());
    row->subsectors = static_cast<int32_t>(tree.subsectors.size());
    row->added = static_cast<int32_t>(tree.counts.splits);
  }
  std::sort(times.begin(), times.end());
  row->ms = times[times.size() / 2];
  return true;
}

void print_row(const char* name, const Row& row) {
  std::printf("%-8s %7d %7d %7d %10d %7d %9.2f\n", name, row.sides, row.segs, row.nodes, row.subsectors, row.added,
              row.ms);
}

}  // namespace

int main(int argc, char** argv) {
  NodesOptions options;
  options.limits = vanilla_limits();
  if (argc == 3 && std::sscanf(argv[1], "-j%d", &options.threads) == 1 && options.threads >= 1) {
    ++argv;
    --argc;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [-jN] <wad file>\n", argv[0]);
    return 1;
  }
  FileImage image;
  std::string error;
  if (!file_load(argv[1], &image, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%-8s %7s %7s %7s %10s %7s %9s\n", "level", "sides", "segs", "nodes", "subsectors", "added", "ms");
  Row total;
  int status = 0;
  LevelWorkspace winfo;
  LevelSearch search(image, InputKind::kWad, LevelRequest{}, winfo);
  Level level;
  size_t index = 0;
  while (search.next(image, &level, &index) == LevelNext::kFound) {
    search.drop();  // nothing is written
    const char* name = level.name.c_str();
    Row row;
    if (!time_level(level, options, &row)) {
      std::printf("%-8s not built\n", name);
      status = 1;
      continue;
    }
    print_row(name, row);
    total.sides += row.sides;
    total.segs += row.segs;
    total.nodes += row.nodes;
    total.subsectors += row.subsectors;
    total.added += row.added;
    total.ms += row.ms;
  }
  print_row("total", total);
  return status;
}
