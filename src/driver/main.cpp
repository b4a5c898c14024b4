// The command line and the level loop: recognise the input, then read,
// build and write one level per pass, and put the result on disk once.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blockmap/blockmap.h"
#include "levelio/console.h"
#include "levelio/file_image.h"
#include "levelio/level.h"
#include "levelio/output.h"
#include "nodes/nodes.h"

namespace {

constexpr double kVersion = 1.05;
constexpr const char* kReleaseDate = "May 1994";
constexpr const char* kAuthors = "the tolvabsp developers";

struct CommandLine {
  const char* program = "";
  const char* input = nullptr;
  const char* output = nullptr;  // the input argument itself when none was named
  int32_t episode = 0;
  int32_t mission = 0;
  bool usage_error = false;
};

CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cl;
  if (argc > 0 && argv[0] != nullptr) cl.program = argv[0];
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '-') {
      int episode = 0;
      int mission = 0;
      if (std::sscanf(arg, "-e%1dm%1d", &episode, &mission) == 2) {
        cl.episode = episode;
        cl.mission = mission;
      } else {
        cl.usage_error = true;
      }
    } else if (cl.input == nullptr) {
      cl.input = arg;
      cl.output = arg;
    } else {
      cl.output = arg;
    }
  }
  return cl;
}

void print_usage(const char* program) {
  const int width = static_cast<int>(std::strlen(program));
  console_printf("\n%s [-e#m#] <input file> [output file]\n\n", program);
  console_printf("%*s -e#m#          specify level to process;\n", width, "");
  console_printf("%*s                otherwise does all levels\n", width, "");
  console_printf("%*s <input file>   PWAD, IWAD, or TOLVA patch file\n", width, "");
  console_printf("%*s <output file>  output file; if none specified,\n", width, "");
  console_printf("%*s                input file is rewritten\n", width, "");
}

const char* blockmap_problem_text(BlockmapProblem problem) {
  switch (problem) {
    case BlockmapProblem::kOffsetsOverflow:
      return "its block lists reach beyond word 65535, which the BLOCKMAP offsets cannot address";
    case BlockmapProblem::kOriginOutOfRange:
      return "its vertices lie below -32760, where the BLOCKMAP origin cannot be held";
    case BlockmapProblem::kNoLines:
      return "it has no linedefs";
    case BlockmapProblem::kNone:
      break;
  }
  return "the BLOCKMAP cannot describe it";
}

// Builds the nodes and the blockmap of the level in hand and installs them.
// Returns false (after "failed\n" and a reason on standard error) when the
// level cannot be built; nothing is installed then.
bool build_level(const char* input_name, Level& level) {
  console_printf("Building BSP Tree for level %s...", level.name.c_str());
  console_flush();
  BuildConsole console;
  const NodesResult built = nodes_make(level.lines, level.vertices, console);
  if (!built.ok) {
    console_puts("failed\n");
    console_error("%s: level %s is not rebuilt: %s\n", input_name, level.name.c_str(), built.error.reason.c_str());
    return false;
  }
  const NodesLumps& lumps = built.lumps;
  level_install(kPosVertexes, lumps.vertices.data(), lumps.vertices.size());
  level_install(kPosSegs, lumps.segs.data(), lumps.segs.size());
  level_install(kPosSsectors, lumps.ssectors.data(), lumps.ssectors.size());
  level_install(kPosNodes, lumps.nodes.data(), lumps.nodes.size());
  console_printf("%d nodes, %d segs          \n", static_cast<int>(lumps.nodes.size()),
                 static_cast<int>(lumps.segs.size()));

  console_printf("Building BLOCKMAP for level %s...", level.name.c_str());
  console_flush();
  BlockmapProblem problem = BlockmapProblem::kNone;
  const std::vector<uint16_t> words = blockmap_make(level.lines, lumps.vertices, &problem);
  if (problem != BlockmapProblem::kNone) {
    console_error("%s: level %s gets an empty BLOCKMAP: %s\n", input_name, level.name.c_str(),
                  blockmap_problem_text(problem));
  }
  // The words stay in host order here; the writer brings them to file order.
  level_install(kPosBlockmap, words.data(), words.size());
  console_puts("done\n");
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
// there is none; a file that was refused sets *status to 1.
bool read_level(LevelOutput& output, InputKind kind, const LevelRequest& request, const char* input_name,
                Level* level, int* status) {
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

int main(int argc, char** argv) {
  console_puts("\n\t\t\t\tTOLVA Node Builder\n");
  console_printf("\tVersion %5.3lf of %s by %s\n", kVersion, kReleaseDate, kAuthors);

  const CommandLine cl = parse_command_line(argc, argv);
  if (cl.input == nullptr || cl.usage_error) {
    print_usage(cl.program);
    console_flush();
    return 1;
  }

  FileImage input;
  InputKind kind = InputKind::kNeither;
  const bool rewritten = cl.output == cl.input || file_same(cl.input, cl.output);
  if (!open_input(cl.input, rewritten, &input, &kind)) {
    console_flush();
    return 1;
  }
  LevelOutput output(kind, input, cl.output, cl.output != cl.input);
  LevelRequest request;
  if (cl.episode != 0 || cl.mission != 0) {
    char name[16];
    std::snprintf(name, sizeof name, "E%dM%d", cl.episode, cl.mission);
    request.name = name;
  }

  int status = 0;
  level_begin_search();
  for (;;) {
    Level level;
    if (!read_level(output, kind, request, cl.input, &level, &status)) break;
    if (!build_level(cl.input, level)) {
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
  console_flush();
  return status;
}
