/*
 * Builds test data along two paths. Level models are packed into records, then into the eleven
 * entries of a level, then into a WAD; entries placed by hand skip the model, with fixture_packed
 * working out offsets and fixture_assemble writing the bytes. No state is kept between calls, so
 * equal arguments give equal bytes.
 */
#include "support/fixture.h"

#include <algorithm>
#include <cstring>

// Shifts an unsigned copy, so negative values work too: 258 is stored as 02 01 00 00 and -1 as
// four ff bytes.
void fixture_put_le32(Bytes& bytes, size_t at, int32_t value) {
  const uint32_t u = static_cast<uint32_t>(value);
  for (size_t k = 0; k < 4; ++k) bytes[at + k] = static_cast<uint8_t>(u >> (8 * k));
}

Bytes fixture_pattern(size_t n, uint32_t seed) {
  Bytes bytes(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (uint8_t& b : bytes) {
    // The arithmetic wraps at 32 bits. The top byte is taken because the low bits of such a
    // generator repeat after short cycles.
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

MapLine fixture_line(int32_t v1, int32_t v2, int32_t left_side) {
  MapLine line;
  line.v1 = v1;
  line.v2 = v2;
  line.flags = 1;
  line.right_side = 0;
  line.left_side = left_side;
  return line;
}

namespace {

Level fixture_level(const std::string& name, std::vector<MapVertex> vertices, std::vector<MapLine> lines) {
  Level level;
  level.name = name;
  level.vertices = std::move(vertices);
  level.lines = std::move(lines);
  return level;
}

}  // namespace

Level fixture_square_room(const std::string& name, int16_t x, int16_t size) {
  // Narrowed to 16 bits like the coordinates of a vertex record: x 32000 with size 1000 gives
  // 33000, which wraps to -32536.
  const int32_t far = static_cast<int16_t>(x + size);
  return fixture_level(name, {{x, 0}, {x, size}, {far, size}, {far, 0}},
                       {fixture_line(0, 1), fixture_line(1, 2), fixture_line(2, 3), fixture_line(3, 0)});
}

Level fixture_two_rooms(const std::string& name) {
  // The six outer lines run clockwise, keeping the rooms on their right. The last goes up x = 128,
  // with side 1 towards the left-hand room.
  return fixture_level(name, {{0, 0}, {0, 128}, {128, 128}, {128, 0}, {256, 128}, {256, 0}},
                       {fixture_line(0, 1), fixture_line(1, 2), fixture_line(2, 4), fixture_line(4, 5),
                        fixture_line(5, 3), fixture_line(3, 0), fixture_line(3, 2, 1)});
}

std::vector<LineDef> fixture_linedefs(const Level& level) {
  std::vector<LineDef> records;
  for (const MapLine& l : level.lines) {
    records.push_back(LineDef{static_cast<int16_t>(l.v1), static_cast<int16_t>(l.v2), l.flags, l.special, l.tag,
                              static_cast<uint16_t>(l.right_side), static_cast<int16_t>(l.left_side)});
  }
  return records;
}

std::vector<Vertex> fixture_vertexes(const Level& level) {
  std::vector<Vertex> records;
  for (const MapVertex& v : level.vertices) records.push_back(Vertex{static_cast<int16_t>(v.x), static_cast<int16_t>(v.y)});
  return records;
}

std::vector<WadLump> fixture_level_lumps(const Level& level) {
  std::vector<SideDef> sides(level.lines.size() * 2);
  for (SideDef& s : sides) std::memcpy(s.middle_texture, "WALL", 4);
  std::vector<Sector> sectors(1);
  sectors[0].ceiling_height = 128;
  const std::vector<Thing> things = {Thing{32, 32, 90, 1, 7}};
  return {wadfile_lump(level.name, {}),
          wadfile_lump("THINGS", fixture_bytes(things)),
          wadfile_lump("LINEDEFS", fixture_bytes(fixture_linedefs(level))),
          wadfile_lump("SIDEDEFS", fixture_bytes(sides)),
          wadfile_lump("VERTEXES", fixture_bytes(fixture_vertexes(level))),
          wadfile_lump("SEGS", {}),
          wadfile_lump("SSECTORS", {}),
          wadfile_lump("NODES", {}),
          wadfile_lump("SECTORS", fixture_bytes(sectors)),
          wadfile_lump("REJECT", {0}),
          wadfile_lump("BLOCKMAP", {})};
}

Bytes fixture_wad(const std::vector<Level>& levels, const std::vector<WadLump>& before) {
  WadFile wad;
  wad.lumps = before;
  for (const Level& level : levels) {
    const std::vector<WadLump> lumps = fixture_level_lumps(level);
    wad.lumps.insert(wad.lumps.end(), lumps.begin(), lumps.end());
  }
  return wadfile_bytes(wad);
}

Bytes fixture_assemble(const std::vector<PlacedLump>& lumps, int32_t dir_offset, Bytes image, const char* id) {
  auto place = [&image](size_t at, const uint8_t* src, size_t n) {
    if (n == 0) return;  // an empty lump holds no bytes, wherever its entry points
    // Fills any gap with zeros: 4 bytes placed at 20 in a 12-byte image make it 24 long, with
    // bytes 12 to 19 zero.
    if (image.size() < at + n) image.resize(at + n, 0);
    std::memcpy(image.data() + at, src, n);
  };
  // Later writes win where ranges overlap, so the header replaces whatever a lump put in bytes 0
  // to 11. An entry with data needs an offset of zero or more, as the cast turns a negative one
  // into a huge position.
  for (const PlacedLump& lump : lumps) place(static_cast<size_t>(lump.offset), lump.data.data(), lump.data.size());
  Bytes directory(16 * lumps.size(), 0);
  for (size_t i = 0; i < lumps.size(); ++i) {
    fixture_put_le32(directory, 16 * i, lumps[i].offset);
    // The stated size, not the length of the data, so an entry may claim bytes that were never
    // written.
    fixture_put_le32(directory, 16 * i + 4, lumps[i].size);
    std::memcpy(directory.data() + 16 * i + 8, lumps[i].name.data(), std::min<size_t>(8, lumps[i].name.size()));
  }
  place(static_cast<size_t>(dir_offset), directory.data(), directory.size());
  Bytes header(12, 0);
  std::memcpy(header.data(), id, 4);
  fixture_put_le32(header, 4, static_cast<int32_t>(lumps.size()));
  fixture_put_le32(header, 8, dir_offset);
  place(0, header.data(), header.size());
  return image;
}

PlacedWad fixture_packed(const std::vector<std::pair<std::string, int32_t>>& entries, int32_t gap, const char* id) {
  PlacedWad wad;
  int32_t at = 12;
  uint32_t seed = 1;
  for (const auto& [name, size] : entries) {
    wad.lumps.push_back({name, at, size, fixture_pattern(static_cast<size_t>(size), seed++)});
    // Sizes 10, 0 and 5 with a gap of 2 get offsets 12, 24 and 24, and the directory lands at 31,
    // after the last gap.
    if (size > 0) at += size + gap;
  }
  wad.dir_offset = at;
  wad.bytes = fixture_assemble(wad.lumps, wad.dir_offset, {}, id);
  return wad;
}

testing::AssertionResult fixture_same_bytes(const Bytes& got, const Bytes& want) {
  if (got == want) return testing::AssertionSuccess();
  // When one image is the start of the other, k stops at the shorter length, so 3 bytes against
  // the same 3 and one more report byte 3.
  const size_t n = std::min(got.size(), want.size());
  size_t k = 0;
  while (k < n && got[k] == want[k]) ++k;
  return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at byte "
                                     << k;
}
