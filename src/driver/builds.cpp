/*
 * Turns one level's input into its node lumps and BLOCKMAP, either on the caller's thread or ahead
 * of time on pool threads. The steps depend on each other: nodes_make makes the tree, encode_tree
 * writes it, gl_encode reads the same tree when asked, and blockmap_make comes last, over the
 * tree's vertices. In the pool, each task stores its build in the slot of its own index, and
 * take() waits for that index before it empties the slot.
 */
#include "driver/builds.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "nodes/encode/extended.h"
#include "nodes/encode/vanilla.h"

namespace {

// The tree in the format asked for; with kAuto, in the vanilla format when
// it fits it, *format and *misfit naming what was written and why.
NodesEncoded encode_tree(const NodesTree& tree, NodeFormat asked, const char** format, std::string* misfit) {
  // The vanilla paths leave *format alone and so rely on LevelBuild starting it as "vanilla"; only
  // the extended paths overwrite it.
  switch (asked) {
    case NodeFormat::kVanillaOnly:
      return vanilla_encode(tree);
    case NodeFormat::kExtended:
      *format = "XNOD";
      return extended_encode(tree, ExtendedForm::kPlain);
    case NodeFormat::kCompressed:
      *format = "ZNOD";
      return extended_encode(tree, ExtendedForm::kCompressed);
    case NodeFormat::kAuto:
      break;
  }
  *misfit = vanilla_misfit(tree);
  if (misfit->empty()) return vanilla_encode(tree);
  *format = "XNOD";
  return extended_encode(tree, ExtendedForm::kPlain);
}

}  // namespace

LevelBuild driver_build_level(const BuildInput& input, BuildConsole& console, int32_t threads, NodeFormat format,
                              bool gl) {
  const auto start = std::chrono::steady_clock::now();
  LevelBuild build;
  // With kVanillaOnly this check is skipped and vanilla_limits() bounds the build instead. The
  // early return leaves milliseconds at 0.
  if (format != NodeFormat::kVanillaOnly && static_cast<int64_t>(input.lines.size()) > kExtendedMostLines) {
    build.error.reason = "the level has " + std::to_string(input.lines.size()) +
                         " linedefs; a seg's 16-bit linedef field names at most " +
                         std::to_string(kExtendedMostLines);
    return build;
  }
  NodesOptions options;
  options.threads = std::max<int32_t>(threads, 1);
  options.limits = format == NodeFormat::kVanillaOnly ? vanilla_limits() : extended_limits();
  NodesResult made = nodes_make(input, console, options);
  if (made.ok) {
    NodesTree& tree = made.tree;
    NodesEncoded encoded = encode_tree(tree, format, &build.format, &build.misfit);
    if (encoded.ok && gl) {
      NodesEncoded gl_encoded = gl_encode(tree, input, &build.gl);
      if (gl_encoded.ok) {
        build.gl_lumps = std::move(gl_encoded.lumps);
      } else {
        // The failed GL result replaces the good encoding, so the single check below sees its ok
        // flag and passes on its error.
        encoded = std::move(gl_encoded);
      }
    }
    if (encoded.ok) {
      build.ok = true;
      build.lumps = std::move(encoded.lumps);
      build.counts = tree.counts;
      // The sizes and the cut polyobjects must be read before the swaps below empty these vectors.
      // Swapping with a temporary also releases the memory, which clear() need not do.
      build.segs = static_cast<int64_t>(tree.segs.size());
      build.subsectors = static_cast<int64_t>(tree.subsectors.size());
      build.nodes = static_cast<int64_t>(tree.nodes.size());
      build.polyobjects_cut = nodes_polyobjects_cut(tree.nodes, input.polyobjects);
      // The lumps hold the tree now; the BLOCKMAP needs only its vertices.
      std::vector<NodesSeg>().swap(tree.segs);
      std::vector<NodesSubsector>().swap(tree.subsectors);
      std::vector<NodesNode>().swap(tree.nodes);
      // A BLOCKMAP that cannot be made leaves ok true: the lump is empty and build.problem holds
      // the reason.
      build.blockmap = blockmap_lump(blockmap_make(input.lines, tree.vertices, &build.problem));
    } else {
      build.error = std::move(encoded.error);
    }
  } else {
    build.error = std::move(made.error);
  }
  build.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return build;
}

BuildPool::BuildPool(size_t count, std::function<BuildInput(size_t)> read, int threads, bool quiet,
                     NodeFormat format, bool gl)
    : read_(std::move(read)),
      quiet_(quiet),
      format_(format),
      gl_(gl),
      results_(count),
      pool_(static_cast<int32_t>(std::min(count, static_cast<size_t>(std::max(threads, 1))))) {
  // Builds run no further ahead of the loop than a thread count, so that
  // the results waiting to be taken stay few.
  pool_.start(count, static_cast<size_t>(std::max(threads, 1)), [this](size_t i) {
    // Each task has a console of its own, so the texts of levels built at the same time do not
    // mix.
    BuildConsole console(BuildConsole::Target::kCapture, quiet_);
    LevelBuild build = driver_build_level(read_(i), console, 1, format_, gl_);
    build.console_text = console.take_captured();
    results_[i] = std::move(build);
  });
}

std::optional<LevelBuild> BuildPool::take(size_t index) {
  if (!pool_.wait(index)) return std::nullopt;
  std::optional<LevelBuild> build = std::move(results_[index]);
  // Moving from an optional leaves it engaged, so the slot is reset explicitly to drop the emptied
  // build.
  results_[index].reset();
  return build;
}
