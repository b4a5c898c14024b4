// wadgen: writes generated levels as a PWAD, or one level as a patch file.
//   wadgen --seed S --levels K --lines N [--patch | --zero-offsets] [--editor] [--map-names] out
// --zero-offsets gives the empty lumps of the PWAD the offset 0; --editor
// leaves out the lumps a node builder makes (SEGS, SSECTORS, NODES, REJECT,
// BLOCKMAP), as an editor saves a new level; --map-names names the levels
// MAP01, MAP02, ... instead of E1M1, E1M2, ...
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
  *value = std::strtoll(text, &end, 0);
  return end != text && *end == '\0' && *value >= lo && *value <= hi;
}

bool seed_number(const char* text, uint64_t* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, 0);
  return end != text && *end == '\0' && text[0] != '-';
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s --seed S --levels K --lines N [--patch | --zero-offsets] [--editor] [--map-names] <output file>\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 1;
  long long levels = 1;
  long long lines = 100;
  bool patch = false;
  bool zero_offsets = false;
  LevelgenStyle style;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--seed") == 0 && has_value) {
      if (!seed_number(argv[++i], &seed)) return usage(argv[0]);
    } else if (std::strcmp(argv[i], "--levels") == 0 && has_value) {
      if (!number(argv[++i], 1, 81, &levels)) return usage(argv[0]);
    } else if (std::strcmp(argv[i], "--lines") == 0 && has_value) {
      if (!number(argv[++i], 1, kLevelgenMostLines, &lines)) return usage(argv[0]);
    } else if (std::strcmp(argv[i], "--patch") == 0) {
      patch = true;
    } else if (std::strcmp(argv[i], "--zero-offsets") == 0) {
      zero_offsets = true;
    } else if (std::strcmp(argv[i], "--editor") == 0) {
      style.editor = true;
    } else if (std::strcmp(argv[i], "--map-names") == 0) {
      style.map_names = true;
    } else if (argv[i][0] != '-' && !out) {
      out = argv[i];
    } else {
      return usage(argv[0]);
    }
  }
  if (!out) return usage(argv[0]);
  if (patch && levels != 1) {
    std::fprintf(stderr, "%s: a patch file holds one level\n", argv[0]);
    return 2;
  }
  if (patch && (style.editor || style.map_names)) {
    std::fprintf(stderr, "%s: a patch file holds an E#M# level of its own lumps\n", argv[0]);
    return 2;
  }
  const std::vector<Level> made = levelgen_levels(seed, static_cast<int32_t>(levels), static_cast<int32_t>(lines));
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
