// The level checker on any bytes. The first byte picks what the rest is:
// a whole file (a WAD or a patch file); the NODES lump of a square room,
// as XNOD, or as ZNOD with the rest compressed or as it is; or the GL
// lumps beside the room's vanilla nodes, the rest cut into GL_VERT,
// GL_SEGS, GL_SSECT and GL_NODES by three 16-bit lengths, under a marker
// GL_E1M1 or GL_LEVEL with its text. Whatever the bytes, the checker
// gives a verdict and never crashes.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "validate.h"
#include "wadfile.h"

namespace {

void put16(std::vector<uint8_t>& out, int v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

// The square room (0, 0)-(256, 256) of four walls facing in, its one
// node on the first wall's line with the one subsector as both children.
std::vector<WadLump> square_room() {
  std::vector<uint8_t> things, lines, sides, vertices, segs, subsectors, nodes;
  put16(things, 128), put16(things, 128), put16(things, 0), put16(things, 1), put16(things, 7);
  const int corners[4][2] = {{0, 0}, {0, 256}, {256, 256}, {256, 0}};
  const int angles[4] = {0x4000, 0, 0xC000, 0x8000};
  for (int i = 0; i < 4; ++i) {
    put16(vertices, corners[i][0]), put16(vertices, corners[i][1]);
    for (const int v : {i, (i + 1) % 4, 1, 0, 0, i, 0xFFFF}) put16(lines, v);
    put16(sides, 0), put16(sides, 0);
    sides.resize(sides.size() + 24, '-');
    put16(sides, 0);
    for (const int v : {i, (i + 1) % 4, angles[i], i, 0, 0}) put16(segs, v);
  }
  put16(subsectors, 4), put16(subsectors, 0);
  for (const int v : {0, 0, 0, 256, 256, 0, 0, 256, 256, 0, 0, 256, 0x8000, 0x8000}) put16(nodes, v);
  return {wadfile_lump("E1M1", {}),         wadfile_lump("THINGS", things),
          wadfile_lump("LINEDEFS", lines),  wadfile_lump("SIDEDEFS", sides),
          wadfile_lump("VERTEXES", vertices), wadfile_lump("SEGS", segs),
          wadfile_lump("SSECTORS", subsectors), wadfile_lump("NODES", nodes),
          wadfile_lump("SECTORS", std::vector<uint8_t>(26, 0)), wadfile_lump("REJECT", {}),
          wadfile_lump("BLOCKMAP", {})};
}

std::vector<uint8_t> compressed(const uint8_t* data, size_t size) {
  uLongf out_size = compressBound(static_cast<uLong>(size));
  std::vector<uint8_t> out(out_size);
  if (compress2(out.data(), &out_size, data, static_cast<uLong>(size), 6) != Z_OK) return {};
  out.resize(out_size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 6;
  const uint8_t* rest = data + 1;
  const size_t left = size - 1;
  ValidateOptions options;
  options.accept_empty_blockmap = true;
  std::vector<uint8_t> image;
  if (mode == 0) {
    image.assign(rest, rest + left);
  } else {
    WadFile wad;
    wad.lumps = square_room();
    std::vector<uint8_t>& nodes = wad.lumps[7].data;
    if (mode <= 3) {
      wad.lumps[5].data.clear();
      wad.lumps[6].data.clear();
      nodes.assign(mode == 1 ? "XNOD" : "ZNOD", (mode == 1 ? "XNOD" : "ZNOD") + 4);
      const std::vector<uint8_t> body = mode == 2 ? compressed(rest, left) : std::vector<uint8_t>(rest, rest + left);
      nodes.insert(nodes.end(), body.begin(), body.end());
    } else {
      size_t at = 6;
      size_t lengths[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < 3; ++k) lengths[k] = left >= 6 ? size_t{rest[2 * k]} | size_t{rest[2 * k + 1]} << 8 : 0;
      if (left < 6) at = left;
      std::vector<uint8_t> parts[4];
      for (size_t k = 0; k < 4; ++k) {
        const size_t n = k < 3 ? std::min(lengths[k], left - at) : left - at;
        parts[k].assign(rest + at, rest + at + n);
        at += n;
      }
      const bool long_name = mode == 5;
      std::vector<uint8_t> text;
      if (long_name) {
        const std::string t = "LEVEL=E1M1\nBUILDER=fuzz\n";
        text.assign(t.begin(), t.end());
      }
      wad.lumps.push_back(wadfile_lump(long_name ? "GL_LEVEL" : "GL_E1M1", text));
      const char* names[4] = {"GL_VERT", "GL_SEGS", "GL_SSECT", "GL_NODES"};
      for (size_t k = 0; k < 4; ++k) wad.lumps.push_back(wadfile_lump(names[k], parts[k]));
      wad.lumps.push_back(wadfile_lump("GL_PVS", {}));
    }
    image = wadfile_bytes(wad);
  }
  const ValidateReport report = validate_file(image, options);
  const std::string text = report.text();
  if (text.empty() || report.exit_status() < 0 || report.exit_status() > 3) __builtin_trap();
  return 0;
}
