// A plain WAD container for the tools: the header, the directory and every
// lump's bytes, read and written without the program's own reader and
// writer, so that the tests compare what the program wrote with an
// independent view of the file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct WadLump {
  std::string name;           // up to eight characters, NULs stripped
  char raw_name[8] = {};      // the eight name bytes as stored
  int32_t offset = 0;         // offset in the file it was read from
  std::vector<uint8_t> data;  // the lump's bytes
};

struct WadFile {
  char id[4] = {'P', 'W', 'A', 'D'};
  int32_t dir_offset = 0;      // where the directory lay in the file it was read from
  std::vector<WadLump> lumps;  // in directory order
};

// Parses a WAD image. Returns false, with a plain reason in *error, when the
// header, the directory or a lump lies outside the image.
bool wadfile_parse(const std::vector<uint8_t>& image, WadFile* wad, std::string* error);

// One entry of a directory as it stands, without the lump's bytes.
struct WadEntry {
  char raw_name[8] = {};
  int32_t offset = 0;
  int32_t size = 0;
};

// Reads only the header and the directory of a WAD image, checking that
// every lump lies inside the image as wadfile_parse does. The lumps stay in
// the image: entries that share bytes cost nothing more.
bool wadfile_directory(const std::vector<uint8_t>& image, std::vector<WadEntry>* entries, std::string* error);

// Lays the file out as header, lumps in directory order, directory. When
// `empty_at_zero` is set, lumps of size 0 get offset 0 in the directory.
std::vector<uint8_t> wadfile_bytes(const WadFile& wad, bool empty_at_zero = false);

// A lump with the given name (at most eight characters) and bytes.
WadLump wadfile_lump(const std::string& name, std::vector<uint8_t> data);

// The marker test of the program: exactly "E#M#" (one digit each) or
// "MAP" and two digits from 01 to 99, the rest of the eight bytes zero.
// Stores the numbers when given: the two digits, or 0 and nn for MAPnn.
bool wadfile_is_marker(const char raw_name[8], int* episode = nullptr, int* mission = nullptr);

// What the entries after a directory entry make of it. A level is its
// marker followed by lumps named THINGS, LINEDEFS, SIDEDEFS, VERTEXES,
// SEGS, SSECTORS, NODES, SECTORS, REJECT and BLOCKMAP, each at most once
// and in that order, up to the first entry of another name (or BLOCKMAP),
// among which THINGS, LINEDEFS, SIDEDEFS, VERTEXES and SECTORS are found;
// BEHAVIOR right after them makes it a Hexen level, and TEXTMAP right
// after the marker a UDMF level. Any name begins a level when such entries
// follow it, except an empty name and a level lump's own name (so that no
// lump of a level begins another).
struct WadLevelShape {
  enum class Kind {
    kNone,       // the entries after it make no level
    kNotALevel,  // a marker name (wadfile_is_marker) whose entries make no level: `reason` says why
    kDoom,
    kHexen,
    kUdmf,
  };
  Kind kind = Kind::kNone;
  std::string reason;  // for kNotALevel, in plain words
  int64_t at[11];      // directory index of each level position (0 the marker), -1 where missing
  size_t end = 0;      // the entry after the level's own lumps
};

// Judges entry `marker` of a directory given by its entries' name bytes.
// REQUIRES: marker < names.size().
WadLevelShape wadfile_level_shape(const std::vector<std::array<char, 8>>& names, size_t marker);

// Every entry of the directory that begins a level (of any kind), and every
// marker name that begins none (kNotALevel), in directory order.
struct WadLevelFound {
  size_t marker;
  WadLevelShape shape;
};
std::vector<WadLevelFound> wadfile_level_scan(const std::vector<std::array<char, 8>>& names);

// The name bytes of every entry of a WAD.
std::vector<std::array<char, 8>> wadfile_names(const WadFile& wad);

// Directory indices of the markers of the file's levels (Doom, Hexen and
// UDMF alike), found by the shape rule above.
std::vector<size_t> wadfile_levels(const WadFile& wad);

// A lump name fit for a message: up to its first NUL, a byte outside
// printable ASCII written as \xNN.
std::string wadfile_printable(const char raw_name[8]);

// Reads and writes a whole file. False with a reason in *error on failure.
bool wadfile_load(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
bool wadfile_save(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// Renames every level marker (wadfile_levels) named exactly MAPnn (nn from
// 01 to 81) of a WAD image to E{1+(nn-1)/9}M{1+(nn-1)%9}, rewriting only
// the eight name bytes in the directory; an entry of that name that begins
// no level keeps it. Returns the number of entries renamed, or -1 with
// a reason in *error when the image is not a WAD.
int maprename_apply(std::vector<uint8_t>* image, std::string* error);

// The way back: every level marker named exactly E#M# with both digits
// from 1 to 9 becomes MAP{(#-1)*9+#}, two digits (E1M1 is MAP01, E2M1
// MAP10, E9M9 MAP81). Returns the number renamed, or -1 as maprename_apply does.
int maprename_back_apply(std::vector<uint8_t>* image, std::string* error);
