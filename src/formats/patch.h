// Reading and writing a TOLVA patch file: one level as text, in eight
// sections, into and out of WInfo. A section's type is the level position
// of its lump (1 THINGS to 8 SECTORS).
#pragma once

#include <cstdint>

#include "file/file_image.h"
#include "wad/workspace.h"

// True when the image begins, after any white space, with two decimal
// integers (" %d %d %*d %*f"), as a patch file does. Stores the numbers it
// converts (the first header's episode and mission, one less than the
// level's) in *episode and *mission.
bool patch_recognise(const FileImage& image, int32_t* episode, int32_t* mission);

// Sets up the workspace for one patch level with no records: 11 entries,
// the level at entry 0, the given episode, mission (the level's own
// numbers; the file's headers hold them one less) and version. Tools that
// make patch files from records install their lumps into it (level_install)
// and call patch_write.
void patch_new_level(int32_t episode, int32_t mission, double patch_version);

// Reads the one level of the patch file on the first call after a search
// began (WInfo.level is kNoLevel). Returns true when the level is in WInfo;
// false when there is no (further) level: on every later call, and when
// the file's level is not the requested one (episode and mission both
// nonzero), WInfo.level is then 0.
bool patch_read(FileImage& input, int32_t episode, int32_t mission);

// Writes the level in WInfo as a complete patch file into the emptied
// output: every section from 1 to 8 with the records its lump holds.
// Returns false, with nothing written, when WInfo holds no patch level.
bool patch_write(FileImage& output);
