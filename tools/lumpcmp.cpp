// lumpcmp: compares the lumps of two WAD files whose names begin with a
// prefix, in directory order, byte for byte, whatever the files' layouts
// (lump offsets, other lumps between them). A difference is named by the
// level it belongs to: the last marker-like lump of the prefix before it.
//   lumpcmp <prefix> <first wad> <second wad>
// Exits 0 when both files hold the same such lumps, 1 when they differ, 2 on
// a usage error or a file it cannot read.
#include <cstdio>
#include <string>
#include <vector>

#include "wadfile.h"

namespace {

// The lumps of `wad` whose names begin with `prefix`, in directory order.
std::vector<const WadLump*> lumps_with_prefix(const WadFile& wad, const std::string& prefix) {
  std::vector<const WadLump*> out;
  for (const WadLump& lump : wad.lumps) {
    if (lump.name.compare(0, prefix.size(), prefix) == 0) out.push_back(&lump);
  }
  return out;
}

bool read_wad(const char* path, WadFile* wad) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!wadfile_load(path, &bytes, &error) || !wadfile_parse(bytes, wad, &error)) {
    std::fprintf(stderr, "%s: %s\n", path, error.c_str());
    return false;
  }
  return true;
}

// The GL lump names that hold records; any other name of the prefix is
// taken as a level's marker.
bool is_marker(const std::string& name) {
  return name != "GL_VERT" && name != "GL_SEGS" && name != "GL_SSECT" && name != "GL_NODES" && name != "GL_PVS";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <prefix> <first wad> <second wad>\n", argv[0]);
    return 2;
  }
  const std::string prefix = argv[1];
  WadFile first, second;
  if (!read_wad(argv[2], &first) || !read_wad(argv[3], &second)) return 2;
  const std::vector<const WadLump*> a = lumps_with_prefix(first, prefix);
  const std::vector<const WadLump*> b = lumps_with_prefix(second, prefix);
  std::string level = "(before any marker)";
  int differ = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (is_marker(a[i]->name)) level = a[i]->name;
    if (a[i]->name != b[i]->name) {
      std::printf("lump %zu (%s): named %s in one file, %s in the other\n", i, level.c_str(), a[i]->name.c_str(),
                  b[i]->name.c_str());
      return 1;
    }
    if (a[i]->data != b[i]->data) {
      std::printf("%s %s: %zu bytes in one file, %zu in the other, not the same\n", level.c_str(),
                  a[i]->name.c_str(), a[i]->data.size(), b[i]->data.size());
      ++differ;
    }
  }
  if (a.size() != b.size()) {
    std::printf("%zu lumps of %s in one file, %zu in the other\n", a.size(), prefix.c_str(), b.size());
    return 1;
  }
  if (differ > 0) return 1;
  std::printf("%zu lumps of %s the same\n", a.size(), prefix.c_str());
  return 0;
}
