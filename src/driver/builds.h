// The building step of one level (the node builder, then the blockmap
// builder), and a pool of threads that makes the builds of a file's levels
// ahead of the level loop. A build depends only on what it reads of the
// level (its BuildInput), so a build made ahead is the loop's own build
// whenever the loop's level reads the same; the loop takes the build of
// level i by its index, and builds in sequence when its level is not what
// was read ahead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blockmap/blockmap.h"
#include "base/console.h"
#include "model/build_input.h"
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
LevelBuild level_build(const BuildInput& input, BuildConsole& console, int32_t threads = 1);

// Builds levels 0 to count - 1 on `threads` threads, in order, each on one
// thread with its text captured (quiet when asked); `read(i)` gives what
// level i's build reads, called on the building thread when the build
// starts.
class BuildPool {
 public:
  BuildPool(size_t count, std::function<BuildInput(size_t)> read, int threads, bool quiet);
  ~BuildPool();  // lets the builds under way finish; starts no more
  BuildPool(const BuildPool&) = delete;
  BuildPool& operator=(const BuildPool&) = delete;

  // The build of level `index`, once it is done; none when it was taken
  // already or the index is out of range.
  std::optional<LevelBuild> take(size_t index);

 private:
  void work();

  size_t count_;
  std::function<BuildInput(size_t)> read_;
  std::vector<std::optional<LevelBuild>> results_;  // per level, once built and until taken
  std::vector<bool> taken_;                          // per level: handed out
  size_t next_job_ = 0;    // the next level a thread builds
  size_t next_taken_ = 0;  // the loop has passed the levels before this one
  size_t ahead_;           // builds start at most this many levels beyond next_taken_
  bool quiet_;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable done_;  // a build is done
  std::condition_variable room_;  // the window moved, or the pool stops
  std::vector<std::thread> threads_;
};
