// Fixtures for the tests: small levels built in code (level models) and the
// WAD files that hold them, WAD images with every entry placed by hand (for
// layouts no writer makes), and byte patterns that tell one lump from
// another. Records are laid down as the host holds them, which is the
// file's order on the little-endian hosts the tests run on. Uses the
// program's record layouts (wad/records.h) and level model (model/level.h)
// and nothing else of it: the fixtures pack their records themselves, so
// that they stand apart from the codec the tests check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/level.h"
#include "wad/records.h"
#include "wadfile.h"

using Bytes = std::vector<uint8_t>;

// A square room of four one-sided walls as a patch file, the rebuilt
// sections left out.
inline const std::string kFixturePatchRoom =
    "0 0 1 1.00\n000 0040 0040 090 0001 07\n%\n"
    "0 0 2 1.00\n000 0000 0001 0001 0000 0000 0000 ffff\n001 0001 0002 0001 0000 0000 0000 ffff\n"
    "002 0002 0003 0001 0000 0000 0000 ffff\n003 0003 0000 0001 0000 0000 0000 ffff\n%\n"
    "0 0 3 1.00\n000 0000 0000 -        -        WALL1    000\n%\n"
    "0 0 4 1.00\n000 0000 0000\n001 0000 0100\n002 0100 0100\n003 0100 0000\n%\n"
    "0 0 8 1.00\n000 0000 0080 FLOORA   CEILB    00a0 0000 0000\n";

// Bytes that differ from lump to lump (by seed), so that a lump read from
// the wrong place cannot pass for the right one.
Bytes fixture_pattern(size_t n, uint32_t seed);

// Writes a 32-bit value little-endian at `at`. REQUIRES: at + 4 <= size.
void fixture_put_le32(Bytes& bytes, size_t at, int32_t value);

// The bytes of an array of records.
template <class Record>
Bytes fixture_bytes(const std::vector<Record>& records) {
  const auto* first = reinterpret_cast<const uint8_t*>(records.data());
  return Bytes(first, first + records.size() * sizeof(Record));
}

// A line from v1 to v2, impassable, one-sided unless left_side is given.
MapLine fixture_line(int32_t v1, int32_t v2, int32_t left_side = kNoSide);

// A square room of four one-sided walls facing inward, its lower left
// corner at (x, 0): a convex level of that name, of vertices and lines only.
Level fixture_square_room(const std::string& name, int16_t x = 0, int16_t size = 256);

// Two rooms side by side joined by a two-sided line: not convex.
Level fixture_two_rooms(const std::string& name);

// The level's LINEDEFS and VERTEXES records, packed by the fixture itself.
std::vector<LineDef> fixture_linedefs(const Level& level);
std::vector<Vertex> fixture_vertexes(const Level& level);

// The level's marker and its ten lumps: its lines and vertices, one thing,
// two sides a line, one sector, a one-byte REJECT; SEGS, SSECTORS, NODES and
// BLOCKMAP empty.
std::vector<WadLump> fixture_level_lumps(const Level& level);

// A PWAD (header, lumps back to back, directory at the end) of the `before`
// lumps followed by every level's eleven entries.
Bytes fixture_wad(const std::vector<Level>& levels, const std::vector<WadLump>& before = {});

// One directory entry placed by hand, and the bytes written at its offset
// (which may be fewer than its size says, or none).
struct PlacedLump {
  std::string name;
  int32_t offset = 0;
  int32_t size = 0;
  Bytes data;
};

// Writes each lump's data at its offset, then the directory at
// `dir_offset`, then the header, over `image`.
Bytes fixture_assemble(const std::vector<PlacedLump>& lumps, int32_t dir_offset, Bytes image = {},
                       const char* id = "PWAD");

// A WAD placed by hand: its entries, where its directory lies, its bytes.
struct PlacedWad {
  std::vector<PlacedLump> lumps;
  int32_t dir_offset = 0;
  Bytes bytes;
};

// Entries of the given names and sizes in directory order, back to back
// from byte 12 with `gap` bytes after each lump that holds data (a lump of
// size 0 lies where the next one starts), each holding its own pattern; the
// directory follows the last lump.
PlacedWad fixture_packed(const std::vector<std::pair<std::string, int32_t>>& entries, int32_t gap = 0,
                         const char* id = "PWAD");

// Equal images pass; otherwise the failure says where they first differ.
testing::AssertionResult fixture_same_bytes(const Bytes& got, const Bytes& want);
