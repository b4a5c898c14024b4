// The whole run of the program (driver/run.h): the banner and the command
// line (driver/command_line.h), then the level loop: recognise the input, read, build and write one
// level per pass, put the result on disk once, and with -s print what was
// built (driver/statistics.h).

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "driver/run.h"

#include "blockmap/blockmap.h"
#include "driver/builds.h"
#include "driver/command_line.h"
#include "driver/statistics.h"
#include "base/console.h"
#include "file/file_image.h"
#include "formats/doom_input.h"
#include "wad/level.h"
#include "wad/output.h"
#include "nodes/nodes.h"

namespace {

constexpr double kVersion = 1.05;
constexpr const char* kReleaseDate = "May 1994";
constexpr const char* kAuthors = "the tolvabsp developers";

const char* blockmap_problem_text(BlockmapProblem problem) {
  switch (problem) {
    case BlockmapProblem::kOffsetsOverflow:
      return "its block lists reach beyond word 65535 even with identical lists shared, which the BLOCKMAP "
             "offsets cannot address";
    case BlockmapProblem::kOriginOutOfRange:
      return "its vertices lie below -32760, where the BLOCKMAP origin cannot be held";
    case BlockmapProblem::kNoLines:
      return "it has no linedefs";
    case BlockmapProblem::kNone:
      break;
  }
  return "the BLOCKMAP cannot describe it";
}

// Until the level workspace takes named lumps: a rebuilt lump installed at
// its level position, in host order. Every field of these lumps is 16 bits
// wide, so on a big-endian host each pair of bytes is swapped; the bytes
// are the lump's no longer.
void install_lump(NamedLump& lump) {
  struct Place {
    const char* name;
    LevelPosition position;
  };
  static constexpr Place kPlaces[] = {{"VERTEXES", kPosVertexes}, {"SEGS", kPosSegs}, {"SSECTORS", kPosSsectors},
                                      {"NODES", kPosNodes},       {"BLOCKMAP", kPosBlockmap}};
  for (const Place& place : kPlaces) {
    if (lump.name != place.name) continue;
    std::vector<uint8_t>& bytes = lump.bytes;
    if constexpr (std::endian::native == std::endian::big)
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    const size_t count = bytes.size() / static_cast<size_t>(datasize[place.position]);
    level_detail::install_bytes(place.position, std::move(bytes), count);
  }
}

// The levels a pool builds ahead, from a scan of the directory, until the
// loop reads the directory once itself: a build made ahead is the loop's
// own when the loop's level has exactly the records it was made from.
struct BuiltAhead {
  std::vector<LevelSource> sources;  // as the scan found them
  std::optional<BuildPool> pool;     // builds sources[i] as level i
  size_t next = 0;                   // the sources before this one are behind the loop
};

// The build made ahead for the level in hand, when there is one.
std::optional<LevelBuild> take_built_ahead(BuiltAhead* ahead, const Level& level) {
  if (ahead == nullptr || !ahead->pool) return std::nullopt;
  const std::optional<size_t> index = driver_find_source(ahead->sources, ahead->next, level.lines, level.vertices);
  if (!index) return std::nullopt;
  ahead->next = *index + 1;
  return ahead->pool->take(*index);
}

// Builds the nodes and the blockmap of the level in hand and installs them.
// Returns false (after "failed\n" and a reason on standard error) when the
// level cannot be built; nothing is installed then. *stats receives the
// level's counts, or the reason it was refused. A build the pool made ahead
// from the same records is taken from it; otherwise the level is built
// here, its largest runs scored on `threads` threads.
bool build_level(const char* input_name, Level& level, bool quiet, int32_t threads, BuiltAhead* ahead,
                 LevelStatistics* stats) {
  stats->name = level.name;
  console_printf("Building BSP Tree for level %s...", level.name.c_str());
  console_flush();
  std::optional<LevelBuild> made = take_built_ahead(ahead, level);
  if (made) {
    console_write(made->console_text.data(), made->console_text.size());
  } else {
    BuildConsole console(BuildConsole::Target::kConsole, quiet);
    made = driver_build_level(doom_build_input(level.lines, level.vertices), console, threads);
  }
  LevelBuild& build = *made;
  if (!build.ok) {
    console_puts("failed\n");
    console_error("%s: level %s is not rebuilt: %s\n", input_name, level.name.c_str(), build.error.reason.c_str());
    stats->refused = build.error.reason;
    return false;
  }
  for (NamedLump& lump : build.lumps) install_lump(lump);
  console_printf("%d nodes, %d segs          \n", static_cast<int>(build.nodes), static_cast<int>(build.segs));

  console_printf("Building BLOCKMAP for level %s...", level.name.c_str());
  console_flush();
  if (build.problem != BlockmapProblem::kNone) {
    console_error("%s: level %s gets an empty BLOCKMAP: %s\n", input_name, level.name.c_str(),
                  blockmap_problem_text(build.problem));
  }
  const int64_t blockmap_bytes = static_cast<int64_t>(build.blockmap.bytes.size());
  install_lump(build.blockmap);
  console_puts("done\n");

  stats->sides = build.counts.sides;
  stats->segs = build.segs;
  stats->splits = build.counts.splits;
  stats->nodes = build.nodes;
  stats->subsectors = build.subsectors;
  stats->vertices_added = build.counts.splits;
  stats->blockmap_bytes = blockmap_bytes;
  stats->milliseconds = build.milliseconds;
  return true;
}

const char* kind_text(InputKind kind) { return kind == InputKind::kPatch ? "patch" : "WAD"; }

// Loads the input and tells its kind. Returns false (after the reason on
// standard error) when it cannot be read or is neither kind.
bool open_input(const char* name, bool in_place, FileImage* input, InputKind* kind) {
  std::string load_error;
  const InputLoad load = level_load_input(name, in_place, input, &load_error);
  if (load == InputLoad::kRefused) {
    console_error("\n%s\n", load_error.c_str());
    return false;
  }
  if (load != InputLoad::kLoaded) {
    console_error("\nunable to open %s for reading\n", name);
    return false;
  }
  *kind = level_input_kind(*input);
  if (*kind == InputKind::kNeither) {
    console_error("\n%s is not a PWAD, IWAD, nor TOLVA patch file\n", name);
    return false;
  }
  return true;
}

// The reading step: finds the next level and says so. Returns false when
// there is none; a file that was refused, or a WAD without any level of
// the name asked for (`level_asked`, empty for any), sets *status to 1.
bool read_level(LevelOutput& output, InputKind kind, const LevelRequest& request, const std::string& level_asked,
                const char* input_name, Level* level, int* status) {
  console_printf("\nReading %s file %s...", kind_text(kind), input_name);
  console_flush();
  ReadReport report;
  const LevelNext next = level_next(output.source(), kind, request, level, &report);
  for (const std::string& warning : report.warnings) console_error("%s\n", warning.c_str());
  for (const std::string& note : report.notes) console_error("%s\n", note.c_str());
  if (report.refused > 0) *status = 1;  // a level in a format this program does not build
  if (next != LevelNext::kFound) {
    console_puts(next == LevelNext::kNoMore ? "no more levels\n" : "failed\n");
    if (!report.error.empty()) {
      console_error("%s\n", report.error.c_str());
      *status = 1;
    } else if (next == LevelNext::kNone && kind == InputKind::kWad) {
      // A WAD without the level asked for fails, so that a script does not
      // go on with an output that was never written. Markers refused on the
      // way have said why already.
      if (report.warnings.empty()) {
        if (level_asked.empty()) {
          console_error("%s: no level found\n", input_name);
        } else {
          console_error("%s: no level %s\n", input_name, level_asked.c_str());
        }
      }
      *status = 1;
    }
    return false;
  }
  console_puts("done\n");
  return true;
}

// The writing step for the level in hand. Returns false (after the reason
// on standard error) when the output cannot be opened or written.
bool write_level(LevelOutput& output, InputKind kind, const char* output_name) {
  if (!output.writable()) {
    console_error("unable to open %s for writing\n", output_name);
    return false;
  }
  console_printf("Writing %s file %s...", kind_text(kind), output_name);
  console_flush();
  std::string error;
  if (!output.write(&error)) {
    console_puts("failed\n");
    console_error("%s\n", error.c_str());
    return false;
  }
  console_puts("done\n");
  console_flush();
  return true;
}

}  // namespace

int driver_run(int argc, char** argv) {
  console_puts("\n\t\t\t\tTOLVA Node Builder\n");
  console_printf("\tVersion %5.3lf of %s by %s\n", kVersion, kReleaseDate, kAuthors);

  const CommandLine cl = parse_command_line(argc, argv);
  if (!cl.errors.empty() || (cl.input == nullptr && !cl.help && !cl.version)) {
    for (const std::string& error : cl.errors) console_error("%s\n", error.c_str());
    print_usage(cl.program);
    console_flush();
    return 1;
  }
  if (cl.help || cl.version) {
    if (cl.help) print_usage(cl.program);
    console_flush();
    return 0;
  }

  FileImage input;
  InputKind kind = InputKind::kNeither;
  const bool rewritten = cl.output == cl.input || file_same(cl.input, cl.output);
  if (!open_input(cl.input, rewritten, &input, &kind)) {
    console_flush();
    return 1;
  }
  LevelOutput output(kind, input, cl.output, cl.output != cl.input);
  const LevelRequest request{cl.level};
  // With more than one thread the levels are built ahead, and the loop takes
  // each build when it reaches its level.
  BuiltAhead ahead;
  // Within one level, threads beyond the processors only wait for each other.
  const int32_t search_threads = std::min(cl.threads, command_line_processors());
  if (kind == InputKind::kWad && cl.threads > 1) {
    ahead.sources = level_scan(input, cl.level);
    const std::vector<LevelSource>& sources = ahead.sources;
    if (sources.size() > 1) {
      try {
        ahead.pool.emplace(
            sources.size(),
            [&sources](size_t i) { return doom_build_input(sources[i].lines, sources[i].vertices); }, cl.threads,
            cl.quiet);
      } catch (const std::system_error&) {
        // No threads to be had: the loop builds each level itself.
      }
    }
  }

  int status = 0;
  RunStatistics statistics;
  level_begin_search();
  for (;;) {
    Level level;
    if (!read_level(output, kind, request, cl.level, cl.input, &level, &status)) break;
    LevelStatistics built;
    const bool ok = build_level(cl.input, level, cl.quiet, ahead.pool ? 1 : search_threads, &ahead, &built);
    statistics.add(std::move(built));
    if (!ok) {
      status = 1;
      continue;  // the level stays as it was; the next pass searches on after it
    }
    if (!write_level(output, kind, cl.output)) {
      status = 1;
      break;
    }
  }

  // The file on disk changes once, here: every level written so far.
  std::string commit_error;
  if (!output.commit(&commit_error)) {
    console_error("%s\n", commit_error.c_str());
    status = 1;
  }
  if (cl.statistics) statistics.print();
  console_flush();
  return status;
}
