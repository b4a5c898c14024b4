// Reading a level from a WAD image into WInfo and writing the image back
// after the driver has installed the rebuilt lumps.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file/file_image.h"
#include "wad/workspace.h"

// The most bytes a WAD file can have: its offsets and sizes are signed
// 32-bit numbers, so no lump can lie beyond this.
constexpr int64_t kWadMostBytes = INT32_MAX;

// What a read had to say besides its result, each line without newline and
// naming the file: warnings about markers that are not levels and about
// levels in a format this program does not build (in directory order), notes
// about the level found (lumps added), and the reason a file was refused
// (the result is then false).
struct ReadReport {
  std::vector<std::string> warnings;
  int32_t refused = 0;             // levels passed over for their format (Hexen, UDMF)
  std::vector<std::string> notes;  // the level found: what was added to it
  std::string error;               // non-empty: the file is refused
};

// True when the eight name bytes are exactly a level marker: "E#M#" (one
// digit each) or "MAP" and two digits from 01 to 99, the rest of the name
// zero bytes. Stores the name as text, and its numbers: the two digits of
// E#M#, or 0 and nn for MAPnn.
bool wad_marker(const char (&name)[8], std::string* text, int32_t* episode, int32_t* mission);

// Where the LINEDEFS and VERTEXES of a level lie, as its directory says.
struct WadLevelLumps {
  DirEntry linedefs;
  DirEntry vertexes;
};

// The LINEDEFS and VERTEXES entries of every level named `requested` (any
// level when it is empty or "E0M0") that the search would build, judged by
// the same rules, in directory order; none for a file whose header or
// directory cannot be read. Reads only the header and the directory, and
// leaves WInfo alone.
std::vector<WadLevelLumps> wad_levels(FileImage& input, std::string_view requested);

// Loads the next level after WInfo.level (from entry 0 while it is
// kNoLevel) whose marker is named `requested` (any marker when it is empty
// or "E0M0"), with the lumps named by the bits of load_mask (bit j: level
// position j). A level is its marker and the lumps THINGS, LINEDEFS,
// SIDEDEFS, VERTEXES, SEGS, SSECTORS, NODES, SECTORS, REJECT and BLOCKMAP
// that follow it, each at most once and in that order; one of which
// THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS are there gets the
// missing ones inserted into the workspace's directory at their places
// (empty, a REJECT zero-filled at its size for the level's sectors, all
// marked for writing), with a note. A marker whose entries are not such a
// level, a Hexen level (BEHAVIOR after its lumps) and a UDMF level (TEXTMAP
// after its marker) are passed over with a warning. Returns true when a
// level was loaded; false when there is none, WInfo.level unchanged, or when
// the file is refused (report->error: an impossible header, or a lump of
// non-zero size that does not lie inside the file).
bool wad_read(FileImage& input, std::string_view requested, int32_t load_mask, ReadReport* report = nullptr);

// Lays out and writes the file: in place (output is input) or as a complete
// new file into an emptied output. Releases the level's part of WInfo.
// Returns true; false, with nothing written and WInfo as it was, when an
// offset of the new layout would not fit the 32-bit directory.
bool wad_write(FileImage& input, FileImage& output, bool in_place);
