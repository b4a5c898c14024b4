// The building step of one level (the node builder, then the blockmap
// builder), and a pool of threads that makes the builds of a file's levels
// ahead of the level loop. A build depends only on the level's LINEDEFS and
// VERTEXES records, so a build made ahead is the loop's own build whenever
// the loop's level has exactly those records; the pool hands a build out
// only then, and the loop builds in sequence otherwise.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "blockmap/blockmap.h"
#include "base/console.h"
#include "wad/records.h"
#include "wad/scan.h"
#include "nodes/nodes.h"

struct LevelBuild {
  NodesResult nodes;
  std::vector<uint16_t> blockmap;  // host order; empty when the nodes were not built or on a problem
  BlockmapProblem problem = BlockmapProblem::kNone;
  std::string console_text;  // the node builder's text, for a build made ahead
  double milliseconds = 0;   // wall time of the two builders
};

// Builds one level; the node builder's text goes to `console`, and its
// largest runs are scored on `threads` threads. The BLOCKMAP is built over
// the new vertices, and only when the nodes were built.
LevelBuild level_build(std::span<const LineDef> lines, std::span<const Vertex> vertices, BuildConsole& console,
                       int32_t threads = 1);

// Builds the given levels on `threads` threads, in order, each on one
// thread with its text captured (quiet when asked).
class BuildPool {
 public:
  BuildPool(std::vector<LevelSource> sources, int threads, bool quiet);
  ~BuildPool();  // lets the builds under way finish; starts no more
  BuildPool(const BuildPool&) = delete;
  BuildPool& operator=(const BuildPool&) = delete;

  // The next build made from exactly these records, once it is done; none
  // when no level still to come has them.
  std::optional<LevelBuild> take(const std::vector<LineDef>& lines, const std::vector<Vertex>& vertices);

 private:
  void work();

  std::vector<LevelSource> sources_;
  std::vector<std::optional<LevelBuild>> results_;  // per source, once built and until taken
  size_t next_job_ = 0;    // the next source a thread builds
  size_t next_taken_ = 0;  // the loop has passed the sources before this one
  size_t ahead_;           // builds start at most this many sources beyond next_taken_
  bool quiet_;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable done_;  // a build is done
  std::condition_variable room_;  // the window moved, or the pool stops
  std::vector<std::thread> threads_;
};
