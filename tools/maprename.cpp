// maprename: copies a WAD file, renaming each marker MAPnn to E#M#
// (MAP01 -> E1M1, MAP10 -> E2M1, MAP32 -> E4M5); nothing else changes.
#include <cstdio>
#include <string>
#include <vector>

#include "wadfile.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input wad> <output wad>\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!wadfile_load(argv[1], &bytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const int renamed = maprename_apply(&bytes, &error);
  if (renamed < 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
    return 1;
  }
  if (!wadfile_save(argv[2], bytes, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %d markers renamed\n", argv[2], renamed);
  return 0;
}
