// The Doom format's codec: which bytes of each record are numbers and turn
// with the host's byte order, the records of the level model they map to
// and back, whole levels decoded and encoded in the order of a level, and
// what the builders read of a level.

#include "formats/doom.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "wad/levels.h"

namespace {

// Swapping turns exactly the numeric fields of every whole record; names,
// REJECT bytes and a partial record at the end stay as they are.
TEST(DoomCodec, SwapFieldsTurnsEveryNumberOfEachRecordLayout) {
  struct Layout {
    const char* lump;
    size_t record;
    std::vector<size_t> numbers;  // byte offsets of the 16-bit numeric fields
  };
  const std::vector<Layout> layouts = {
      {"THINGS", 10, {0, 2, 4, 6, 8}},
      {"LINEDEFS", 14, {0, 2, 4, 6, 8, 10, 12}},
      {"SIDEDEFS", 30, {0, 2, 28}},
      {"VERTEXES", 4, {0, 2}},
      {"SEGS", 12, {0, 2, 4, 6, 8, 10}},
      {"SSECTORS", 4, {0, 2}},
      {"NODES", 28, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26}},
      {"SECTORS", 26, {0, 2, 20, 22, 24}},
      {"REJECT", 1, {}},
      {"BLOCKMAP", 2, {0}},
      {"BEHAVIOR", 1, {}},  // no layout of this codec: nothing turns
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.lump);
    const size_t whole = 2 * layout.record;
    const Bytes original = fixture_pattern(whole + layout.record - 1, 7 + static_cast<uint32_t>(layout.record));
    Bytes bytes = original;
    doom_swap_fields(bytes, layout.lump);
    Bytes want = original;
    for (size_t base = 0; base < whole; base += layout.record) {
      for (size_t at : layout.numbers) std::swap(want[base + at], want[base + at + 1]);
    }
    EXPECT_EQ(bytes, want);
    const int32_t size = std::string(layout.lump) == "BEHAVIOR" ? 0 : static_cast<int32_t>(layout.record);
    EXPECT_EQ(doom_record_size(layout.lump), size);
  }
}

// Records are the file's bytes on a little-endian host and the bytes turned
// on a big-endian one; a partial record at the end is not one, and the way
// back gives the file's bytes again.
TEST(DoomCodec, RecordsConvertOnlyOnABigEndianHost) {
  const Bytes file = fixture_pattern(2 * sizeof(Seg) + 5, 3);
  const std::vector<Seg> segs = doom_records<Seg>(file);
  ASSERT_EQ(segs.size(), 2u);
  Bytes host(file.begin(), file.begin() + 2 * sizeof(Seg));
  if constexpr (std::endian::native == std::endian::big) doom_swap_fields(host, "SEGS");
  EXPECT_EQ(fixture_bytes(segs), host);
  EXPECT_EQ(doom_bytes(segs), Bytes(file.begin(), file.begin() + 2 * sizeof(Seg)));
  EXPECT_TRUE(doom_records<Node>(Bytes(27, 1)).empty());
}

// Each record maps to the model and back to the very same bits, whatever
// they are; the model reads coordinates signed, vertex numbers, side
// numbers, flags, types and sector numbers unsigned (as the limit-removing
// engines do), and a side number of all ones as no side.
TEST(DoomCodec, RecordsMapToTheModelAndBackBitForBit) {
  struct LineCase {
    LineDef record;
    int32_t v1, v2, right_side, left_side;
    bool two_sided;
  };
  const LineCase lines[] = {
      {{0, 1, 1, 0, 0, 0, -1}, 0, 1, 0, kNoSide, false},
      {{-32768, 32767, 0xffff, 0xffff, 0xffff, 0xffff, -2}, 32768, 32767, kNoSide, 65534, true},
      {{5, 6, 4, 11, 7, 3, 0x7fff}, 5, 6, 3, 0x7fff, true},
      {{-1, 2, 0, 0, 0, 0xfffe, 0}, 65535, 2, 0xfffe, 0, true},
  };
  for (const LineCase& c : lines) {
    const MapLine line = doom_model(c.record);
    EXPECT_EQ(line.v1, c.v1);
    EXPECT_EQ(line.v2, c.v2);
    EXPECT_EQ(line.right_side, c.right_side);
    EXPECT_EQ(line.left_side, c.left_side);
    EXPECT_EQ(line.flags, c.record.flags);
    EXPECT_EQ(line.special, c.record.special);
    EXPECT_EQ(line.tag, c.record.tag);
    const LineDef back = doom_record(line);
    EXPECT_EQ(std::memcmp(&back, &c.record, sizeof back), 0) << c.v1;
    Level level;
    level.lines = {line};
    const BuildInput input = doom_build_input(level);
    ASSERT_EQ(input.lines.size(), 1u);
    EXPECT_EQ(input.lines[0].v1, c.v1);
    EXPECT_EQ(input.lines[0].v2, c.v2);
    EXPECT_EQ(input.lines[0].two_sided, c.two_sided);
  }

  const Thing thing{0xffc0, 0x8000, -90, 0xabcd, 0x1a0};
  const MapThing t = doom_model(thing);
  EXPECT_EQ(t.x, -64);
  EXPECT_EQ(t.y, -32768);
  EXPECT_EQ(t.angle, -90);
  EXPECT_EQ(t.type, 0xabcd);
  EXPECT_EQ(t.flags, 0x1a0);
  const Thing thing_back = doom_record(t);
  EXPECT_EQ(std::memcmp(&thing_back, &thing, sizeof thing), 0);

  SideDef side{};
  side.x_offset = 0xfff0;
  side.y_offset = 8;
  std::memcpy(side.upper_texture, "BIGDOOR2", 8);
  std::memcpy(side.middle_texture, "A\0XYZWVU", 8);  // the bytes after the name's end are kept too
  side.sector = 0xffff;
  const MapSide s = doom_model(side);
  EXPECT_EQ(s.x_offset, -16);
  EXPECT_EQ(s.sector, 65535);
  const SideDef side_back = doom_record(s);
  EXPECT_EQ(std::memcmp(&side_back, &side, sizeof side), 0);

  Sector sector{};
  sector.floor_height = static_cast<uint16_t>(-16);
  sector.ceiling_height = 0x8000;
  std::memcpy(sector.ceiling_texture, "CEIL3_55", 8);
  sector.light = 255;
  sector.tag = 0x8000;
  const MapSector m = doom_model(sector);
  EXPECT_EQ(m.floor_height, -16);
  EXPECT_EQ(m.ceiling_height, -32768);
  EXPECT_EQ(m.tag, 0x8000);
  const Sector sector_back = doom_record(m);
  EXPECT_EQ(std::memcmp(&sector_back, &sector, sizeof sector), 0);

  const Vertex vertex{-32768, 32767};
  const MapVertex v = doom_model(vertex);
  EXPECT_EQ(v.x, -32768);
  EXPECT_EQ(v.y, 32767);
  const Vertex vertex_back = doom_record(v);
  EXPECT_EQ(std::memcmp(&vertex_back, &vertex, sizeof vertex), 0);
}

// A level's lumps decode into its records (whole records only) and the
// lumps it carries, and encode in the order of a level, whatever order they
// came in: the five record lumps always, the others where it has them, then
// the lumps no level order names.
TEST(DoomCodec, LevelsDecodeAndEncodeInTheOrderOfALevel) {
  const Level room = fixture_two_rooms("E1M1");
  const std::vector<WadLump> lumps = fixture_level_lumps(room);
  const Bytes things = lumps[kPosThings].data;
  Bytes lines = lumps[kPosLinedefs].data;
  lines.push_back(0x55);  // a partial record
  struct Case {
    const char* what;
    std::vector<NamedLump> in;
    std::vector<std::string> out;  // the names encode gives, in order
  };
  const Bytes blockmap = fixture_pattern(10, 1);
  const Bytes behavior = fixture_pattern(7, 2);
  const Bytes segs = fixture_pattern(24, 3);
  const Bytes reject = fixture_pattern(1, 4);
  const std::vector<Case> cases = {
      {"the five an editor writes",
       {{"THINGS", things}, {"LINEDEFS", lines}, {"SIDEDEFS", lumps[3].data}, {"VERTEXES", lumps[4].data},
        {"SECTORS", lumps[8].data}},
       {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SECTORS"}},
      {"carried lumps out of order, one the order does not name",
       {{"BLOCKMAP", blockmap}, {"BEHAVIOR", behavior}, {"VERTEXES", lumps[4].data}, {"SEGS", segs},
        {"REJECT", reject}, {"LINEDEFS", lines}},
       {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS", "SECTORS", "REJECT", "BLOCKMAP", "BEHAVIOR"}},
      {"nothing at all", {}, {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SECTORS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Level level = doom_decode("E1M1", c.in);
    EXPECT_EQ(level.name, "E1M1");
    EXPECT_EQ(level.format, LevelFormat::kDoom);
    const std::vector<NamedLump> encoded = doom_encode(level);
    std::vector<std::string> names;
    for (const NamedLump& lump : encoded) names.push_back(lump.name);
    EXPECT_EQ(names, c.out);
    for (const NamedLump& lump : encoded) {
      SCOPED_TRACE(lump.name);
      Bytes want;  // absent record lumps encode empty
      for (const NamedLump& given : c.in) {
        if (given.name == lump.name) want = given.bytes;
      }
      if (lump.name == "LINEDEFS" && !want.empty()) want.pop_back();  // whole records only
      EXPECT_EQ(lump.bytes, want);
    }
    const Level again = doom_decode("E1M1", encoded);
    EXPECT_EQ(doom_encode(again).size(), encoded.size());
  }

  // A lump taken again replaces the one of its name.
  Level level = doom_decode("E1M1", {{"VERTEXES", lumps[4].data}, {"SEGS", segs}});
  ASSERT_EQ(level.vertices.size(), room.vertices.size());
  const std::vector<Vertex> grown = {{1, 2}, {3, 4}};
  doom_decode_lump(level, "VERTEXES", fixture_bytes(grown));
  doom_decode_lump(level, "SEGS", reject);
  ASSERT_EQ(level.vertices.size(), 2u);
  EXPECT_EQ(level.vertices[1].y, 4);
  ASSERT_EQ(level.lumps.size(), 1u);
  EXPECT_EQ(level.lumps[0].bytes, reject);
  EXPECT_EQ(doom_lump("VERTEXES", grown).bytes, fixture_bytes(grown));
}

}  // namespace
