// The WAD container: reading a file's header and directory into a level
// workspace, once for a run, and writing the file back after the driver
// has installed the rebuilt lumps of the level in hand. Which entries make
// a level, and the level in hand itself, are wad/levels.h's; the records
// inside the lumps are the codecs' (formats/).
//
// The first sketch's reader read the header and directory again on every
// pass, searched on from the level before and loaded the lumps a mask
// named; the directory is read once now and the writer keeps it current,
// so the file it describes is always the one the next pass reads.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "file/file_image.h"
#include "wad/workspace.h"

// The most bytes a WAD file can have: its offsets and sizes are signed
// 32-bit numbers, so no lump can lie beyond this.
constexpr int64_t kWadMostBytes = INT32_MAX;

// A lump name fit for a message: up to its first zero byte, unprintable
// bytes as '?'.
std::string wad_name_text(const char (&name)[8]);

// A level's name as messages show it: up to its first zero byte, a byte
// outside printable ASCII (and the backslash) written as \xNN, so that two
// names that differ read differently.
std::string wad_name_escaped(const char (&name)[8]);

// The name bytes up to the first zero byte, as a request names a level.
std::string wad_name_bytes(const char (&name)[8]);

// Reads the header and the directory of `input` into `winfo` (host order;
// dir_out a copy of dir_in, every per-entry array that size, no level in
// hand). An empty entry whose offset lies outside the file names no place
// in it and is read as one at offset 0. Returns false, with the reason
// naming the file in *error and the workspace's arrays empty, when the
// header is impossible (a negative entry count, a directory outside the
// file) or a lump of non-zero size does not lie inside the file: a cut or
// forged directory is neither padded out nor trusted.
bool wad_read_directory(FileImage& input, LevelWorkspace& winfo, std::string* error);

// Lays out and writes the file: in place (output is input) or as a complete
// new file into an emptied output. Lumps follow one another in directory
// order; in place each keeps the room it had while nothing before it grew
// and never moves below where it was, so that the copies, made from the end
// of the directory down, read every lump before anything is written over
// it. Afterwards the workspace describes the file written: its header and
// directory, nothing in memory, the level in hand's marker still
// winfo.level. Returns true; false, with nothing written and the workspace
// as it was, when an offset of the new layout would not fit the 32-bit
// directory. wad_write_lumps and then wad_write_directory.
bool wad_write(LevelWorkspace& winfo, FileImage& input, FileImage& output, bool in_place);

// The writing of one pass without its directory and header, which
// wad_write_directory puts into the image once, after the last pass: the
// image then holds every byte that a wad_write per pass would have left,
// the stale bytes in the gaps of lumps that shrank included. Once a pass
// has laid the file out, a pass in place whose changes lie in the level in
// hand costs what that level costs, plus a copy for each stretch without a
// gap after it when it grew; with `whole`, every pass lays out and copies
// the whole file, as the first does.
// REQUIRES: `output` is the image the workspace's last pass wrote, if any,
// or an emptied one when not in place.
bool wad_write_lumps(LevelWorkspace& winfo, FileImage& input, FileImage& output, bool in_place, bool whole = false);

// Writes the directory and the header that the passes since the last call
// left out, if any, into `output`.
void wad_write_directory(LevelWorkspace& winfo, FileImage& output);
