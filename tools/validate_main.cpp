// tolvabsp-check (built as wadcheck): checks every level of a built WAD
// file, or the level of a patch file, and prints the faults and notes
// found, its totals on the last line. Exit status 0 when no fault an engine
// meets was found (notes alone leave it 0), 1 on any such fault, 2 when the
// command line cannot be used or the file cannot be read, 3 when nothing
// was wrong but some level (or part of one) was not checked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "validate.h"
#include "wadfile.h"

namespace {

constexpr const char* kUsage =
    "usage: tolvabsp-check [--builder-rules] [--accept-empty-blockmap] [--examples N] <wad or patch file>\n";

constexpr const char* kHelp =
    "Checks the NODES, SEGS, SSECTORS, VERTEXES and BLOCKMAP of every level of a WAD\n"
    "file (or the level of a TOLVA patch file) by what an engine reads from them:\n"
    "indices, the tree, segs on their linedefs, every seg on its side of each written\n"
    "partition line (less than one unit beyond it at worst), convex subsectors, node\n"
    "boxes, BLOCKMAP coverage by exact geometry, and points located as the engine\n"
    "locates them (a half-unit grid, an integer grid and the level's things), each of\n"
    "which must land in the sector its linedefs enclose. Extended nodes (XNOD, ZNOD)\n"
    "are judged as vanilla ones at any count; GL nodes (version 2 or 5) beside them\n"
    "must hold the same tree in closed convex subsectors that do not overlap, with\n"
    "mutual partners, GL segs that cover the normal segs, and each grid point inside\n"
    "the GL subsector of its leaf.\n"
    "\n"
    "  --builder-rules          also check tolvabsp's own rules: numbering and seg\n"
    "                           order, partition segs, split vertex rounding, seg\n"
    "                           angles and offsets, exact boxes, BLOCKMAP layout\n"
    "  --accept-empty-blockmap  a BLOCKMAP of size 0 is no fault\n"
    "  --examples N             examples shown per kind of fault or note (default 3)\n"
    "  -h, --help               this text\n"
    "\n"
    "The last line gives the totals. Exit status: 0 no fault (notes are no faults),\n"
    "1 faults found, 2 a usage error or a file that cannot be read, 3 no fault found\n"
    "but some level, or part of one, not checked (a format it does not read, no\n"
    "nodes, or work past its bounds).\n";

bool count_argument(const char* text, size_t* value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *end || text[0] == '-') return false;
  *value = static_cast<size_t>(v);
  return true;
}

int check_main(int argc, char** argv) {
  ValidateOptions options;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(arg, "--builder-rules") == 0) {
      options.builder_rules = true;
    } else if (std::strcmp(arg, "--accept-empty-blockmap") == 0) {
      options.accept_empty_blockmap = true;
    } else if (std::strcmp(arg, "--examples") == 0 && i + 1 < argc && count_argument(argv[i + 1], &options.examples)) {
      ++i;
    } else if (arg[0] != '-' && !path) {
      path = arg;
    } else {
      std::fprintf(stderr, "tolvabsp-check: %s: not understood\n", arg);
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (!path) {
    std::fputs("tolvabsp-check: no file given\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!wadfile_load(path, &bytes, &error)) {
    std::fprintf(stderr, "tolvabsp-check: %s\n", error.c_str());
    return 2;
  }
  const ValidateReport report = validate_file(bytes, options);
  const std::string text = report.text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.exit_status();
}

}  // namespace

#if defined(_WIN32)
#include "base/system.h"

int wmain(int argc, wchar_t** argv) { return system_wide_main(argc, argv, check_main); }
#else
int main(int argc, char** argv) { return check_main(argc, argv); }
#endif
