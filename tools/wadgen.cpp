// wadgen: writes generated levels as a PWAD, or one level as a patch file.
//   wadgen --seed S --levels K --lines N [--patch | --zero-offsets] [--editor] [--map-names] [--hexen] out
// --zero-offsets gives the empty lumps of the PWAD the offset 0; --editor
// leaves out the lumps a node builder makes (SEGS, SSECTORS, NODES, REJECT,
// BLOCKMAP), as an editor saves a new level; --map-names names the levels
// MAP01, MAP02, ... instead of E1M1, E1M2, ...; --hexen writes the levels
// in the Hexen format, with polyobjects.
// A command line it cannot follow gets one line that names the argument and
// the limit it breaks, then the usage line, and status 2.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "levelgen.h"
#include "wadfile.h"

namespace {

bool number(const char* text, long long lo, long long hi, long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && *value >= lo && *value <= hi;
}

bool seed_number(const char* text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0' && text[0] != '-';
}

// The name the program was run by, without the folders before it, so that
// its messages read the same whichever build folder it was run from.
const char* base_name(const char* path) {
  if (path == nullptr || path[0] == '\0') return "wadgen";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --seed S --levels K --lines N [--patch | --zero-offsets] [--editor] [--map-names] "
               "[--hexen] <output file>\n",
               program);
  return 2;
}

// One line on what is wrong with the command line, then the usage line.
int refuse(const char* program, const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", program, line.c_str());
  return usage(program);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = base_name(argc > 0 ? argv[0] : nullptr);
  uint64_t seed = 1;
  long long levels = 1;
  long long lines = 100;
  bool patch = false;
  bool zero_offsets = false;
  LevelFormat format = LevelFormat::kDoom;
  LevelgenStyle style;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takes_value = arg == "--seed" || arg == "--levels" || arg == "--lines";
    if (takes_value && i + 1 >= argc) return refuse(program, arg + " needs a value");
    if (arg == "--seed") {
      const std::string value = argv[++i];
      if (!seed_number(value.c_str(), &seed)) {
        return refuse(program, "--seed " + value + ": a seed is a whole number from 0 to 18446744073709551615");
      }
    } else if (arg == "--levels") {
      const std::string value = argv[++i];
      if (!number(value.c_str(), 1, kLevelgenMostLevels, &levels)) {
        return refuse(program, "--levels " + value + ": from 1 to " + std::to_string(kLevelgenMostLevels) +
                                   " levels (E1M1 to E9M9, or MAP01 to MAP81)");
      }
    } else if (arg == "--lines") {
      const std::string value = argv[++i];
      if (!number(value.c_str(), 1, kLevelgenMostLines, &lines)) {
        return refuse(program, "--lines " + value + ": from 1 to " + std::to_string(kLevelgenMostLines) +
                                   " linedefs a level");
      }
    } else if (arg == "--patch") {
      patch = true;
    } else if (arg == "--zero-offsets") {
      zero_offsets = true;
    } else if (arg == "--editor") {
      style.editor = true;
    } else if (arg == "--map-names") {
      style.map_names = true;
    } else if (arg == "--hexen") {
      format = LevelFormat::kHexen;
    } else if (arg.starts_with("-")) {
      return refuse(program, arg + ": option not understood");
    } else if (out != nullptr) {
      return refuse(program, "more than one output file: " + std::string(out) + " and " + arg);
    } else {
      out = argv[i];
    }
  }
  if (out == nullptr) return refuse(program, "no output file named");
  if (patch && levels != 1) {
    std::fprintf(stderr, "%s: a patch file holds one level, not %lld\n", program, levels);
    return 2;
  }
  if (patch && (style.editor || style.map_names || format == LevelFormat::kHexen)) {
    std::fprintf(stderr, "%s: a patch file holds a Doom-format E#M# level of its own lumps\n", program);
    return 2;
  }
  const std::vector<Level> made =
      levelgen_levels(seed, static_cast<int32_t>(levels), static_cast<int32_t>(lines), format);
  std::vector<uint8_t> bytes;
  if (patch) {
    const std::string text = levelgen_patch(made[0]);
    bytes.assign(text.begin(), text.end());
  } else {
    bytes = wadfile_bytes(levelgen_wad(made, seed, style), zero_offsets);
  }
  std::string error;
  if (!wadfile_save(out, bytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  size_t total = 0;
  for (const Level& level : made) total += level.lines.size();
  std::printf("%s: %lld level%s, %zu linedefs\n", out, levels, levels == 1 ? "" : "s", total);
  return 0;
}
