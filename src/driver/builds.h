// The building step of one level (the node builder, then the blockmap
// builder), and a pool of threads that makes the builds of a file's levels
// ahead of the level loop, which takes each one by its level's index.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/work_pool.h"
#include "blockmap/blockmap.h"
#include "model/build_input.h"
#include "nodes/encode/gl.h"
#include "nodes/nodes.h"
#include "nodes/polyobjects.h"

// The node format a run writes: the vanilla one wherever it holds the
// level and the extended one (XNOD) where it does not; the vanilla one
// only (a level past its limits is refused); or the extended one for every
// level, plain or compressed.
enum class NodeFormat { kAuto, kVanillaOnly, kExtended, kCompressed };

// One level built: the lumps of its node format and its BLOCKMAP, or why
// it was not built.
struct LevelBuild {
  bool ok = false;                // the tree was built and encoded
  NodesError error;               // why not, unless ok
  std::vector<NamedLump> lumps;   // the node format's lumps in its order; empty unless ok
  NamedLump blockmap{"BLOCKMAP", {}};  // little-endian words; empty unless ok, and on a problem
  BlockmapProblem problem = BlockmapProblem::kNone;
  NodesCounts counts;             // as the build counted them
  int64_t segs = 0;               // the tree's segs, subsectors and nodes
  int64_t subsectors = 0;
  int64_t nodes = 0;
  std::vector<NodesPolyobjectCut> polyobjects_cut;  // the input's polyobjects whose areas the tree cuts
  std::string console_text;       // the node builder's text, for a build made ahead
  double milliseconds = 0;        // wall time of the build, the encoding and the BLOCKMAP
  const char* format = "vanilla";  // the node format written: "vanilla", "XNOD" or "ZNOD"
  std::string misfit;             // with NodeFormat::kAuto, why the vanilla format did not hold the level
  std::vector<NamedLump> gl_lumps;  // with GL nodes asked for: GL_VERT to GL_PVS (no marker); else empty
  GlCounts gl;                    // what the GL encoding made
};

// Builds one level in the node format `format` asks for: with the vanilla
// format only, the node builder stops where its limits say; otherwise the
// tree is built whole and, with kAuto, written in the vanilla format when
// it fits (the same bytes as a vanilla-only build) and in XNOD when not,
// `misfit` saying why. A level with more linedefs than a seg can name in
// either format is refused before building. The BLOCKMAP is built over the
// tree's vertices, only when the encoding succeeded. The node builder's
// text goes to `console`, and its largest runs are scored on `threads`
// threads. With `gl`, the GL lumps of the same tree are made too (a level
// whose GL lumps cannot be made is not built, with the reason).
LevelBuild driver_build_level(const BuildInput& input, BuildConsole& console, int32_t threads = 1,
                              NodeFormat format = NodeFormat::kAuto, bool gl = false);

// Builds levels 0 to count - 1 on `threads` threads, in order, each on one
// thread with its text captured (quiet when asked). A level's input is
// read, by read(i) on the thread that builds it, when its build starts;
// builds start no more than `threads` levels beyond the level the loop
// takes next, so that few results wait to be taken. A pool that goes lets
// the builds under way finish and starts no more.
class BuildPool {
 public:
  // Throws std::system_error, with no thread left running, when a thread
  // cannot be started.
  // REQUIRES: read may be called on any of the pool's threads, for each
  // index once, while the pool lives.
  BuildPool(size_t count, std::function<BuildInput(size_t)> read, int threads, bool quiet,
            NodeFormat format = NodeFormat::kAuto, bool gl = false);
  BuildPool(const BuildPool&) = delete;
  BuildPool& operator=(const BuildPool&) = delete;

  // The build of level `index`, once it is done. The levels before it that
  // have not started are never built. None for a level taken already, one
  // passed over by an earlier take, or an index beyond the last level. What
  // a build or its read threw is thrown again here.
  std::optional<LevelBuild> take(size_t index);

 private:
  std::function<BuildInput(size_t)> read_;
  bool quiet_;
  NodeFormat format_;
  bool gl_;
  std::vector<std::optional<LevelBuild>> results_;  // per level: written by its build, read once it is awaited
  WorkPool pool_;  // last, so that its threads stop before what they use goes
};
