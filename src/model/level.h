// The level model: one level as the program holds it, free of any file
// layout. A codec (formats/doom.h for the Doom format, formats/patch.h for
// the patch file's text of it) decodes a level's lumps into these records
// and encodes them back; the lumps no codec decodes travel with the level
// byte for byte, by name. The builders never see this model: the codec of
// the level's format makes their BuildInput from it.
//
// Values are numbers, not bit patterns: a codec says how it reads each
// field of its records (the Doom codec reads coordinates, offsets and
// vertex numbers as signed 16-bit numbers, flags, types and sector numbers
// as unsigned ones, and a side number of all ones as "no side"), and its
// encoder writes back exactly the bits it read. The Hexen codec
// (formats/hexen.h) fills the fields its records carry beside these (a
// thing's id, height, special and arguments, a line's arguments); they stay
// zero in the Doom format, as a Hexen line's tag does.
//
// The first sketch had no such room: a level travelled as the on-disk
// records in the workspace's slots, and every reader, writer and tool
// restated it in a shape of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/build_input.h"

enum class LevelFormat {
  kDoom,   // THINGS of 10-byte and LINEDEFS of 14-byte records
  kHexen,  // THINGS of 20-byte and LINEDEFS of 16-byte records, a BEHAVIOR lump after the level's lumps
};

// A line's side number where the line has no such side.
constexpr int32_t kNoSide = -1;

struct MapThing {
  int32_t x = 0;      // map units
  int32_t y = 0;
  int32_t angle = 0;  // degrees
  uint16_t type = 0;
  uint16_t flags = 0;
  int32_t id = 0;        // Hexen: the thing's id, which scripts name it by
  int32_t height = 0;    // Hexen: map units above the floor
  uint8_t special = 0;   // Hexen: the action it runs
  uint8_t args[5] = {};  // Hexen: the action's arguments

  bool operator==(const MapThing&) const = default;
};

struct MapLine {
  int32_t v1 = 0;  // start vertex number (one past the vertices names none)
  int32_t v2 = 0;  // end vertex number
  uint16_t flags = 0;
  uint16_t special = 0;
  uint16_t tag = 0;
  int32_t right_side = 0;        // side number, or kNoSide
  int32_t left_side = kNoSide;   // side number, or kNoSide for a one-sided line
  uint8_t args[5] = {};          // Hexen: the arguments of its special

  bool operator==(const MapLine&) const = default;
};

struct MapSide {
  int32_t x_offset = 0;
  int32_t y_offset = 0;
  char upper_texture[8] = {};  // a name: up to its first zero byte, at most eight characters
  char lower_texture[8] = {};
  char middle_texture[8] = {};
  int32_t sector = 0;  // sector number

  bool operator==(const MapSide&) const = default;
};

struct MapVertex {
  int32_t x = 0;  // map units
  int32_t y = 0;

  bool operator==(const MapVertex&) const = default;
};

struct MapSector {
  int32_t floor_height = 0;
  int32_t ceiling_height = 0;
  char floor_texture[8] = {};
  char ceiling_texture[8] = {};
  uint16_t light = 0;
  uint16_t special = 0;
  uint16_t tag = 0;

  bool operator==(const MapSector&) const = default;
};

struct Level {
  std::string name;  // the marker's name, as the file has it: "E1M1", "MAP07"
  LevelFormat format = LevelFormat::kDoom;
  std::vector<MapThing> things;
  std::vector<MapLine> lines;
  std::vector<MapSide> sides;
  std::vector<MapVertex> vertices;
  std::vector<MapSector> sectors;
  // The level's other lumps (SEGS, SSECTORS, NODES, REJECT, BLOCKMAP, and
  // any a format carries, such as BEHAVIOR), each once, by name, byte for
  // byte as in the file.
  std::vector<NamedLump> lumps;
};

// The lump of `level` named `name`, or null when it has none.
inline const NamedLump* level_lump(const Level& level, const std::string& name) {
  for (const NamedLump& lump : level.lumps) {
    if (lump.name == name) return &lump;
  }
  return nullptr;
}
