// The whole run of the program (driver/run.h): the command line
// (driver/command_line.h) and the banner, or the version line alone, then
// the level loop: recognise the input, decide once whether the output is the
// input, search the input's levels (wad/level.h: the directory read once),
// and read, build and write one level per pass; put the result on disk once,
// and with -s print what was built (driver/statistics.h).
//
// The driver owns the run's workspace and its level search, and installs
// the builders' lumps into the level in hand by name; with several threads
// the levels are built ahead from what the search read of them before the
// passes began, and a pass takes the build of its level by its index when
// its level still reads the same. The first sketch had the driver fill a
// global workspace's slots itself and build every level in sequence.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// After a C library header, which tells whether the library is glibc.
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "driver/run.h"

#include "blockmap/blockmap.h"
#include "driver/builds.h"
#include "driver/command_line.h"
#include "driver/statistics.h"
#include "driver/version.h"
#include "base/console.h"
#include "base/system.h"
#include "file/claim.h"
#include "file/commit.h"
#include "file/file_image.h"
#include "formats/doom.h"
#include "formats/hexen.h"
#include "model/build_input.h"
#include "model/level.h"
#include "nodes/encode/gl.h"
#include "nodes/nodes.h"
#include "wad/level.h"
#include "wad/output.h"
#include "wad/workspace.h"

namespace {

constexpr const char* kReleaseDate = "May 1994";
constexpr const char* kAuthors = "the tolvabsp developers";

// What the run is doing, for the one line that ends it when memory or a
// thread cannot be had. The text lives in room of its own, so that setting
// it and saying it take no memory.
class RunStep {
 public:
  void set(const char* what, const char* name = nullptr) {
    if (name != nullptr) {
      std::snprintf(text_, sizeof text_, "%s %s", what, name);
    } else {
      std::snprintf(text_, sizeof text_, "%s", what);
    }
  }
  const char* text() const { return text_; }

 private:
  char text_[192] = "starting";
};

// What one more building thread takes of the address space at most: its
// stack and the room of a level's build (the largest levels' builds stay
// well inside it). Under a limit, half the limit is left for the file and
// the level in hand.
constexpr uint64_t kThreadRoom = 32ull << 20;
// An allocator arena reserves this much address space before it holds a
// byte (glibc's heap size on 64-bit systems), so under a limit few are let.
constexpr uint64_t kArenaRoom = 64ull << 20;

// The threads the run may use of the `threads` asked for: under an address
// space limit no more than the limit's half can give room to.
int32_t thread_budget(int32_t threads, uint64_t limit) {
  if (limit == 0) return threads;
  const uint64_t fit = std::max<uint64_t>(limit / 2 / kThreadRoom, 1);
  return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(std::max(threads, 1)), fit));
}

// Bounds the allocator's arenas: by default glibc gives every thread one of
// its own up to eight per processor, each a large reservation of address
// space that a limit counts whole. Threads share a few arenas instead.
void bound_arenas(int32_t threads, uint64_t limit) {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  int arenas = std::clamp(threads, 1, 8);
  if (limit != 0) arenas = std::clamp(static_cast<int>(limit / 8 / kArenaRoom), 1, arenas);
  ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)threads;
  (void)limit;
#endif
}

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

// Says on standard error what the level's polyobjects lack, and which of
// them the tree cuts at their spawn spots (the engine then draws the parts
// beyond the cut wrongly); the level is built all the same.
void note_polyobjects(const char* input_name, const Level& level, const LevelBuild& build) {
  for (const HexenPolyobject& po : hexen_polyobjects(level)) {
    for (const std::string& problem : po.problems) {
      console_error("%s: level %s: polyobject %d: %s\n", input_name, level.name.c_str(), po.number, problem.c_str());
    }
  }
  for (const NodesPolyobjectCut& cut : build.polyobjects_cut) {
    console_error("%s: level %s: polyobject %d is not kept whole: the partition line of node %d passes through "
                  "its area at its spawn spot\n",
                  input_name, level.name.c_str(), cut.number, cut.node);
  }
}

// Installs the level's GL set after it; without GL nodes asked for, says
// when the level keeps a GL set of an earlier build, which no longer
// matches the nodes written now.
void install_gl(const char* input_name, LevelSearch& search, const Level& level, bool gl, LevelBuild& build) {
  const NamedLump marker = gl_marker(level.name, std::string("tolvabsp ") + kVersionText);
  if (!gl) {
    if (search.has_gl(marker.name)) {
      console_error("%s: level %s keeps the GL nodes after it (%s) as they were: they are not rebuilt, and no longer "
                    "match its new nodes (--gl rebuilds them)\n",
                    input_name, level.name.c_str(), marker.name.c_str());
    }
    return;
  }
  std::vector<NamedLump> set;
  set.reserve(1 + build.gl_lumps.size());
  set.push_back(marker);
  for (NamedLump& lump : build.gl_lumps) set.push_back(std::move(lump));
  search.install_gl(std::move(set));
}

// Builds the nodes and the blockmap of the level in hand and installs them
// into it. Returns false (after "failed\n" and a reason on standard error)
// when the level cannot be built; nothing is installed then. *stats
// receives the level's counts, or the reason it was refused. With a pool,
// the build it made of level `index` is taken from it; otherwise the level
// is built here, its largest runs scored on `threads` threads.
bool build_level(const char* input_name, LevelSearch& search, Level& level, const BuildInput& input, BuildPool* pool,
                 size_t index, bool quiet, int32_t threads, NodeFormat format, bool gl, const ReadReport& read,
                 LevelStatistics* stats) {
  stats->name = level.name;
  console_printf("Building BSP Tree for level %s...", level.name.c_str());
  console_flush();
  std::optional<LevelBuild> made = pool != nullptr ? pool->take(index) : std::nullopt;
  if (made) {
    console_write(made->console_text.data(), made->console_text.size());
  } else {
    BuildConsole console(BuildConsole::Target::kConsole, quiet);
    made = driver_build_level(input, console, threads, format, gl);
  }
  LevelBuild& build = *made;
  if (!build.ok) {
    console_puts("failed\n");
    // The level is dropped as it was read: what taking it did is undone.
    std::string undone;
    if (!read.taken.added.empty()) {
      undone = "; it is left as it was, without the " + read.taken.added + " it lacks";
    } else if (read.taken.reject_replaced) {
      undone = "; it is left as it was, its short REJECT too";
    }
    console_error("%s: level %s is not rebuilt: %s%s\n", input_name, level.name.c_str(), build.error.reason.c_str(),
                  undone.c_str());
    stats->refused = build.error.reason;
    return false;
  }
  // What taking the level did holds now that it is built (the notes wait
  // for the end of the line in progress).
  for (const std::string& note : read.notes) console_error("%s\n", note.c_str());
  for (NamedLump& lump : build.lumps) search.install(level, std::move(lump));
  console_printf("%d nodes, %d segs          \n", static_cast<int>(build.nodes), static_cast<int>(build.segs));
  if (!build.misfit.empty()) {
    console_error("%s: level %s does not fit the vanilla node format (%s): written with extended nodes (%s)\n",
                  input_name, level.name.c_str(), build.misfit.c_str(), build.format);
  }
  stats->format = build.format;
  if (level.format == LevelFormat::kHexen) note_polyobjects(input_name, level, build);

  console_printf("Building BLOCKMAP for level %s...", level.name.c_str());
  console_flush();
  if (build.problem != BlockmapProblem::kNone) {
    console_error("%s: level %s gets an empty BLOCKMAP: %s\n", input_name, level.name.c_str(),
                  blockmap_problem_text(build.problem));
  }
  stats->blockmap_bytes = static_cast<int64_t>(build.blockmap.bytes.size());
  search.install(level, std::move(build.blockmap));
  console_puts("done\n");
  install_gl(input_name, search, level, gl, build);

  stats->sides = build.counts.sides;
  stats->segs = build.segs;
  stats->splits = build.counts.splits;
  stats->nodes = build.nodes;
  stats->subsectors = build.subsectors;
  stats->vertices_added = build.counts.splits;  // each split adds one vertex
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

// The reading step: finds the next level and says so, with a warning for
// each marker passed over on the way; the notes of what taking the level
// did are left in *read for the building step, which prints them once the
// level is built. Returns false when
// there is none; a file that was refused, or a WAD without any level of
// the name asked for (`level_asked`, empty for any), sets *status to 1.
bool read_level(LevelSearch& search, LevelOutput& output, InputKind kind, const std::string& level_asked,
                const char* input_name, Level* level, size_t* index, int* status, RunStatistics* statistics,
                ReadReport* read) {
  console_printf("\nReading %s file %s...", kind_text(kind), input_name);
  console_flush();
  ReadReport& report = *read;
  report = ReadReport{};
  const LevelNext next = search.next(output.source(), level, index, &report);
  for (const std::string& warning : report.warnings) console_error("%s\n", warning.c_str());
  if (report.refused > 0) *status = 1;  // a level in a format this program does not build
  for (ReadReport::Skipped& skipped : report.skipped) {
    LevelStatistics row;
    row.name = std::move(skipped.name);
    if (skipped.refused.empty()) {
      row.skipped = std::move(skipped.format);
    } else {
      row.refused = std::move(skipped.refused);
    }
    statistics->add(std::move(row));
  }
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
bool write_level(LevelOutput& output, LevelWorkspace& winfo, const Level& level, InputKind kind,
                 const char* output_name) {
  if (!output.writable()) {
    console_error("unable to open %s for writing\n", output_name);
    return false;
  }
  console_printf("Writing %s file %s...", kind_text(kind), output_name);
  console_flush();
  std::string error;
  if (!output.write(winfo, level, &error)) {
    console_puts("failed\n");
    console_error("%s\n", error.c_str());
    return false;
  }
  console_puts("done\n");
  console_flush();
  return true;
}

// True when the two names are one file: the same name, or two names of one
// file that exists.
bool names_same(const std::string& a, const char* b) {
  if (b == nullptr) return false;
  std::error_code error_a;
  std::error_code error_b;
  const std::filesystem::path path_a = std::filesystem::weakly_canonical(std::filesystem::absolute(a, error_a), error_a);
  const std::filesystem::path path_b = std::filesystem::weakly_canonical(std::filesystem::absolute(b, error_b), error_b);
  return a == b || (!error_a && !error_b && path_a == path_b) || file_same(a, b);
}

// True when --stats names the input or the output file: the table would
// take the place of a file the run reads or writes.
bool stats_file_clashes(const CommandLine& cl) {
  return !cl.stats_file.empty() && cl.input != nullptr &&
         (names_same(cl.stats_file, cl.input) || names_same(cl.stats_file, cl.output));
}

// Writes the tab-separated table to `path`, replacing what it held. False,
// with the reason in *error, when it cannot be written. Binary, so that its
// lines end in a bare line feed on Windows too.
bool write_stats_file(const std::string& path, const std::string& text, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = "unable to open " + path + " for writing the table: " + std::strerror(errno);
    return false;
  }
  const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int saved = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !closed) {
    *error = "unable to write the table to " + path + ": " + std::strerror(wrote ? errno : saved);
    return false;
  }
  return true;
}

// The run past the command line: the input read, the level loop and the
// commit, on up to `threads` threads. Throws std::bad_alloc and
// std::system_error, with `step` saying what it was doing, when memory or a
// thread cannot be had.
int run_input(const CommandLine& cl, int32_t threads, RunStep& step, std::chrono::steady_clock::time_point start) {
  // The file the run will replace is held from before it is read until
  // the run ends: another run on it waits, and a change by another program
  // stops the commit.
  FileClaim claim;
  if (!file_claim_for_run(&claim, cl.output)) {
    console_flush();
    return 1;
  }
  step.set("reading the file");
  FileImage input;
  InputKind kind = InputKind::kNeither;
  const bool rewritten = driver_rewrites_input(cl.input, cl.output);
  if (!open_input(cl.input, rewritten, &input, &kind)) {
    console_flush();
    return 1;
  }
  step.set("reading the directory");
  LevelOutput output(driver_output_kind(kind, rewritten), input, cl.output, claim.identity());
  LevelWorkspace winfo;
  // With more than one thread the levels of a WAD are built ahead, and the
  // loop takes each build when it reaches its level.
  const bool ahead = kind == InputKind::kWad && threads > 1;
  // A patch file holds vanilla nodes only: a level past their limits is
  // refused there as it always was.
  const NodeFormat format = kind == InputKind::kPatch ? NodeFormat::kVanillaOnly : cl.node_format;
  if (kind == InputKind::kPatch && cl.node_format != NodeFormat::kAuto && cl.node_format != NodeFormat::kVanillaOnly) {
    console_error("%s: a patch file holds vanilla nodes only; they are written in that format\n", cl.input);
  }
  // A patch file has no room for GL nodes: none are made for it.
  const bool gl = cl.gl && kind != InputKind::kPatch;
  if (kind == InputKind::kPatch && cl.gl) {
    console_error("%s: a patch file holds no GL nodes; none are written\n", cl.input);
  }
  LevelSearch search(input, kind, LevelRequest{cl.level}, winfo, ahead);
  std::optional<BuildPool> pool;
  if (ahead && search.count() > 1) {
    try {
      step.set("starting the threads that build levels ahead");
      pool.emplace(search.count(), [&search](size_t i) { return search.read_ahead(i); }, threads, cl.quiet,
                   format, gl);
    } catch (const std::system_error&) {
      // No threads to be had: the loop builds each level itself.
    }
  }
  // Within one level, threads beyond the processors only wait for each other.
  const int32_t search_threads = std::min(threads, cl.processors);

  int status = 0;
  RunStatistics statistics;
  statistics.keep_rows(cl.statistics || !cl.stats_file.empty());
  for (;;) {
    Level level;
    size_t index = 0;
    step.set("looking for the next level");
    ReadReport read;
    if (!read_level(search, output, kind, cl.level, cl.input, &level, &index, &status, &statistics, &read)) break;
    step.set("building level", level.name.c_str());
    const BuildInput input_read = level_build_input(level);
    // A build made ahead is this level's only when the level reads as it
    // did before the passes changed the file (levels whose entries share
    // lumps with one rewritten before read otherwise): else it is built here.
    BuildPool* ahead_pool = pool && search.reads_as_ahead(index, input_read) ? &*pool : nullptr;
    LevelStatistics built;
    const bool ok = build_level(cl.input, search, level, input_read, ahead_pool, index, cl.quiet,
                                pool ? 1 : search_threads, format, gl, read, &built);
    statistics.add(std::move(built));
    if (!ok) {
      search.drop();  // the level stays as it was; the next pass goes on after it
      status = 1;
      continue;
    }
    step.set("writing level", level.name.c_str());
    if (!write_level(output, winfo, level, kind, cl.output)) {
      status = 1;
      break;
    }
  }

  // The file on disk changes once, here: every level written so far. What
  // the run printed goes first, since the output may be standard output.
  console_flush();
  step.set("putting the output on disk");
  std::string commit_error;
  if (cl.all_or_nothing && status != 0) {
    // Nothing reaches the disk: the file stays as it was, and no output
    // file is made.
    if (output.pending()) {
      console_error("%s: not every level was built, so nothing is written (--all-or-nothing)\n", cl.input);
    }
  } else if (!output.commit(&commit_error)) {
    console_error("%s\n", commit_error.c_str());
    status = 1;
  }
  step.set("printing what was built");
  const double run_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (cl.statistics) statistics.print(run_ms);
  if (!cl.stats_file.empty()) {
    step.set("writing the table");
    std::string error;
    if (!write_stats_file(cl.stats_file, statistics.tab_separated(run_ms), &error)) {
      console_error("%s\n", error.c_str());
      status = 1;
    }
  }
  console_flush();
  return status;
}

}  // namespace

bool driver_rewrites_input(const char* input, const char* output) {
  return output == input || file_same(input, output);
}

LevelOutput::Kind driver_output_kind(InputKind input_kind, bool rewrites_input) {
  if (input_kind == InputKind::kPatch) return LevelOutput::Kind::kPatch;
  return rewrites_input ? LevelOutput::Kind::kWadInPlace : LevelOutput::Kind::kWadSeparate;
}

namespace {

// The run, as driver_run says.
int run(int argc, char** argv) {
  const CommandLine cl = command_line_parse(argc, argv);
  // --version answers a script: one line, the name and the version, and no
  // banner; -h (which wins when both are given) keeps it.
  if (cl.version && !cl.help && cl.errors.empty()) {
    console_printf("tolvabsp %s\n", kVersionText);
    console_flush();
    return 0;
  }
  if (cl.prefix && cl.input != nullptr) console_set_prefix(std::string(cl.input) + ": ");
  console_puts("\n\t\t\t\tTOLVA Node Builder\n");
  console_printf("\tVersion %5.3lf of %s by %s\n", kVersionNumber, kReleaseDate, kAuthors);
  const auto start = std::chrono::steady_clock::now();
  if (!cl.errors.empty() || stats_file_clashes(cl)) {
    for (const std::string& error : cl.errors) console_error("%s\n", error.c_str());
    if (cl.errors.empty()) {
      console_error("--stats=%s names the %s file; the table needs a file of its own\n", cl.stats_file.c_str(),
                    names_same(cl.stats_file, cl.input) ? "input" : "output");
    }
    command_line_print_usage(cl.program);
    console_flush();
    return 1;
  }
  if (cl.help) {
    command_line_print_usage(cl.program);
    console_flush();
    return 0;
  }

  // Under an address space limit the run takes fewer threads, and threads
  // share the allocator's arenas.
  const uint64_t limit = system_address_space_limit();
  const int32_t threads = thread_budget(cl.threads, limit);
  bound_arenas(threads, limit);
  // Memory or a thread that cannot be had ends the run with one line, here,
  // where everything the run held is let go: nothing is written.
  RunStep step;
  try {
    return run_input(cl, threads, step, start);
  } catch (const std::bad_alloc&) {
    console_flush();
    console_error("%s: out of memory while %s; nothing is written\n", cl.input, step.text());
  } catch (const std::system_error& error) {
    console_flush();
    console_error("%s: %s while %s; nothing is written\n", cl.input, error.what(), step.text());
  } catch (const FileReadError& error) {
    // The input cut or unreadable under the run: its line names the file.
    console_flush();
    console_error("%s while %s; nothing is written\n", error.what(), step.text());
  }
  return 1;
}

}  // namespace

int driver_run(int argc, char** argv) {
  const int status = run(argc, argv);
  console_end();  // a note held for a line the run left open
  return status;
}
