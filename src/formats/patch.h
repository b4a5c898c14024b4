// The TOLVA patch file codec: one Doom-format level as text, in eight
// sections, read into the level model and written from it. A section's type
// is the place of its lump in a level (1 THINGS to 8 SECTORS, as
// wad/levels.h numbers them); its record lines are the Doom format's
// records (formats/doom.h) as text. The header numbers (the level's episode
// and mission, each one less in the file, and a version number) are the
// workspace's episode, mission and patch_version.
//
// The first sketch read and wrote the workspace's eleven slots; the level
// model takes their place, and the nodes a build made come as the lumps it
// carries.
#pragma once

#include <cstdint>
#include <string>

#include "file/file_image.h"
#include "model/level.h"
#include "wad/levels.h"
#include "wad/workspace.h"

// True when the image begins, after any white space, with two decimal
// integers (" %d %d %*d %*f"), as a patch file does. Stores the numbers it
// converts (the first header's episode and mission, one less than the
// level's) in *episode and *mission.
bool patch_recognise(const FileImage& image, int32_t* episode, int32_t* mission);

// The record lines the reader's counting pass found, by section type (the
// room it makes for each type's records: a line counted may yet not be
// stored).
struct PatchCounts {
  int32_t lines[kLevelEntries] = {};
};

// Makes `winfo` hold a patch level with the given numbers (the level's own;
// the file's headers hold them one less) and version: winfo.level 0, no
// directory. Tools that write patch files from a level model start here.
void patch_new_level(LevelWorkspace& winfo, int32_t episode, int32_t mission, double patch_version);

// Reads the patch file's one level. Returns true with the level's THINGS,
// LINEDEFS, SIDEDEFS, VERTEXES and SECTORS records in *level (named E#M# by
// its numbers) and the last header's numbers in winfo (episode and mission
// plus one); false when the file's level is not the requested one (episode
// and mission both nonzero), with no records. Either way winfo then holds
// a patch level (winfo.level 0). `counts` may be null. When the level is
// read, *skipped (when given) names the first part of the file that the
// reader passed over or could not place where it belongs ("line 12 is not a
// whole LINEDEFS record"), which a rewrite would lose; it is empty when the
// reader placed every line (always so for a file patch_write wrote).
bool patch_read(FileImage& input, int32_t episode, int32_t mission, LevelWorkspace& winfo, Level* level,
                PatchCounts* counts = nullptr, std::string* skipped = nullptr);

// Writes `level` as a complete patch file into the emptied output: every
// section from 1 to 8, THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS from
// its records, SEGS, SSECTORS and NODES from the lumps of those names it
// carries (none: the section is its header alone), each header with
// winfo's numbers. Returns false, with nothing written, when winfo holds no
// patch level.
bool patch_write(const LevelWorkspace& winfo, const Level& level, FileImage& output);
