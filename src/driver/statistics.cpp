#include "driver/statistics.h"

#include "base/console.h"

namespace {

void print_counts(const LevelStatistics& s) {
  console_printf("%-8s  %7lld  %7lld  %7lld  %7lld  %10lld  %14lld  %14lld  %9.1f%s%s\n", s.name.c_str(),
                 static_cast<long long>(s.sides), static_cast<long long>(s.segs), static_cast<long long>(s.splits),
                 static_cast<long long>(s.nodes), static_cast<long long>(s.subsectors),
                 static_cast<long long>(s.vertices_added), static_cast<long long>(s.blockmap_bytes), s.milliseconds,
                 s.format.empty() ? "" : "  ", s.format.c_str());
}

}  // namespace

void RunStatistics::print() const {
  console_printf("\n%-8s  %7s  %7s  %7s  %7s  %10s  %14s  %14s  %9s  %s\n", "level", "sides", "segs", "splits",
                 "nodes", "subsectors", "vertices added", "BLOCKMAP bytes", "build ms", "format");
  LevelStatistics total;
  total.name = "total";
  for (const LevelStatistics& level : levels_) {
    if (!level.refused.empty()) {
      console_printf("%-8s  refused: %s\n", level.name.c_str(), level.refused.c_str());
      continue;
    }
    print_counts(level);
    total.sides += level.sides;
    total.segs += level.segs;
    total.splits += level.splits;
    total.nodes += level.nodes;
    total.subsectors += level.subsectors;
    total.vertices_added += level.vertices_added;
    total.blockmap_bytes += level.blockmap_bytes;
    total.milliseconds += level.milliseconds;
  }
  print_counts(total);
  console_flush();
}
