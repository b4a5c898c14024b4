// The byte-order conversion points, seen on a little-endian host: this test
// is built against the WAD layer and its codecs with the Doom codec forced to
// swap, as a big-endian host has it swap. The level model then holds its
// values in the other order from the file, and every lump must reach the
// file little-endian again, converted exactly once on the way in (the codec
// decoding the level) and once on the way out (the codec encoding the
// builders' records into the lumps installed).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file/file_image.h"
#include "formats/doom.h"
#include "wad/level.h"
#include "wad/levels.h"
#include "wad/output.h"
#include "wad/workspace.h"
#include "support/fixture.h"
#include "support/temp_dir.h"
#include "wadfile.h"

#if !defined(TOLVABSP_FORCE_SWAP)
#error "built against the WAD layer with TOLVABSP_FORCE_SWAP only"
#endif

namespace {

uint16_t swapped(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
int16_t swapped(int16_t v) { return static_cast<int16_t>(swapped(static_cast<uint16_t>(v))); }

// The records of a lump whose every field is a 16-bit number, in the
// other byte order: as a builder on a big-endian host holds them.
template <class Record>
std::vector<Record> host_records(const Bytes& file_bytes) {
  static_assert(sizeof(Record) % 2 == 0);
  Bytes turned = file_bytes;
  for (size_t k = 0; k + 1 < turned.size(); k += 2) std::swap(turned[k], turned[k + 1]);
  std::vector<Record> records(turned.size() / sizeof(Record));
  std::memcpy(records.data(), turned.data(), records.size() * sizeof(Record));
  return records;
}

// A square room whose coordinates read differently in the two orders, and
// SEGS, SSECTORS, NODES and BLOCKMAP that hold records, so that each of the
// rebuilt lumps is written from memory.
Bytes room_wad() {
  WadFile wad;
  wad.lumps = fixture_level_lumps(fixture_square_room("E1M1", 0x0102, 0x0304));
  wad.lumps[kPosSegs].data = fixture_pattern(4 * sizeof(Seg), 1);
  wad.lumps[kPosSsectors].data = fixture_pattern(2 * sizeof(SSector), 2);
  wad.lumps[kPosNodes].data = fixture_pattern(sizeof(Node), 3);
  wad.lumps[kPosBlockmap].data = fixture_pattern(40, 4);
  wad.lumps.push_back(wadfile_lump("ENDOOM", fixture_pattern(30, 5)));
  return wadfile_bytes(wad);
}

// Reads the level, checks that its records came in swapped, and installs
// every lump a build replaces, encoded from records in host order.
void read_and_rebuild(LevelSearch& search, FileImage& input, Level* out) {
  const std::vector<Vertex> vertices = fixture_vertexes(fixture_square_room("E1M1", 0x0102, 0x0304));
  const std::vector<LineDef> lines = fixture_linedefs(fixture_square_room("E1M1", 0x0102, 0x0304));
  Level& level = *out;
  size_t index = 0;
  ASSERT_EQ(search.next(input, &level, &index), LevelNext::kFound);
  EXPECT_EQ(level.name, "E1M1");
  ASSERT_EQ(level.vertices.size(), vertices.size());
  for (size_t i = 0; i < vertices.size(); ++i) {
    EXPECT_EQ(level.vertices[i].x, swapped(vertices[i].x)) << i;
    EXPECT_EQ(level.vertices[i].y, swapped(vertices[i].y)) << i;
  }
  ASSERT_EQ(level.lines.size(), lines.size());
  EXPECT_EQ(level.lines[1].v1, swapped(lines[1].v1));
  EXPECT_EQ(level.lines[1].left_side, kNoSide);  // all ones, whatever the order
  const BuildInput built = level_build_input(level);
  EXPECT_EQ(built.vertices[2].x, swapped(vertices[2].x));
  EXPECT_FALSE(built.lines[1].two_sided);

  WadFile file;
  std::string error;
  ASSERT_TRUE(wadfile_parse(input.bytes(), &file, &error)) << error;
  const std::vector<Seg> segs = host_records<Seg>(file.lumps[kPosSegs].data);
  const std::vector<SSector> ssectors = host_records<SSector>(file.lumps[kPosSsectors].data);
  const std::vector<Node> nodes = host_records<Node>(file.lumps[kPosNodes].data);
  const std::vector<uint16_t> blockmap = host_records<uint16_t>(file.lumps[kPosBlockmap].data);
  search.install(level, doom_lump("VERTEXES", doom_vertexes(level)));
  search.install(level, doom_lump("SEGS", segs));
  search.install(level, doom_lump("SSECTORS", ssectors));
  search.install(level, doom_lump("NODES", nodes));
  search.install(level, doom_lump("BLOCKMAP", blockmap));
}

TEST(ForcedSwap, ReadRebuildWriteGivesTheSameBytesInBothModes) {
  const Bytes original = room_wad();
  {
    SCOPED_TRACE("in place");
    FileImage input("room.wad", original);
    LevelOutput output(LevelOutput::Kind::kWadInPlace, input, "room.wad");
    LevelWorkspace winfo;
    LevelSearch search(input, InputKind::kWad, LevelRequest{}, winfo);
    Level level;
    read_and_rebuild(search, input, &level);
    std::string error;
    ASSERT_TRUE(output.write(winfo, level, &error)) << error;
    EXPECT_TRUE(fixture_same_bytes(input.bytes(), original));
  }
  {
    SCOPED_TRACE("separate output");
    TempDir dir;
    FileImage input(dir.file("room.wad").string(), original);
    LevelOutput output(LevelOutput::Kind::kWadSeparate, input, dir.file("out.wad").string());
    LevelWorkspace winfo;
    LevelSearch search(input, InputKind::kWad, LevelRequest{}, winfo);
    Level level;
    read_and_rebuild(search, input, &level);
    std::string error;
    ASSERT_TRUE(output.write(winfo, level, &error)) << error;
    ASSERT_TRUE(output.commit(&error)) << error;
    EXPECT_TRUE(fixture_same_bytes(dir.read("out.wad"), original));
    EXPECT_EQ(input.bytes(), original);
  }
}

// A level encoded and decoded again comes back whole: the conversion on the
// way out undoes the one on the way in, for every record of the codec.
TEST(ForcedSwap, TheCodecsWayOutUndoesItsWayIn) {
  WadFile wad;
  wad.lumps = fixture_level_lumps(fixture_two_rooms("E1M1"));
  std::vector<NamedLump> lumps;
  for (size_t k = 1; k < wad.lumps.size(); ++k) lumps.push_back({wad.lumps[k].name, wad.lumps[k].data});
  lumps[kPosSegs - 1].bytes = fixture_pattern(3 * sizeof(Seg), 7);
  const Level level = doom_decode("E1M1", lumps);
  EXPECT_NE(level.vertices[1].y, fixture_two_rooms("E1M1").vertices[1].y);  // swapped on the way in
  const std::vector<NamedLump> encoded = doom_encode(level);
  ASSERT_EQ(encoded.size(), lumps.size());
  for (size_t k = 0; k < lumps.size(); ++k) EXPECT_EQ(encoded[k].bytes, lumps[k].bytes) << lumps[k].name;
  const Bytes nodes = fixture_pattern(2 * sizeof(Node), 8);
  EXPECT_EQ(doom_bytes(doom_records<Node>(nodes)), nodes);
  EXPECT_EQ(doom_records<Node>(nodes)[0].x, swapped(static_cast<int16_t>(nodes[0] | nodes[1] << 8)));
}

}  // namespace
