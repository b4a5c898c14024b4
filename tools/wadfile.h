// A plain WAD container for the tools: the header, the directory and every
// lump's bytes, read and written without the program's own reader and
// writer, so that the tests compare what the program wrote with an
// independent view of the file.
#pragma once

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

// Lays the file out as header, lumps in directory order, directory. When
// `empty_at_zero` is set, lumps of size 0 get offset 0 in the directory.
std::vector<uint8_t> wadfile_bytes(const WadFile& wad, bool empty_at_zero = false);

// A lump with the given name (at most eight characters) and bytes.
WadLump wadfile_lump(const std::string& name, std::vector<uint8_t> data);

// The marker test of the program: exactly "E#M#" (one digit each) or
// "MAP" and two digits from 01 to 99, the rest of the eight bytes zero.
// Stores the numbers when given: the two digits, or 0 and nn for MAPnn.
bool wadfile_is_marker(const char raw_name[8], int* episode = nullptr, int* mission = nullptr);

// Directory indices of the level markers, each taken with the ten entries
// after it: the search resumes eleven entries after each marker found. (The
// program judges the entries after every marker instead, wad/levels.h; the
// files the tests check hold whole levels, where the two agree.)
std::vector<size_t> wadfile_levels(const WadFile& wad);

// Reads and writes a whole file. False with a reason in *error on failure.
bool wadfile_load(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
bool wadfile_save(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// Renames every directory entry named exactly MAPnn (nn from 01 to 81) of a
// WAD image to E{1+(nn-1)/9}M{1+(nn-1)%9}, rewriting only the eight name
// bytes in the directory. Returns the number of entries renamed, or -1 with
// a reason in *error when the image is not a WAD.
int maprename_apply(std::vector<uint8_t>* image, std::string* error);

// The way back: every entry named exactly E#M# with both digits from 1 to 9
// becomes MAP{(#-1)*9+#}, two digits (E1M1 is MAP01, E2M1 MAP10, E9M9
// MAP81). Returns the number renamed, or -1 as maprename_apply does.
int maprename_back_apply(std::vector<uint8_t>* image, std::string* error);
