// The level generator: seeded, deterministic levels of rooms for testing
// the builders. A level is a grid of rectangular or skewed rooms that share
// their walls (two-sided lines between rooms, one-sided lines facing into a
// room at the edge and around holes), with diagonal walls splitting rooms,
// walls cut into collinear pieces, pillars, duplicated vertices, zero-length
// lines and unused vertices, placed anywhere from the far negative to the
// far positive end of the coordinate range. The same seed and size always
// give the same level, on every host and library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/level.h"
#include "wadfile.h"

// A small, portable pseudo-random generator (splitmix64).
class LevelRandom {
 public:
  explicit LevelRandom(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // A value from 0 to n - 1. REQUIRES: n > 0.
  uint64_t below(uint64_t n);
  // A value from lo to hi inclusive. REQUIRES: lo <= hi.
  int32_t range(int32_t lo, int32_t hi);
  // True with probability num/den.
  bool chance(uint32_t num, uint32_t den) { return below(den) < num; }

 private:
  uint64_t state_;
};

// The most linedefs a generated level may be asked for: its side numbers
// stay below 65,536. Up to 24,000 its sides (segs before splitting) and
// vertices stay within the vanilla node format's limits; beyond, they do
// not.
constexpr int32_t kLevelgenMostLines = 56000;

// The most levels levelgen_levels makes: E1M1 to E9M9 (or MAP01 to MAP81).
constexpr int32_t kLevelgenMostLevels = 81;

// Makes a level of about `lines` linedefs (4 or fewer: a single
// rectangular room of four walls, which is convex). Above 12,000 linedefs
// the grid of rooms shrinks again and the further lines are studs, small
// one-sided pillars set in rows inside the rooms, so that up to 24,000
// linedefs the sides (segs before splitting) stay below 32,767; beyond,
// the grid stays and only the studs grow. The level is named E1M1 and
// carries a REJECT of random bytes of its size. Its things are a player 1 start in
// one room and, in about a quarter of the others, an item every engine
// knows (a weapon, ammunition or health).
// In the Hexen format the level is the same but for its polyobjects: up to
// four square blocks that the level starts in the middle of undivided rooms
// without a pillar, each drawn out of play in a room of its own beside the
// grid, marked by a start line or by explicit lines, with the thing types
// of the Hexen numbering (3000, 3001, 3002) or the ZDoom family's (9300 to
// 9303); its things are seen in every skill, class and game mode. Levels
// of four lines or fewer and those of studs get none.
// REQUIRES: lines <= kLevelgenMostLines.
Level levelgen_make(uint64_t seed, int32_t lines, LevelFormat format = LevelFormat::kDoom);

// Makes `count` levels named E1M1, E1M2, ... (nine missions an episode),
// each of about `lines` linedefs, each from its own seed derived from `seed`.
// REQUIRES: count <= kLevelgenMostLevels, lines <= kLevelgenMostLines.
std::vector<Level> levelgen_levels(uint64_t seed, int32_t count, int32_t lines,
                                   LevelFormat format = LevelFormat::kDoom);

// How the levels of a generated PWAD are written.
struct LevelgenStyle {
  bool map_names = false;  // MAP01, MAP02, ... (E1M1 is MAP01, E2M1 MAP10) instead of E#M#
  bool editor = false;     // as an editor saves a new level: no SEGS, SSECTORS, NODES, REJECT, BLOCKMAP
};

// The marker name of a generated level: its own, "E1M1", or with map_names
// its MAPnn name, "MAP01".
std::string levelgen_name(const Level& level, bool map_names = false);

// A PWAD holding the levels (marker and ten lumps each; SEGS, SSECTORS,
// NODES and BLOCKMAP empty; in the editor style marker, THINGS, LINEDEFS,
// SIDEDEFS, VERTEXES and SECTORS only), with a few lumps that are not
// levels before, between and after them, chosen from `seed` (the same ones
// in every style).
// The lumps are the codec's encoding of each level in its format
// (formats/doom.h, formats/hexen.h); a Hexen-format level is followed by a
// BEHAVIOR lump of no scripts.
WadFile levelgen_wad(const std::vector<Level>& levels, uint64_t seed, const LevelgenStyle& style = {});

// The level as a patch file, written by the program's own patch writer.
std::string levelgen_patch(const Level& level);
