// The Hexen format's codec: its THINGS and LINEDEFS records, the level
// model (model/level.h) they decode into, and the polyobjects a level of
// this format holds. SIDEDEFS, VERTEXES and SECTORS are the Doom format's
// (formats/doom.h), and so is every lump the builders make. A level is in
// this format when a BEHAVIOR lump follows its own lumps (wad/levels.h);
// BEHAVIOR, and a SCRIPTS lump after it, are no lumps of the level's and
// stay in the file byte for byte.
//
// Records are read and written field by field from little-endian bytes,
// so no host turns them. Every value is kept as the record holds it:
// vertex and side numbers are read unsigned (a side number of all ones is
// "no side"), so that a level with more than 32,767 of them reads as the
// engines that build such levels read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/build_input.h"
#include "model/level.h"

// A THINGS record of the Hexen format, as the file lays it out.
struct HexenThing {
  int16_t id;      // the thing's id, for scripts
  int16_t x;
  int16_t y;
  int16_t height;  // above the floor
  int16_t angle;   // degrees; a polyobject's number on its anchor and spawn spots
  int16_t type;
  uint16_t flags;
  uint8_t special;
  uint8_t args[5];
};

// A LINEDEFS record of the Hexen format.
struct HexenLineDef {
  uint16_t v1;
  uint16_t v2;
  uint16_t flags;
  uint8_t special;
  uint8_t args[5];
  uint16_t right_side;
  uint16_t left_side;  // 0xFFFF when the line has only one side
};

static_assert(sizeof(HexenThing) == 20 && offsetof(HexenThing, special) == 14);
static_assert(sizeof(HexenLineDef) == 16 && offsetof(HexenLineDef, args) == 7 &&
              offsetof(HexenLineDef, right_side) == 12);

// Bytes per record of a Hexen-format level's lump named `name`: THINGS 20,
// LINEDEFS 16, the other level lumps as in the Doom format; 0 for a name
// that is none of them.
int32_t hexen_record_size(std::string_view name);

// The whole records in a lump's file bytes; a partial record at the end is
// not one. And the file bytes of records.
std::vector<HexenThing> hexen_things(std::span<const uint8_t> bytes);
std::vector<HexenLineDef> hexen_linedefs(std::span<const uint8_t> bytes);
std::vector<uint8_t> hexen_bytes(std::span<const HexenThing> records);
std::vector<uint8_t> hexen_bytes(std::span<const HexenLineDef> records);

// One record of the model from its Hexen-format record, and back; the two
// are inverse for every bit pattern of a record.
MapThing hexen_model(const HexenThing& record);
MapLine hexen_model(const HexenLineDef& record);
HexenThing hexen_record(const MapThing& thing);
HexenLineDef hexen_record(const MapLine& line);

// Takes one lump of a Hexen-format level into `level`: THINGS and LINEDEFS
// by this format's records, SIDEDEFS, VERTEXES and SECTORS by the Doom
// format's (whole records only, replacing those it had), any other lump
// carried by name, replacing a lump of that name.
void hexen_decode_lump(Level& level, const std::string& name, std::span<const uint8_t> bytes);

// A Hexen-format level named `name` made of `lumps`, as hexen_decode_lump
// takes each.
Level hexen_decode(std::string name, const std::vector<NamedLump>& lumps);

// The lumps of a Hexen-format level in the order of a level, as
// doom_encode gives them, THINGS and LINEDEFS in this format's records.
std::vector<NamedLump> hexen_encode(const Level& level);

// A polyobject as the level marks it: its lines, where they are drawn (the
// anchor spot) and where the level starts it (the spawn spot), each found
// by the polyobject's number as the engine finds them.
struct HexenPolyobject {
  int32_t number = 0;
  std::vector<int32_t> lines;  // line numbers: the chain from its start line, or its explicit lines by order
  int32_t anchor = -1;         // thing number of its anchor spot, -1 when it has none
  int32_t spawn = -1;          // thing number of its spawn spot, -1 when it has none
  // What is missing or does not fit, each in plain words; empty when the
  // polyobject is whole.
  std::vector<std::string> problems;
  // Its area at the spawn spot (BuildPolyobject::area); empty when it has
  // problems or its lines enclose no area.
  std::vector<BuildVertex> area;
};

// The thing types that mark polyobjects: anchors 3000 (9300 in the ZDoom
// family's numbering), spawn spots 3001 and 3002 (9301, 9302, 9303).
bool hexen_anchor_type(int32_t type);
bool hexen_spawn_type(int32_t type);

// Every polyobject the level's lines and things name, by number: lines of
// special 1 (Polyobj_StartLine, first argument the number) followed end to
// start by the lines whose first vertex is where the last one ended, or
// lines of special 5 (Polyobj_ExplicitLine: the number, then the order);
// things of the anchor and spawn types, whose angle is the number.
std::vector<HexenPolyobject> hexen_polyobjects(const Level& level);

// What the builders read of a Hexen-format level: its vertices, each line's
// two vertex numbers and whether it has a left side, and the area of every
// polyobject that has one.
BuildInput hexen_build_input(const Level& level);
