// What the builders read and what the node builder returns, free of any file
// layout: the codecs make a BuildInput from a level's records, the builders
// read nothing else, and the encoders (nodes/encode/) pack the tree into the
// lumps of one node format. Indices are 32-bit here; only an encoder knows
// what its format can hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A vertex in map units.
struct BuildVertex {
  int32_t x;
  int32_t y;
};

// A linedef as the builders see it; its index in BuildInput::lines is its
// linedef number.
struct BuildLine {
  int32_t v1;       // start vertex index (a negative or too large index names no vertex)
  int32_t v2;       // end vertex index
  bool two_sided;   // has a second (left) side
};

// The floor a polyobject covers where the level starts it: the convex hull
// of its lines, moved from where they are drawn to its spawn spot. The
// engine links a polyobject to the one subsector that holds its spawn spot,
// so a partition line through this area draws the parts beyond it wrongly.
// Where the polyobject turns or slides later is not covered.
struct BuildPolyobject {
  int32_t number;                  // the polyobject's number
  BuildVertex spawn;               // its spawn spot
  std::vector<BuildVertex> area;   // the hull's corners, counter-clockwise; at least three, not all on one line
};

// One level's geometry, as the codec of its format read it.
struct BuildInput {
  std::vector<BuildVertex> vertices;
  std::vector<BuildLine> lines;
  std::vector<BuildPolyobject> polyobjects;  // a Hexen-format level's, by number; none in the Doom format
};

// A lump an encoder or a builder made: its directory name and its bytes, in
// file order (little-endian).
struct NamedLump {
  std::string name;  // at most eight characters, e.g. "NODES"
  std::vector<uint8_t> bytes;
};
