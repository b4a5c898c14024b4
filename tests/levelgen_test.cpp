// The level generator: the same seed gives the same bytes, over a batch of
// seeds it makes every feature it promises, and its things are ones an
// engine can load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "formats/hexen.h"
#include "levelgen.h"
#include "wad/records.h"
#include "wadfile.h"

namespace {

TEST(Generator, SameSeedSameBytesOtherSeedOtherLevel) {
  const std::vector<uint8_t> a = wadfile_bytes(levelgen_wad(levelgen_levels(42, 3, 150), 42));
  const std::vector<uint8_t> b = wadfile_bytes(levelgen_wad(levelgen_levels(42, 3, 150), 42));
  const std::vector<uint8_t> c = wadfile_bytes(levelgen_wad(levelgen_levels(43, 3, 150), 43));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(levelgen_patch(levelgen_make(9, 80)), levelgen_patch(levelgen_make(9, 80)));
}

// Over a batch of seeds the generator makes every feature it promises, and
// sizes near the requested number of lines.
TEST(Generator, LevelsHoldWhatTheyPromise) {
  int zero_length = 0, duplicated = 0, diagonal = 0, two_sided = 0, negative = 0, near_limit = 0, unused = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const int lines = seed % 2 ? 60 : 600;
    const Level level = levelgen_make(seed, lines);
    EXPECT_EQ(level.name, "E1M1");
    EXPECT_GT(level.lines.size(), static_cast<size_t>(lines) / 2) << seed;
    EXPECT_LT(level.lines.size(), static_cast<size_t>(lines) * 2) << seed;
    std::vector<int> uses(level.vertices.size(), 0);
    std::map<std::pair<int, int>, int> at;
    for (const MapVertex& v : level.vertices) ++at[{v.x, v.y}];
    for (const MapLine& l : level.lines) {
      ASSERT_GE(l.v1, 0);
      ASSERT_GE(l.v2, 0);
      ASSERT_LT(static_cast<size_t>(l.v1), level.vertices.size());
      ASSERT_LT(static_cast<size_t>(l.v2), level.vertices.size());
      const MapVertex a = level.vertices[static_cast<size_t>(l.v1)];
      const MapVertex b = level.vertices[static_cast<size_t>(l.v2)];
      ++uses[static_cast<size_t>(l.v1)];
      ++uses[static_cast<size_t>(l.v2)];
      zero_length += a.x == b.x && a.y == b.y;
      diagonal += a.x != b.x && a.y != b.y;
      two_sided += l.left_side != kNoSide;
      if (l.left_side != kNoSide) {
        ASSERT_GE(l.left_side, 0);
        ASSERT_LT(static_cast<size_t>(l.left_side), level.sides.size());
      }
      for (const MapVertex& v : {a, b}) {
        negative += v.x < 0 || v.y < 0;
        near_limit += std::abs(v.x) >= 31000 || std::abs(v.y) >= 31000;
        EXPECT_LE(std::abs(v.x), 32000);
        EXPECT_LE(std::abs(v.y), 32000);
      }
      ASSERT_GE(l.right_side, 0);
      ASSERT_LT(static_cast<size_t>(l.right_side), level.sides.size());
    }
    for (size_t v = 0; v < uses.size(); ++v) {
      unused += uses[v] == 0;
      duplicated += uses[v] > 0 && at[{level.vertices[v].x, level.vertices[v].y}] > 1;
    }
    for (const MapSide& s : level.sides) {
      ASSERT_GE(s.sector, 0);
      ASSERT_LT(static_cast<size_t>(s.sector), level.sectors.size());
    }
    ASSERT_EQ(level.lumps.size(), 1u);
    EXPECT_EQ(level.lumps[0].name, "REJECT");
    EXPECT_EQ((level.sectors.size() * level.sectors.size() + 7) / 8, level.lumps[0].bytes.size());
    EXPECT_FALSE(level.things.empty());
  }
  EXPECT_GT(zero_length, 0);
  EXPECT_GT(duplicated, 0);
  EXPECT_GT(diagonal, 0);
  EXPECT_GT(two_sided, 0);
  EXPECT_GT(negative, 0);
  EXPECT_GT(near_limit, 0);
  EXPECT_GT(unused, 0);
  // A handful of lines: one room of four walls.
  EXPECT_EQ(4u, levelgen_make(5, 4).lines.size());
}

// In the Hexen format, over a batch of seeds: every polyobject is whole in
// its marks (lines that close, one anchor, one spawn spot, an area), both
// ways of marking lines and both numberings of things appear, every area at
// its spawn spot lies inside the level's coordinates, and the level's other
// lines and things are the Doom-format level's, moved about by its shuffle.
TEST(Generator, HexenLevelsHoldWholePolyobjects) {
  std::set<int32_t> types;
  int start_lines = 0, listed_lines = 0, polyobjects = 0;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const int lines = seed % 2 ? 60 : 600;
    const Level hexen = levelgen_make(seed, lines, LevelFormat::kHexen);
    const Level doom = levelgen_make(seed, lines);
    EXPECT_EQ(hexen.format, LevelFormat::kHexen);
    for (const HexenPolyobject& po : hexen_polyobjects(hexen)) {
      ++polyobjects;
      EXPECT_EQ(po.problems, std::vector<std::string>{}) << seed << ", polyobject " << po.number;
      EXPECT_EQ(po.lines.size(), 4u) << seed;
      EXPECT_EQ(po.area.size(), 4u) << seed;
      types.insert(hexen.things[static_cast<size_t>(po.anchor)].type);
      types.insert(hexen.things[static_cast<size_t>(po.spawn)].type);
      for (const BuildVertex& corner : po.area) {
        EXPECT_LE(std::abs(corner.x), 32000);
        EXPECT_LE(std::abs(corner.y), 32000);
      }
    }
    for (const MapLine& l : hexen.lines) {
      start_lines += l.special == 1;
      listed_lines += l.special == 5;
    }
    // Each polyobject adds its room out of play (4 lines, a sector) and its
    // block (4 lines), and two things.
    const size_t count = hexen_polyobjects(hexen).size();
    EXPECT_EQ(hexen.lines.size(), doom.lines.size() + 8 * count) << seed;
    EXPECT_EQ(hexen.sectors.size(), doom.sectors.size() + count) << seed;
    EXPECT_EQ(hexen.things.size(), doom.things.size() + 2 * count) << seed;
    for (size_t t = 0; t < doom.things.size(); ++t) {
      EXPECT_EQ(hexen.things[t].x, doom.things[t].x) << seed;
      EXPECT_EQ(hexen.things[t].type, doom.things[t].type) << seed;
      EXPECT_EQ(hexen.things[t].flags, 0x7E7) << seed;
    }
  }
  EXPECT_GT(polyobjects, 40);
  EXPECT_GT(start_lines, 10);
  EXPECT_GT(listed_lines, 40);
  EXPECT_EQ(types, (std::set<int32_t>{3000, 3001, 3002, 9300, 9301, 9302, 9303}));
  // The PWAD: BEHAVIOR right after each level's lumps, records of the Hexen sizes.
  WadFile wad;
  std::string error;
  ASSERT_TRUE(wadfile_parse(wadfile_bytes(levelgen_wad(levelgen_levels(7, 3, 200, LevelFormat::kHexen), 7)), &wad,
                            &error))
      << error;
  for (const size_t m : wadfile_levels(wad)) {
    EXPECT_EQ(wad.lumps[m + 1].data.size() % 20, 0u);
    EXPECT_EQ(wad.lumps[m + 2].data.size() % 16, 0u);
    EXPECT_EQ(wad.lumps[m + 11].name, "BEHAVIOR");
  }
}

// The thing types of the player starts and the items that every Doom and
// Doom II engine knows. An engine stops on a type it does not know
// (chocolate-doom: "P_SpawnMapThing: Unknown type"), so a generated level
// may hold no other.
const std::set<uint16_t> kKnownThingTypes = {
    1,    2,    3,    4,    11,                                // player starts, deathmatch start
    2001, 2002, 2003, 2004, 2005, 2006, 82,                    // weapons
    2007, 2008, 2010, 2046, 2047, 2048, 2049, 17,   8,         // ammunition, backpack
    2011, 2012, 2013, 2014, 2015, 2018, 2019, 83,              // health and armour
    2022, 2023, 2024, 2025, 2026, 2045,                        // power-ups
    5,    6,    13,   38,   39,   40,                          // keys
};

// Every thing of every generated level, read back from the THINGS lumps of
// the PWAD as an engine reads them, is of a known type, and each level has
// exactly one player 1 start, without which an engine cannot start it.
TEST(Generator, ThingsAreOnesTheEnginesKnow) {
  struct BatchCase {
    uint64_t seed;
    int32_t levels;
    int32_t lines;
  };
  const std::vector<BatchCase> cases = {{11, 81, 60}, {12, 20, 600}, {13, 2, 16000}};
  size_t items = 0;
  for (const BatchCase& c : cases) {
    WadFile wad;
    std::string error;
    ASSERT_TRUE(wadfile_parse(wadfile_bytes(levelgen_wad(levelgen_levels(c.seed, c.levels, c.lines), c.seed)), &wad,
                              &error))
        << error;
    const std::vector<size_t> markers = wadfile_levels(wad);
    ASSERT_EQ(markers.size(), static_cast<size_t>(c.levels)) << c.seed;
    for (const size_t m : markers) {
      const WadLump& things = wad.lumps[m + 1];
      ASSERT_EQ(things.name, "THINGS");
      ASSERT_EQ(things.data.size() % sizeof(Thing), 0u);
      int player_starts = 0;
      for (size_t at = 0; at < things.data.size(); at += sizeof(Thing)) {
        const uint16_t type = static_cast<uint16_t>(things.data[at + 6] | things.data[at + 7] << 8);
        EXPECT_TRUE(kKnownThingTypes.contains(type)) << wad.lumps[m].name << " of seed " << c.seed << ": thing "
                                                     << at / sizeof(Thing) << " has type " << type;
        player_starts += type == 1;
        items += type >= 2000;
      }
      EXPECT_EQ(player_starts, 1) << wad.lumps[m].name << " of seed " << c.seed;
    }
  }
  EXPECT_GT(items, 100u) << "the batch should hold items beside the player starts";
}

}  // namespace
