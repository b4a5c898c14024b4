// What a run built, level by level, for the table that -s prints after the
// run: the counts of each level built, the reason of each level refused,
// and their total.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One level as its build left it.
struct LevelStatistics {
  std::string name;            // as the file names it: "E1M1", "MAP07"
  std::string refused;         // empty for a level built; otherwise why it was not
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
  void add(LevelStatistics level) { levels_.push_back(std::move(level)); }
  const std::vector<LevelStatistics>& levels() const { return levels_; }

  // Prints the table on standard output: a blank line, a heading, one row
  // per level (a refused one with its reason), and a total of the levels
  // built.
  void print() const;

 private:
  std::vector<LevelStatistics> levels_;
};
