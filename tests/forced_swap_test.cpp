// The byte-order conversion points, seen on a little-endian host: this test
// is built against the WAD layer with wad_bswap forced to swap, as a big-endian
// host has it swap. The level in hand then holds its records in the other
// order from the file, and every lump must reach the file little-endian
// again, converted exactly once on the way in and once on the way out.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "file/file_image.h"
#include "wad/level.h"
#include "wad/output.h"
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
// every lump a build replaces, from records in host order.
void read_and_rebuild(FileImage& input) {
  const FixtureLevel room = fixture_square_room("E1M1", 0x0102, 0x0304);
  level_begin_search();
  Level level;
  ASSERT_EQ(level_next(input, InputKind::kWad, LevelRequest{}, &level), LevelNext::kFound);
  EXPECT_EQ(level.name, "E1M1");
  ASSERT_EQ(level.vertices.size(), room.vertices.size());
  for (size_t i = 0; i < room.vertices.size(); ++i) {
    EXPECT_EQ(level.vertices[i].x, swapped(room.vertices[i].x)) << i;
    EXPECT_EQ(level.vertices[i].y, swapped(room.vertices[i].y)) << i;
  }
  ASSERT_EQ(level.lines.size(), room.lines.size());
  EXPECT_EQ(level.lines[1].v1, swapped(room.lines[1].v1));
  EXPECT_EQ(level.lines[1].left_side, swapped(room.lines[1].left_side));

  WadFile file;
  std::string error;
  ASSERT_TRUE(wadfile_parse(input.bytes(), &file, &error)) << error;
  const std::vector<Seg> segs = host_records<Seg>(file.lumps[kPosSegs].data);
  const std::vector<SSector> ssectors = host_records<SSector>(file.lumps[kPosSsectors].data);
  const std::vector<Node> nodes = host_records<Node>(file.lumps[kPosNodes].data);
  const std::vector<uint16_t> blockmap = host_records<uint16_t>(file.lumps[kPosBlockmap].data);
  level_install(kPosVertexes, level.vertices.data(), level.vertices.size());
  level_install(kPosSegs, segs.data(), segs.size());
  level_install(kPosSsectors, ssectors.data(), ssectors.size());
  level_install(kPosNodes, nodes.data(), nodes.size());
  level_install(kPosBlockmap, blockmap.data(), blockmap.size());
}

TEST(ForcedSwap, ReadRebuildWriteGivesTheSameBytesInBothModes) {
  const Bytes original = room_wad();
  {
    SCOPED_TRACE("in place");
    FileImage input("room.wad", original);
    LevelOutput output(InputKind::kWad, input, "room.wad", false);
    read_and_rebuild(input);
    std::string error;
    ASSERT_TRUE(output.write(&error)) << error;
    EXPECT_TRUE(fixture_same_bytes(input.bytes(), original));
  }
  {
    SCOPED_TRACE("separate output");
    TempDir dir;
    FileImage input(dir.file("room.wad").string(), original);
    LevelOutput output(InputKind::kWad, input, dir.file("out.wad").string(), true);
    read_and_rebuild(input);
    std::string error;
    ASSERT_TRUE(output.write(&error)) << error;
    ASSERT_TRUE(output.commit(&error)) << error;
    EXPECT_TRUE(fixture_same_bytes(dir.read("out.wad"), original));
    EXPECT_EQ(input.bytes(), original);
  }
  level_begin_search();
}

}  // namespace
