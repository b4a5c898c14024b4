// The command line and the level loop: recognise the input, then read,
// build and write one level per pass, and put the result on disk once.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blockmap/blockmap.h"
#include "levelio/console.h"
#include "levelio/file_image.h"
#include "levelio/patch.h"
#include "levelio/wad.h"
#include "levelio/workspace.h"
#include "nodes/nodes.h"

namespace {

constexpr double kVersion = 1.05;
constexpr const char* kReleaseDate = "May 1994";
constexpr const char* kAuthors = "the tolvabsp developers";
constexpr int32_t kLoadMask = 0x14;  // LINEDEFS and VERTEXES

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

// A patch file begins, after any white space, with two decimal integers.
bool scans_as_patch(const std::vector<uint8_t>& bytes) {
  const std::string text(bytes.begin(), bytes.end());
  return std::sscanf(text.c_str(), " %d %d %*d %*f", &WInfo.episode, &WInfo.mission) == 2;
}

// Makes `bytes` the lump at level position `position` of the current level.
void install(int32_t position, std::vector<uint8_t> bytes, int32_t count) {
  const size_t e = static_cast<size_t>(WInfo.level + position);
  WInfo.lump_data[e] = std::move(bytes);
  WInfo.entry_count[e] = count;
  WInfo.dir_out[e].size = count * datasize[position];
  WInfo.lump_changed[e] = 1;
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

// Builds the nodes and the blockmap of the level in WInfo and installs them.
// Returns false (after "failed\n" and a reason on standard error) when the
// level cannot be built; nothing is installed then.
bool build_level(const char* input_name) {
  const std::vector<LineDef> lines = level_records<LineDef>(kPosLinedefs);
  const std::vector<Vertex> vertices = level_records<Vertex>(kPosVertexes);

  console_printf("Building BSP Tree for level E%1dM%1d...", WInfo.episode, WInfo.mission);
  console_flush();
  BuildConsole console;
  const NodesResult built = nodes_make(lines, vertices, console);
  if (!built.ok) {
    console_puts("failed\n");
    console_error("%s: level E%dM%d is not rebuilt: %s\n", input_name, WInfo.episode, WInfo.mission,
                  built.error.reason.c_str());
    return false;
  }
  const NodesLumps& lumps = built.lumps;
  const auto count = [](const auto& records) { return static_cast<int32_t>(records.size()); };
  install(kPosVertexes, lump_bytes(lumps.vertices.data(), lumps.vertices.size()), count(lumps.vertices));
  install(kPosSegs, lump_bytes(lumps.segs.data(), lumps.segs.size()), count(lumps.segs));
  install(kPosSsectors, lump_bytes(lumps.ssectors.data(), lumps.ssectors.size()), count(lumps.ssectors));
  install(kPosNodes, lump_bytes(lumps.nodes.data(), lumps.nodes.size()), count(lumps.nodes));
  console_printf("%d nodes, %d segs          \n", count(lumps.nodes), count(lumps.segs));

  console_printf("Building BLOCKMAP for level E%1dM%1d...", WInfo.episode, WInfo.mission);
  console_flush();
  BlockmapProblem problem = BlockmapProblem::kNone;
  const std::vector<uint16_t> words = blockmap_make(lines, lumps.vertices, &problem);
  if (problem != BlockmapProblem::kNone) {
    console_error("%s: level E%dM%d gets an empty BLOCKMAP: %s\n", input_name, WInfo.episode, WInfo.mission,
                  blockmap_problem_text(problem));
  }
  // The words stay in host order here; wad_bswap brings them to file order.
  install(kPosBlockmap, lump_bytes(words.data(), words.size()), count(words));
  console_puts("done\n");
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
  std::string load_error;
  if (!FileImage::load(cl.input, &input, &load_error)) {
    console_error("\nunable to open %s for reading\n", cl.input);
    console_flush();
    return 1;
  }
  std::memset(&WInfo.header, 0, sizeof WInfo.header);
  std::memcpy(&WInfo.header, input.bytes().data(), std::min<size_t>(sizeof WInfo.header, input.bytes().size()));
  const bool is_wad = std::memcmp(WInfo.header.id, "PWAD", 4) == 0 || std::memcmp(WInfo.header.id, "IWAD", 4) == 0;
  const bool is_patch = !is_wad && scans_as_patch(input.bytes());
  if (!is_wad && !is_patch) {
    console_error("\n%s is not a PWAD, IWAD, nor TOLVA patch file\n", cl.input);
    console_flush();
    return 1;
  }
  const char* kind = is_patch ? "patch" : "WAD";
  // An output that names the input file, by whatever path, is the input rewritten.
  const bool in_place = is_wad && (cl.output == cl.input || file_same(cl.input, cl.output));
  WInfo.level = -11;

  int status = 0;
  FileImage output(cl.output, {});  // a separate WAD output, once the first level is written
  bool output_started = false;
  bool image_changed = false;
  for (;;) {
    console_printf("\nReading %s file %s...", kind, cl.input);
    console_flush();
    // A separate output, once written, is read back so that it collects every level.
    FileImage& source = is_wad && !in_place && output_started ? output : input;
    ReadReport report;
    const int found = is_patch ? patch_read(source, cl.episode, cl.mission, kLoadMask)
                               : wad_read(source, cl.episode, cl.mission, kLoadMask, &report);
    for (const std::string& warning : report.warnings) console_error("%s\n", warning.c_str());
    if (!found) {
      console_puts(WInfo.level >= 0 ? "no more levels\n" : "failed\n");
      if (!report.error.empty()) {
        console_error("%s\n", report.error.c_str());
        status = 1;
      }
      break;
    }
    console_puts("done\n");

    if (!build_level(cl.input)) {
      status = 1;
      continue;  // the level stays as it was; the next pass searches on after it
    }

    if (!file_writable(cl.output)) {
      console_error("unable to open %s for writing\n", cl.output);
      status = 1;
      break;
    }
    console_printf("Writing %s file %s...", kind, cl.output);
    console_flush();
    int written = 0;
    if (is_patch) {
      FileImage text(cl.output, {});
      written = patch_write(input, text, 0);
      std::string commit_error;
      if (written && !file_commit(cl.output, text.bytes(), &commit_error)) {
        console_puts("failed\n");
        console_error("%s\n", commit_error.c_str());
        status = 1;
        break;
      }
    } else if (in_place) {
      written = wad_write(input, input, 1);
      image_changed = true;
    } else if (!output_started) {
      output.reserve(input.bytes().size() + (input.bytes().size() >> 4));
      written = wad_write(input, output, 0);
      output_started = true;
    } else {
      written = wad_write(output, output, 1);
    }
    if (!written) {
      // Nothing of this run reaches the disk: the half-written image is dropped.
      console_puts("failed\n");
      console_error("%s: the level does not fit in a WAD file; nothing is written\n", cl.output);
      image_changed = output_started = false;
      status = 1;
      break;
    }
    console_puts("done\n");
    console_flush();
  }

  // The file on disk changes once, here: every level written so far.
  std::string commit_error;
  if (image_changed && !file_commit(cl.input, input.bytes(), &commit_error)) {
    console_error("%s\n", commit_error.c_str());
    status = 1;
  } else if (output_started && !file_commit(cl.output, output.bytes(), &commit_error)) {
    console_error("%s\n", commit_error.c_str());
    status = 1;
  }
  console_flush();
  return status;
}
