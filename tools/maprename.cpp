// maprename: copies a WAD file, renaming each marker MAPnn to E#M#
// (MAP01 -> E1M1, MAP10 -> E2M1, MAP32 -> E4M5), or with --back each E#M#
// to MAPnn (E1M1 -> MAP01, E2M1 -> MAP10); nothing else changes.
//   maprename [--back] <input wad> <output wad>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "wadfile.h"

int main(int argc, char** argv) {
  const bool back = argc == 4 && std::strcmp(argv[1], "--back") == 0;
  if (argc != 3 && !back) {
    std::fprintf(stderr, "usage: %s [--back] <input wad> <output wad>\n", argv[0]);
    return 2;
  }
  const char* input = argv[argc - 2];
  const char* output = argv[argc - 1];
  std::vector<uint8_t> bytes;
  std::string error;
  if (!wadfile_load(input, &bytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const int renamed = back ? maprename_back_apply(&bytes, &error) : maprename_apply(&bytes, &error);
  if (renamed < 0) {
    std::fprintf(stderr, "%s: %s\n", input, error.c_str());
    return 1;
  }
  if (!wadfile_save(output, bytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %d markers renamed\n", output, renamed);
  return 0;
}
