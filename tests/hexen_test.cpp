// Hexen-format levels: the codec's records and the unsigned reading of
// their numbers, the polyobjects found by their marks, and hand-made levels
// built end to end in both modes: a room with a sliding door (two
// polyobjects, a mirror pair) and a turning pillar, the same as an editor
// saves it, a pillar that cannot be kept whole, and records of the wrong
// size. The fixtures pack their records themselves, apart from the codec.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "formats/hexen.h"
#include "nodes/polyobjects.h"
#include "support/fixture.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "validate.h"
#include "wadfile.h"

namespace {

void put16(Bytes& bytes, int32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// ------------------------------------------------------------ the records

// Each row: a record's file bytes and the model the codec reads from them;
// the codec writes the same bytes back.
TEST(HexenCodec, RecordsReadAsTheyAreAndWrittenBack) {
  struct LineCase {
    const char* what;
    Bytes bytes;
    int32_t v1, v2, special, right, left;
    uint8_t args[5];
  };
  const LineCase lines[] = {
      {"a one-sided line", {1, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0xFF, 0xFF}, 1, 2, 0, 3, kNoSide, {0, 0, 0, 0, 0}},
      {"a start line", {4, 0, 5, 0, 0, 0, 1, 7, 2, 9, 0, 0, 6, 0, 7, 0}, 4, 5, 1, 6, 7, {7, 2, 9, 0, 0}},
      {"numbers past 32,767 are unsigned",
       {0x40, 0x9C, 0xFE, 0xFF, 0, 0, 5, 1, 2, 3, 4, 5, 0x41, 0x9C, 0xFE, 0xFF},
       40000, 65534, 5, 40001, 65534, {1, 2, 3, 4, 5}},
  };
  for (const LineCase& c : lines) {
    SCOPED_TRACE(c.what);
    const std::vector<HexenLineDef> records = hexen_linedefs(c.bytes);
    ASSERT_EQ(records.size(), 1u);
    const MapLine line = hexen_model(records[0]);
    EXPECT_EQ(line.v1, c.v1);
    EXPECT_EQ(line.v2, c.v2);
    EXPECT_EQ(line.special, c.special);
    EXPECT_EQ(line.right_side, c.right);
    EXPECT_EQ(line.left_side, c.left);
    EXPECT_EQ(0, std::memcmp(line.args, c.args, 5));
    EXPECT_EQ(line.tag, 0);
    const HexenLineDef back = hexen_record(line);
    EXPECT_EQ(hexen_bytes(std::span<const HexenLineDef>(&back, 1)), c.bytes);
  }
  // A thing: id 7, at (-3, 200), height 16, angle 5 (a polyobject's
  // number), type 3001, flags 0x7E7, special 80 with its arguments.
  const Bytes thing = {7, 0, 0xFD, 0xFF, 200, 0, 16, 0, 5, 0, 0xB9, 0x0B, 0xE7, 0x07, 80, 1, 2, 3, 4, 5};
  const std::vector<HexenThing> things = hexen_things(thing);
  ASSERT_EQ(things.size(), 1u);
  const MapThing t = hexen_model(things[0]);
  EXPECT_EQ((std::vector<int32_t>{t.id, t.x, t.y, t.height, t.angle, t.type, t.flags, t.special}),
            (std::vector<int32_t>{7, -3, 200, 16, 5, 3001, 0x7E7, 80}));
  const HexenThing back = hexen_record(t);
  EXPECT_EQ(hexen_bytes(std::span<const HexenThing>(&back, 1)), thing);
  // Whole records only.
  EXPECT_EQ(hexen_things(Bytes(39, 0)).size(), 1u);
  EXPECT_EQ(hexen_linedefs(Bytes(33, 0)).size(), 2u);
  EXPECT_EQ(hexen_record_size("THINGS"), 20);
  EXPECT_EQ(hexen_record_size("LINEDEFS"), 16);
  EXPECT_EQ(hexen_record_size("SIDEDEFS"), 30);
}

// ------------------------------------------------------- the polyobjects

// A level of the model with one square of four lines from (0, 0) to (64,
// 64), drawn counter-clockwise, and the marks each row gives it.
Level square_level() {
  Level level;
  level.format = LevelFormat::kHexen;
  level.vertices = {{0, 0}, {64, 0}, {64, 64}, {0, 64}};
  for (int32_t k = 0; k < 4; ++k) level.lines.push_back(fixture_line(k, (k + 1) % 4));
  return level;
}

MapThing spot(int32_t x, int32_t y, int32_t type, int32_t number) {
  MapThing t;
  t.x = x;
  t.y = y;
  t.type = static_cast<uint16_t>(type);
  t.angle = number;
  return t;
}

TEST(HexenCodec, PolyobjectsFoundByTheirMarks) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> specials;  // per line: special and arguments
    std::vector<MapThing> things;
    std::vector<int32_t> lines;  // of polyobject 1
    std::vector<std::string> problems;
    std::vector<BuildVertex> area;  // counter-clockwise from the lowest-leftmost corner
    bool open = false;              // the square's last line left out
  };
  const std::vector<BuildVertex> moved = {{1000, 2000}, {1064, 2000}, {1064, 2064}, {1000, 2064}};
  const std::vector<MapThing> spots = {spot(32, 32, 3000, 1), spot(1032, 2032, 3001, 1)};
  const std::vector<MapThing> zdoom = {spot(32, 32, 9300, 1), spot(1032, 2032, 9303, 1)};
  const Case cases[] = {
      {"a chain from its start line", {{0, {}}, {0, {}}, {1, {1, 2}}, {0, {}}}, spots, {2, 3, 0, 1}, {}, moved},
      {"explicit lines by order", {{5, {1, 3}}, {5, {1, 1}}, {5, {1, 4}}, {5, {1, 2}}}, spots, {1, 3, 0, 2}, {}, moved},
      {"the ZDoom family's thing types", {{1, {1}}, {0, {}}, {0, {}}, {0, {}}}, zdoom, {0, 1, 2, 3}, {}, moved},
      {"no anchor", {{1, {1}}, {0, {}}, {0, {}}, {0, {}}}, {spot(1032, 2032, 3002, 1)}, {0, 1, 2, 3},
       {"no anchor spot (a thing 3000 or 9300 of angle 1)"}, {}},
      {"two spawn spots", {{1, {1}}, {0, {}}, {0, {}}, {0, {}}},
       {spot(32, 32, 3000, 1), spot(0, 0, 3001, 1), spot(5, 5, 9302, 1)}, {0, 1, 2, 3}, {"2 spawn spots"}, {}},
      {"no lines", {{0, {}}, {0, {}}, {0, {}}, {0, {}}}, spots, {},
       {"no lines (no line of special 1 or 5 whose first argument is 1)"}, {}},
      {"a chain that does not close", {{1, {1}}, {0, {}}, {0, {}}}, spots, {0, 1, 2},
       {"its lines from start line 0 do not close: no line goes on from (0, 64)"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Level level = square_level();
    if (c.open) level.lines.pop_back();
    for (size_t i = 0; i < c.specials.size() && i < level.lines.size(); ++i) {
      level.lines[i].special = static_cast<uint16_t>(c.specials[i].first);
      for (size_t a = 0; a < c.specials[i].second.size() && a < 5; ++a) level.lines[i].args[a] = c.specials[i].second[a];
    }
    level.things = c.things;
    const std::vector<HexenPolyobject> found = hexen_polyobjects(level);
    ASSERT_EQ(found.size(), 1u);
    const HexenPolyobject& po = found[0];
    EXPECT_EQ(po.number, 1);
    EXPECT_EQ(po.lines, c.lines);
    EXPECT_EQ(po.problems, c.problems);
    ASSERT_EQ(po.area.size(), c.area.size());
    for (size_t k = 0; k < c.area.size(); ++k) {
      EXPECT_EQ(po.area[k].x, c.area[k].x) << k;
      EXPECT_EQ(po.area[k].y, c.area[k].y) << k;
    }
    // The builders get the areas of the whole ones only.
    EXPECT_EQ(hexen_build_input(level).polyobjects.size(), c.area.empty() ? 0u : 1u);
  }
}

// ------------------------------------------------ polyobjects and trees

// A node of a hand-made tree: its line, and its children (-1 for a
// subsector).
NodesNode tree_node(int32_t x, int32_t y, int32_t dx, int32_t dy, int32_t right, int32_t left) {
  NodesNode n{};
  n.x = x;
  n.y = y;
  n.dx = dx;
  n.dy = dy;
  n.right = NodesChild{right < 0, right < 0 ? 0 : right};
  n.left = NodesChild{left < 0, left < 0 ? 0 : left};
  return n;
}

// Each row: a tree (the root last), a polyobject's area and spawn spot, and
// the node whose line cuts it on the spawn spot's way (-1: it is whole).
TEST(PolyobjectCuts, OnlyTheLinesOnTheSpawnSpotsWay) {
  struct Case {
    const char* what;
    std::vector<NodesNode> nodes;
    std::vector<BuildVertex> area;
    BuildVertex spawn;
    int32_t cut;
  };
  const std::vector<BuildVertex> low = {{50, 0}, {150, 0}, {150, 50}, {50, 50}};
  const std::vector<BuildVertex> high = {{50, 250}, {150, 250}, {150, 300}, {50, 300}};
  // Node 0: the line x = 100 upward; node 1 (the root): y = 200 along +x,
  // what lies below it (its right) under node 0.
  const std::vector<NodesNode> two = {tree_node(100, 0, 0, 100, -1, -1), tree_node(0, 200, 100, 0, 0, -1)};
  // Node 0: y = 25 along +x; node 1 (the root): the line x = 100, upward or
  // downward, node 0 on its right.
  const std::vector<NodesNode> up = {tree_node(0, 25, 100, 0, -1, -1), tree_node(100, 0, 0, 100, 0, -1)};
  const std::vector<NodesNode> down = {tree_node(0, 25, 100, 0, -1, -1), tree_node(100, 100, 0, -100, 0, -1)};
  const Case cases[] = {
      {"no node", {}, low, {100, 25}, -1},
      {"the root's line through the middle", {tree_node(100, 0, 0, 100, -1, -1)}, low, {100, 25}, 0},
      {"a slanted line through it", {tree_node(0, 0, 200, 50, -1, -1)}, low, {100, 40}, 0},
      {"along an edge", {tree_node(150, 0, 0, 100, -1, -1)}, low, {100, 25}, -1},
      {"through a corner only", {tree_node(100, 100, 100, -100, -1, -1)}, low, {100, 25}, -1},
      {"a line without direction", {tree_node(100, 0, 0, 0, -1, -1)}, low, {100, 25}, -1},
      {"a line below the root, on the way", two, low, {100, 25}, 0},
      {"the same line below the root, off the way", two, high, {100, 275}, -1},
      {"a spawn spot on a line upward goes left", up, {{100, 0}, {150, 0}, {150, 50}, {100, 50}}, {100, 25}, -1},
      {"a spawn spot on a line downward goes right", down, {{100, 0}, {150, 0}, {150, 50}, {100, 50}}, {100, 25}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BuildPolyobject po{7, c.spawn, c.area};
    const std::vector<NodesPolyobjectCut> cuts = nodes_polyobjects_cut(c.nodes, std::span<const BuildPolyobject>(&po, 1));
    if (c.cut < 0) {
      EXPECT_TRUE(cuts.empty());
    } else {
      ASSERT_EQ(cuts.size(), 1u);
      EXPECT_EQ(cuts[0].number, 7);
      EXPECT_EQ(cuts[0].node, c.cut);
    }
  }
}

// ----------------------------------------------------- hand-made levels

// A Hexen-format level as the fixtures pack it.
struct HexenLine {
  int32_t v1, v2, right, left;  // side numbers, -1 for none
  int32_t special = 0;
  std::vector<uint8_t> args = {};
};
struct HexenThingSpot {
  int32_t x, y, angle, type;
};
struct HexenMap {
  std::vector<MapVertex> vertices;
  std::vector<HexenLine> lines;
  std::vector<int32_t> side_sectors;
  int32_t sectors = 0;
  std::vector<HexenThingSpot> things;

  int32_t vertex(int32_t x, int32_t y) {
    for (size_t i = 0; i < vertices.size(); ++i) {
      if (vertices[i].x == x && vertices[i].y == y) return static_cast<int32_t>(i);
    }
    vertices.push_back(MapVertex{x, y});
    return static_cast<int32_t>(vertices.size() - 1);
  }
  int32_t side(int32_t sector) {
    side_sectors.push_back(sector);
    return static_cast<int32_t>(side_sectors.size() - 1);
  }
  // A wall from (x1, y1) to (x2, y2): sector `right` on its right, `left`
  // (or nothing) on its left.
  size_t wall(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t right, int32_t left = -1) {
    lines.push_back(HexenLine{vertex(x1, y1), vertex(x2, y2), side(right), left >= 0 ? side(left) : -1});
    return lines.size() - 1;
  }
  // A block of void from (x0, y0) to (x1, y1) in `sector`, its walls facing
  // out, from the bottom one counter-clockwise; returns its first line.
  size_t block(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t sector) {
    const size_t first = wall(x0, y0, x1, y0, sector);
    wall(x1, y0, x1, y1, sector);
    wall(x1, y1, x0, y1, sector);
    wall(x0, y1, x0, y0, sector);
    return first;
  }

  // Its lumps: THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS, packed here.
  std::map<std::string, Bytes> lumps() const {
    Bytes things_bytes, lines_bytes, sides_bytes, vertex_bytes, sector_bytes;
    for (const HexenThingSpot& t : things) {
      for (const int32_t v : {0, t.x, t.y, 0, t.angle, t.type, 0x7E7}) put16(things_bytes, v);
      things_bytes.insert(things_bytes.end(), 6, 0);
    }
    for (const HexenLine& l : lines) {
      put16(lines_bytes, l.v1);
      put16(lines_bytes, l.v2);
      put16(lines_bytes, l.left >= 0 ? 4 : 1);
      lines_bytes.push_back(static_cast<uint8_t>(l.special));
      for (size_t a = 0; a < 5; ++a) lines_bytes.push_back(a < l.args.size() ? l.args[a] : 0);
      put16(lines_bytes, l.right);
      put16(lines_bytes, l.left >= 0 ? l.left : 0xFFFF);
    }
    for (const int32_t sector : side_sectors) {
      put16(sides_bytes, 0);
      put16(sides_bytes, 0);
      for (const char* name : {"-", "-", "WALL"}) {
        char field[8] = {};
        std::memcpy(field, name, std::strlen(name));
        sides_bytes.insert(sides_bytes.end(), field, field + 8);
      }
      put16(sides_bytes, sector);
    }
    for (const MapVertex& v : vertices) {
      put16(vertex_bytes, v.x);
      put16(vertex_bytes, v.y);
    }
    for (int32_t s = 0; s < sectors; ++s) {
      put16(sector_bytes, 0);
      put16(sector_bytes, 128);
      for (const char* name : {"FLAT", "FLAT"}) {
        char field[8] = {};
        std::memcpy(field, name, std::strlen(name));
        sector_bytes.insert(sector_bytes.end(), field, field + 8);
      }
      for (const int32_t v : {160, 0, 0}) put16(sector_bytes, v);
    }
    return {{"THINGS", things_bytes}, {"LINEDEFS", lines_bytes}, {"SIDEDEFS", sides_bytes},
            {"VERTEXES", vertex_bytes}, {"SECTORS", sector_bytes}};
  }
};

// Compiled scripts: none (the header, then no scripts and no strings).
const Bytes kBehavior = {'A', 'C', 'S', 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::string kScripts = "#include \"zcommon.acs\"\nscript 1 OPEN { Polyobj_RotateLeft(3, 8, 128); }\n";

// Two rooms joined by a short corridor: west (0, 0)-(480, 512), the
// corridor (480, 192)-(544, 320), east (544, 0)-(1024, 512); below them,
// out of play, a room (0, -512)-(704, -128) where the polyobjects are drawn.
HexenMap rooms_and_corridor() {
  HexenMap m;
  m.sectors = 4;
  const int32_t west = 0, corridor = 1, east = 2, outside = 3;
  m.wall(0, 0, 0, 512, west);
  m.wall(0, 512, 480, 512, west);
  m.wall(480, 512, 480, 320, west);
  m.wall(480, 320, 480, 192, west, corridor);
  m.wall(480, 192, 480, 0, west);
  m.wall(480, 0, 0, 0, west);
  m.wall(544, 192, 480, 192, corridor);
  m.wall(480, 320, 544, 320, corridor);
  m.wall(544, 192, 544, 320, east, corridor);
  m.wall(544, 320, 544, 512, east);
  m.wall(544, 512, 1024, 512, east);
  m.wall(1024, 512, 1024, 0, east);
  m.wall(1024, 0, 544, 0, east);
  m.wall(544, 0, 544, 192, east);
  m.wall(0, -512, 0, -128, outside);
  m.wall(0, -128, 704, -128, outside);
  m.wall(704, -128, 704, -512, outside);
  m.wall(704, -512, 0, -512, outside);
  m.things.push_back({240, 256, 0, 1});  // the player's start, in the west room
  return m;
}

// A turning pillar 64 units square, number 3, drawn out of play around
// (512, -320) and started at (x, y), its lines listed one by one, its spots
// of the ZDoom family's numbering.
void add_pillar(HexenMap& m, int32_t x, int32_t y) {
  const size_t first = m.block(480, -352, 544, -288, 3);
  for (size_t k = 0; k < 4; ++k) {
    m.lines[first + k].special = 5;
    m.lines[first + k].args = {3, static_cast<uint8_t>(k + 1)};
  }
  m.things.push_back({512, -320, 3, 9300});
  m.things.push_back({x, y, 3, 9302});
}

// The sliding door: the corridor closed by two halves 16 units thick, the
// lower one number 1 and the upper one number 2, each the other's mirror,
// each found from its start line; spots of the Hexen numbering. And the
// pillar in the middle of the east room.
HexenMap door_and_pillar() {
  HexenMap m = rooms_and_corridor();
  const size_t lower = m.block(120, -352, 136, -288, 3);
  m.lines[lower].special = 1;
  m.lines[lower].args = {1, 2};
  const size_t upper = m.block(248, -352, 264, -288, 3);
  m.lines[upper].special = 1;
  m.lines[upper].args = {2, 1};
  m.things.push_back({128, -320, 1, 3000});
  m.things.push_back({512, 224, 1, 3001});
  m.things.push_back({256, -320, 2, 3000});
  m.things.push_back({512, 288, 2, 3001});
  add_pillar(m, 784, 256);
  return m;
}

// The pillar started in the doorway between the west room and the
// corridor: the two-sided line there passes through its middle, and the
// line's two sides cannot share a subsector, so some partition lies along
// it and cuts the pillar's area.
HexenMap pillar_in_the_doorway() {
  HexenMap m = rooms_and_corridor();
  add_pillar(m, 480, 256);
  return m;
}

// A WAD of one level MAP01: its lumps in the order of a level (the ten, or
// the five an editor writes), then BEHAVIOR and SCRIPTS.
Bytes hexen_wad(const HexenMap& m, bool editor, int32_t extra_thing_bytes = 0, int32_t extra_line_bytes = 0) {
  std::map<std::string, Bytes> lumps = m.lumps();
  lumps["THINGS"].resize(lumps["THINGS"].size() + static_cast<size_t>(extra_thing_bytes), 0);
  lumps["LINEDEFS"].resize(lumps["LINEDEFS"].size() + static_cast<size_t>(extra_line_bytes), 0);
  WadFile wad;
  wad.lumps.push_back(wadfile_lump("MAP01", {}));
  const std::vector<std::string> ten = {"THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",
                                        "SSECTORS", "NODES", "SECTORS", "REJECT", "BLOCKMAP"};
  for (const std::string& name : ten) {
    if (lumps.count(name)) {
      wad.lumps.push_back(wadfile_lump(name, lumps[name]));
    } else if (!editor) {
      wad.lumps.push_back(wadfile_lump(name, name == "REJECT" ? Bytes(2, 0) : Bytes{}));
    }
  }
  wad.lumps.push_back(wadfile_lump("BEHAVIOR", kBehavior));
  wad.lumps.push_back(wadfile_lump("SCRIPTS", Bytes(kScripts.begin(), kScripts.end())));
  return wadfile_bytes(wad);
}

// A fixture file of tests/data.
Bytes data_file(const std::string& name) {
  Bytes bytes;
  std::string error;
  EXPECT_TRUE(wadfile_load(std::string(TOLVABSP_SOURCE_DIR) + "/tests/data/" + name, &bytes, &error)) << error;
  return bytes;
}

const WadLump* lump_named(const WadFile& wad, const std::string& name) {
  for (const WadLump& lump : wad.lumps) {
    if (lump.name == name) return &lump;
  }
  return nullptr;
}

// Every fixture, in place and to a separate output: what the program says
// on standard error and its status, the lumps it carries byte for byte,
// and what the checker finds of the polyobjects. A polyobject the program
// says it leaves cut is the one the checker finds cut, at the same node.
TEST(HexenLevels, HandMadeBuiltInBothModesAndChecked) {
  struct Case {
    const char* what;
    Bytes input;
    std::vector<std::string> err_lines;  // exactly, but a cut's node number, which must be the checker's
    int status;
    bool built;
    int64_t polyobjects;  // judged by the checker
    int64_t whole;
  };
  const std::string lacks = "in.wad: level MAP01 lacks SEGS, SSECTORS, NODES, REJECT and BLOCKMAP; added (REJECT "
                            "zero-filled, 2 bytes)";
  const std::string cut_prefix = "in.wad: level MAP01: polyobject 3 is not kept whole: the partition line of node ";
  const Case cases[] = {
      {"a sliding door and a turning pillar", hexen_wad(door_and_pillar(), false), {}, 0, true, 3, 3},
      {"the same as an editor saves it", hexen_wad(door_and_pillar(), true), {lacks}, 0, true, 3, 3},
      {"a square room of ten lumps", data_file("hexen_ten_lumps.wad"), {}, 0, true, 0, 0},
      {"a square room as an editor saves it", data_file("hexen_five_lumps.wad"),
       {"in.wad: level MAP01 lacks SEGS, SSECTORS, NODES, REJECT and BLOCKMAP; added (REJECT zero-filled, 1 byte)"}, 0,
       true, 0, 0},
      {"a pillar in a doorway", hexen_wad(pillar_in_the_doorway(), false), {cut_prefix}, 0, true, 1, 0},
      // Seven things and thirty lines, with half a thing and two bytes more.
      {"THINGS and LINEDEFS of the wrong size", hexen_wad(door_and_pillar(), false, 10, 2),
       {"in.wad: level MAP01 is in the Hexen format (BEHAVIOR follows its lumps), but its THINGS of 150 bytes is no "
        "whole number of 20-byte records and its LINEDEFS of 482 bytes is no whole number of 16-byte records; it is "
        "left as it is"},
       1, false, 0, 0},
  };
  for (const Case& c : cases) {
    for (const bool in_place : {true, false}) {
      const std::string what = std::string(c.what) + (in_place ? ", in place" : ", to a separate output");
      SCOPED_TRACE(what);
      TempDir dir;
      dir.write("in.wad", c.input);
      const ProgramRun run =
          program_run(in_place ? std::vector<std::string>{"in.wad"} : std::vector<std::string>{"in.wad", "out.wad"},
                      dir.path().string());
      EXPECT_EQ(run.status, c.status) << run.out << run.err;
      std::vector<std::string> err_lines;
      for (size_t at = 0; at < run.err.size();) {
        const size_t end = run.err.find('\n', at);
        err_lines.push_back(run.err.substr(at, end - at));
        at = end == std::string::npos ? run.err.size() : end + 1;
      }
      ASSERT_EQ(err_lines.size(), c.err_lines.size()) << run.err;
      std::string cut_node;
      for (size_t k = 0; k < err_lines.size(); ++k) {
        if (c.err_lines[k] == cut_prefix) {
          ASSERT_EQ(err_lines[k].rfind(cut_prefix, 0), 0u) << err_lines[k];
          const std::string rest = err_lines[k].substr(cut_prefix.size());
          cut_node = rest.substr(0, rest.find(' '));
          EXPECT_EQ(rest.substr(cut_node.size()), " passes through its area at its spawn spot");
        } else {
          EXPECT_EQ(err_lines[k], c.err_lines[k]);
        }
      }
      if (!c.built) {
        EXPECT_EQ(dir.read("in.wad"), c.input);
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.wad"});
        continue;
      }
      const Bytes built = dir.read(in_place ? "in.wad" : "out.wad");
      if (!in_place) {
        EXPECT_EQ(dir.read("in.wad"), c.input);
      }
      WadFile before;
      WadFile after;
      std::string error;
      ASSERT_TRUE(wadfile_parse(c.input, &before, &error)) << error;
      ASSERT_TRUE(wadfile_parse(built, &after, &error)) << error;
      // The level's own records and the scripts come out as they went in;
      // BEHAVIOR (and SCRIPTS) still follow the level's ten lumps.
      for (const char* name : {"THINGS", "LINEDEFS", "SIDEDEFS", "SECTORS", "BEHAVIOR", "SCRIPTS"}) {
        if (lump_named(before, name) == nullptr) continue;
        ASSERT_NE(lump_named(after, name), nullptr) << name;
        EXPECT_EQ(lump_named(after, name)->data, lump_named(before, name)->data) << name;
      }
      const bool scripts = lump_named(before, "SCRIPTS") != nullptr;
      ASSERT_EQ(after.lumps.size(), scripts ? 13u : 12u);
      EXPECT_EQ(after.lumps[11].name, "BEHAVIOR");
      if (scripts) {
        EXPECT_EQ(after.lumps[12].name, "SCRIPTS");
      }
      const ValidateReport report = validate_wad(built);
      ASSERT_EQ(report.levels.size(), 1u);
      const LevelReport& level = report.levels[0];
      EXPECT_TRUE(level.checked_in_full()) << level.text();
      EXPECT_TRUE(level.hexen);
      EXPECT_EQ(level.polyobjects, c.polyobjects) << level.text();
      EXPECT_EQ(level.polyobjects_whole, c.whole) << level.text();
      EXPECT_EQ(level.fault_count(), c.polyobjects - c.whole) << level.text();  // no other fault
      EXPECT_EQ(level.faults_of(validate_kind::kPolyobjectCut), c.polyobjects - c.whole) << level.text();
      if (!cut_node.empty()) {
        const auto fault = level.faults.find(validate_kind::kPolyobjectCut);
        ASSERT_NE(fault, level.faults.end());
        ASSERT_FALSE(fault->second.examples.empty());
        EXPECT_NE(fault->second.examples[0].find("the line of node " + cut_node + ","), std::string::npos)
            << fault->second.examples[0];
      }
    }
  }
}

// A polyobject whose marks do not fit is named by the program, which
// builds the level all the same, and by the checker, which does not judge
// it further.
TEST(HexenLevels, PolyobjectsWhoseMarksDoNotFitAreNamed) {
  struct Case {
    const char* what;
    HexenMap map;
    const char* said;  // the program's line about it, exactly
    const char* note;  // the checker's example, exactly
  };
  HexenMap no_spawn = rooms_and_corridor();
  no_spawn.block(480, -352, 544, -288, 3);
  no_spawn.lines.back().special = 1;  // the last wall of the block starts it
  no_spawn.lines.back().args = {4};
  no_spawn.things.push_back({512, -320, 4, 3000});
  HexenMap open = rooms_and_corridor();
  const size_t first = open.block(480, -352, 544, -288, 3);
  open.lines[first].special = 1;
  open.lines[first].args = {6};
  open.lines.pop_back();  // the block's last wall: its chain does not close
  open.things.push_back({512, -320, 6, 9300});
  open.things.push_back({784, 256, 6, 9301});
  const Case cases[] = {
      {"no spawn spot", no_spawn,
       "in.wad: level MAP01: polyobject 4: no spawn spot (a thing 3001, 3002 or 9301 to 9303 of angle 4)",
       "polyobject 4: 0 spawn spots"},
      {"a chain that does not close", open,
       "in.wad: level MAP01: polyobject 6: its lines from start line 18 do not close: no line goes on from (480, -288)",
       "polyobject 6: its lines from start line 18 do not close at (480, -288)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("in.wad", hexen_wad(c.map, true));
    const ProgramRun run = program_run({"in.wad", "out.wad"}, dir.path().string());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "in.wad: level MAP01 lacks SEGS, SSECTORS, NODES, REJECT and BLOCKMAP; added (REJECT "
                       "zero-filled, 2 bytes)\n" + std::string(c.said) + "\n");
    const LevelReport level = validate_wad(dir.read("out.wad")).levels.at(0);
    EXPECT_EQ(level.polyobjects, 0) << level.text();
    EXPECT_EQ(level.notes_of(validate_kind::kNotePolyobject), 1) << level.text();
    const auto note = level.notes.find(validate_kind::kNotePolyobject);
    ASSERT_NE(note, level.notes.end());
    EXPECT_EQ(note->second.examples, std::vector<std::string>{c.note});
  }
}

}  // namespace
