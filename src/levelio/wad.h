// Reading a level from a WAD image into WInfo and writing the image back
// after the driver has installed the rebuilt lumps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "levelio/file_image.h"
#include "levelio/workspace.h"

// What a read had to say besides its result: warnings about markers that
// are not levels, and the reason a file was refused (the result is then 0).
struct ReadReport {
  std::vector<std::string> warnings;  // one line each, without newline
  std::string error;                  // non-empty: the file is refused
};

// Loads the next level after WInfo.level (from entry 0 while it is
// kNoLevel), or the next one matching episode/mission when both are
// nonzero, with the lumps named by the bits of load_mask (bit j: level
// position j). Returns true when a level was loaded; false when there is
// none, WInfo.level unchanged.
bool wad_read(FileImage& input, int32_t episode, int32_t mission, int32_t load_mask,
              ReadReport* report = nullptr);

// Lays out and writes the file: in place (output is input) or as a complete
// new file into an emptied output. Releases the level's part of WInfo.
// Returns true; false, with nothing written and WInfo as it was, when an
// offset of the new layout would not fit the 32-bit directory.
bool wad_write(FileImage& input, FileImage& output, bool in_place);
