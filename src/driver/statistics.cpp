/*
 * Turns the per-level rows gathered during a run into a table in two forms: aligned columns on the
 * console, and tab-separated text handed back to the caller. Both walk the same rows in order,
 * test for skipped, then refused, then built, and end with a total worked out afresh from the
 * built levels. The caller supplies the time of the whole run, which appears only in the total
 * row.
 */
#include "driver/statistics.h"

#include <cstdio>

#include "base/console.h"

namespace {

// The columns of both forms, one word each.
constexpr const char* kCountColumns[] = {"sides",      "segs",           "splits",         "nodes",
                                         "subsectors", "vertices_added", "blockmap_bytes"};

// The seven counts of a row, in the order of kCountColumns.
std::vector<long long> counts_of(const LevelStatistics& s) {
  // The order must match kCountColumns: print_counts picks the values by position, and
  // tab_separated writes them under those headings.
  return {s.sides, s.segs, s.splits, s.nodes, s.subsectors, s.vertices_added, s.blockmap_bytes};
}

void print_counts(const LevelStatistics& s, double build_ms, double thread_ms) {
  const std::vector<long long> c = counts_of(s);
  // These widths repeat the ones in the heading that print writes, so the two change together. The
  // format brings its own two spaces, and a row without one, such as the total, ends at thread_ms.
  console_printf("%-8s  %7lld  %7lld  %7lld  %7lld  %10lld  %14lld  %14lld  %9.1f  %9.1f%s%s\n", s.name.c_str(), c[0],
                 c[1], c[2], c[3], c[4], c[5], c[6], build_ms, thread_ms, s.format.empty() ? "" : "  ", s.format.c_str());
}

std::string milliseconds_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

// The total of the levels built.
LevelStatistics total_of(const std::vector<LevelStatistics>& levels) {
  LevelStatistics total;
  total.name = "total";
  for (const LevelStatistics& level : levels) {
    if (!level.refused.empty() || !level.skipped.empty()) continue;
    total.sides += level.sides;
    total.segs += level.segs;
    total.splits += level.splits;
    total.nodes += level.nodes;
    total.subsectors += level.subsectors;
    total.vertices_added += level.vertices_added;
    total.blockmap_bytes += level.blockmap_bytes;
    total.milliseconds += level.milliseconds;
  }
  return total;
}

}  // namespace

void RunStatistics::print(double run_milliseconds) const {
  console_printf("\n%-8s  %7s  %7s  %7s  %7s  %10s  %14s  %14s  %9s  %9s  %s\n", "level", kCountColumns[0],
                 kCountColumns[1], kCountColumns[2], kCountColumns[3], kCountColumns[4], kCountColumns[5],
                 kCountColumns[6], "build_ms", "thread_ms", "format");
  for (const LevelStatistics& level : levels_) {
    if (!level.skipped.empty()) {
      console_printf("%-8s  skipped: in the %s format, which this program does not build\n", level.name.c_str(),
                     level.skipped.c_str());
    } else if (!level.refused.empty()) {
      console_printf("%-8s  refused: %s\n", level.name.c_str(), level.refused.c_str());
    } else {
      print_counts(level, level.milliseconds, level.milliseconds);
    }
  }
  const LevelStatistics total = total_of(levels_);
  // Levels built on several threads overlap in time, so thread_ms may exceed build_ms here: two
  // levels of 300 ms side by side in a run of 350 ms show 350.0 and 600.0.
  print_counts(total, run_milliseconds, total.milliseconds);
  console_flush();
}

std::string RunStatistics::tab_separated(double run_milliseconds) const {
  std::string text = "level\tresult";
  for (const char* column : kCountColumns) text += std::string("\t") + column;
  text += "\tbuild_ms\tthread_ms\tformat\treason\n";
  auto field = [&text](const std::string& value) {
    text += '\t';
    text += value;
  };
  // Null counts mark a level that was not built; both times are then ignored.
  auto row = [&text, &field](const std::string& name, const char* result, const LevelStatistics* counts,
                             double build_ms, double thread_ms, const std::string& reason) {
    text += name;
    field(result);
    if (counts != nullptr) {
      for (const long long n : counts_of(*counts)) field(std::to_string(n));
      field(milliseconds_text(build_ms));
      field(milliseconds_text(thread_ms));
      field(counts->format);
    } else {
      // Seven counts, two times and the format make ten empty fields, which keeps the reason in
      // the thirteenth column, under its heading.
      for (int k = 0; k < 10; ++k) field("");
    }
    field(reason);
    text += '\n';
  };
  for (const LevelStatistics& level : levels_) {
    if (!level.skipped.empty()) {
      row(level.name, "skipped", nullptr, 0, 0, "in the " + level.skipped + " format, which this program does not build");
    } else if (!level.refused.empty()) {
      row(level.name, "refused", nullptr, 0, 0, level.refused);
    } else {
      row(level.name, "built", &level, level.milliseconds, level.milliseconds, "");
    }
  }
  const LevelStatistics total = total_of(levels_);
  row("", "total", &total, run_milliseconds, total.milliseconds, "");
  return text;
}
