// The level protocol: what a caller (the driver, the tools, the benchmarks)
// asks of the level files, so that none of them touches a WInfo field.
// Load the input (refusing what cannot be built safely), tell its kind,
// begin a level search, take the levels one by one as typed records (with
// the lumps an editor leaves out added), and install the rebuilt lumps of
// the level in hand; the writing is LevelOutput's (wad/output.h).
//
// The first sketch of the rooms left these steps to the driver, field by
// field; they live here now, beside the workspace they keep in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "file/file_image.h"
#include "wad/records.h"
#include "wad/wad.h"
#include "wad/workspace.h"

enum class InputKind {
  kNeither,  // neither a WAD nor a patch file
  kWad,
  kPatch,
};

// Tells the kind of a loaded input: a WAD when its first four bytes are
// "IWAD" or "PWAD", otherwise a patch file when its beginning, after any
// white space, scans as two decimal integers (patch_recognise).
InputKind level_input_kind(const FileImage& image);

// How loading an input went.
enum class InputLoad {
  kLoaded,
  kUnreadable,  // it cannot be opened or read
  kRefused,     // it is no input this program can build safely (the reason says why)
};

// Loads the input file at `path` into *image, for a run that rewrites it
// (`in_place`) or writes a separate output. Refuses, before reading it, a
// regular file larger than `limit` (a WAD file's 32-bit offsets address no
// more than kWadMostBytes), and an input that is not a regular file (a pipe,
// a device) when it is to be rewritten; such an input with a separate output
// is read up to `limit` bytes, and refused when it holds more. A file left
// part way by a run killed while it rewrote the file's inode (it begins
// with kCommitPartMark, file/commit.h) is refused, the reason saying where
// the complete file is. On
// kUnreadable and kRefused *reason says why (on kRefused, naming the file).
InputLoad level_load_input(const std::string& path, bool in_place, FileImage* image, std::string* reason,
                           int64_t limit = kWadMostBytes);

// The levels a run asks for.
struct LevelRequest {
  std::string name;  // empty: every level; else every level of this name ("E1M3", "MAP07")
};

// One level as the search found it.
struct Level {
  std::string name;              // for messages, as the file names it: "E1M1", "MAP07"
  int32_t episode = 0;           // the digit after E (a patch header's number + 1); 0 for MAPnn
  int32_t mission = 0;           // the digit after M, or the nn of MAPnn
  std::vector<LineDef> lines;    // its LINEDEFS, whole records
  std::vector<Vertex> vertices;  // its VERTEXES, whole records
};

// What one step of the search found.
enum class LevelNext {
  kFound,   // a level is loaded and described
  kNoMore,  // no further level after the ones found ("no more levels")
  kNone,    // no level at all, or the file was refused (the report says why)
};

// Begins a level search: forgets the level in hand, so that the next
// level_next looks from the start of the file.
void level_begin_search();

// Finds and loads the next level of `input` that the request names: for a
// WAD the next level after the level in hand, as wad_read finds it (markers
// that are not levels, and levels in other formats, are passed over with a
// warning in *report; a level that lacks lumps gets them, with a note), for
// a patch file its one level (a MAPnn request finds none: patch files hold
// E#M# levels). A WAD level whose REJECT is shorter than its sectors need
// gets a zero-filled one of the right size, with a note; a longer one is
// kept. On kFound *level describes it and it is the level in hand, until its
// write or the next search step. On kNone after a refused file
// report->error says why. `report` may be null.
// REQUIRES: a search has begun; kind is kWad or kPatch, as told of `input`.
LevelNext level_next(FileImage& input, InputKind kind, const LevelRequest& request, Level* level,
                     ReadReport* report = nullptr);

namespace level_detail {
void install_bytes(LevelPosition position, std::vector<uint8_t> bytes, size_t count);
}

// Makes `count` records the lump at `position` of the level in hand: its
// data, its record count and its directory size, marked for the writer to
// write from memory. The workspace takes a copy.
// REQUIRES: a level is in hand; sizeof(Record) is the record size of the
// position (datasize); the records are in host order.
template <class Record>
void level_install(LevelPosition position, const Record* records, size_t count) {
  level_detail::install_bytes(position, lump_bytes(records, count), count);
}
