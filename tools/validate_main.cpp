// wadcheck: checks every level of a built WAD file (or the level of a
// patch file) and prints the faults and notes found. Exit status 1 on any
// fault; notes alone leave it 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "validate.h"
#include "wadfile.h"

int main(int argc, char** argv) {
  ValidateOptions options;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--accept-empty-blockmap") == 0) {
      options.accept_empty_blockmap = true;
    } else if (std::strcmp(argv[i], "--examples") == 0 && i + 1 < argc) {
      options.examples = static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (argv[i][0] != '-' && !path) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (!path) {
    std::fprintf(stderr, "usage: %s [--accept-empty-blockmap] [--examples N] <wad or patch file>\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!wadfile_load(path, &bytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  const bool is_wad =
      bytes.size() >= 4 && (std::memcmp(bytes.data(), "PWAD", 4) == 0 || std::memcmp(bytes.data(), "IWAD", 4) == 0);
  ValidateReport report;
  if (is_wad) {
    report = validate_wad(bytes, options);
  } else {
    LevelLumps level;
    if (validate_patch_level(std::string(bytes.begin(), bytes.end()), &level, &report.error)) {
      report.levels.push_back(validate_level(level, options));
    }
  }
  const std::string text = report.text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.fault_count() == 0 ? 0 : 1;
}
