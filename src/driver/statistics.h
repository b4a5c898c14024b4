// What a run built, level by level, for the table that -s prints after the
// run and the tab-separated form --stats=FILE writes: the counts of each
// level built, the reason of each level refused, each level passed over for
// its format, and their total.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One level as its build left it.
struct LevelStatistics {
  std::string name;            // as messages show it: "E1M1", "MAP07", "E1M1BAK"
  std::string refused;         // empty for a level built; otherwise why it was not
  std::string skipped;         // non-empty for a level passed over: its format, "Hexen", "UDMF"
  int64_t sides = 0;           // the segs before any split: one per linedef side
  int64_t segs = 0;
  int64_t splits = 0;          // segs - sides: the pieces the partitions cut off
  int64_t nodes = 0;
  int64_t subsectors = 0;
  int64_t vertices_added = 0;  // the split vertices, behind the level's own
  int64_t blockmap_bytes = 0;
  double milliseconds = 0;     // the nodes and the BLOCKMAP, not the reading or the writing
  std::string format;          // the node format written: "vanilla", "XNOD" or "ZNOD"
};

// The rows of one run, in the order the levels were met.
class RunStatistics {
 public:
  // Rows are kept only for a run that prints them (a file of many levels
  // would hold one each for nothing).
  void keep_rows(bool keep) { keep_ = keep; }
  void add(LevelStatistics level) {
    if (keep_) levels_.push_back(std::move(level));
  }
  const std::vector<LevelStatistics>& levels() const { return levels_; }

  // Prints the table on standard output: a blank line, a heading of one
  // word per column, one row per level (a refused or skipped one with its
  // reason), and a total of the levels built, whose build_ms is
  // `run_milliseconds`, the run's wall time, and whose thread_ms is the
  // sum of the levels' build times (on however many threads they ran).
  void print(double run_milliseconds) const;

  // The same rows, tab-separated, for programs to read: a heading line,
  // then one line per level and the total, each ending in a newline. The
  // columns: level, result (built, refused, skipped or total), the seven
  // counts, build_ms, thread_ms, format and the reason (empty for a level
  // built);
  // the fields a row has no value for are empty.
  std::string tab_separated(double run_milliseconds) const;

 private:
  std::vector<LevelStatistics> levels_;
  bool keep_ = true;
};
