// The structural validator: checks that the rebuilt lumps of a level form a
// tree an engine can walk and draw. For each level it checks every index,
// that the tree reaches each node and subsector exactly once with children
// below their parents, that every subsector is convex by the builder's own
// side test, that every seg lies on its side of every ancestor's partition,
// that the segs of each linedef side tile it from end to end, that node
// boxes hold their subtrees, and that the BLOCKMAP is well formed and lists
// every line in every block the line passes through and in no block it does
// not come near. Faults are counted by kind, with the first few examples of
// each. Notes are counted and shown the same way but are no faults: they
// mark the known geometric consequences of the building rules: a written
// partition line that leans from its linedef's line, a partition chosen as
// a piece whose rounded end makes it lean from its linedef, a zero-length
// partition (segs decided by angle alone), a degenerate crossing left in a
// leaf, a block the blockmap walk's fixed-point rounding misses.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "levelio/records.h"
#include "wadfile.h"

// One level's lumps as records in host order.
struct LevelLumps {
  std::string name;  // "E1M1"
  std::vector<LineDef> linedefs;
  std::vector<Vertex> vertices;
  std::vector<Seg> segs;
  std::vector<SSector> ssectors;
  std::vector<Node> nodes;
  std::vector<uint16_t> blockmap;
  bool has_blockmap = true;              // false for a patch level, which has none
  std::vector<std::string> lump_faults;  // lumps of a size no record fits
};

struct ValidateOptions {
  bool accept_empty_blockmap = false;  // a BLOCKMAP of size 0 is then no fault
  size_t examples = 3;                 // examples kept per kind of fault or note
};

struct FaultKind {
  int64_t count = 0;
  std::vector<std::string> examples;  // the first few, in the order found
};

struct LevelReport {
  std::string name;
  std::map<std::string, FaultKind> faults;  // by kind
  std::map<std::string, FaultKind> notes;   // by kind; not counted as faults
  int64_t fault_count() const;
  int64_t note_count() const;
  std::string text() const;  // one summary line, then one line per kind
};

struct ValidateReport {
  std::string error;  // the file could not be read as a WAD
  std::vector<LevelReport> levels;
  int64_t fault_count() const;  // faults of all levels, plus 1 for an error
  int64_t note_count() const;
  // The faults or notes of all levels by kind: counts summed, the first
  // examples kept (each led by its level's name).
  std::map<std::string, FaultKind> faults_by_kind(size_t examples = 3) const;
  std::map<std::string, FaultKind> notes_by_kind(size_t examples = 3) const;
  // The levels' texts, then a total line and, for several levels, the
  // totals by kind.
  std::string text() const;
};

// Checks one level.
LevelReport validate_level(const LevelLumps& level, const ValidateOptions& options = {});

// Checks every level of a WAD image (markers found as the program finds
// them). A WAD without any level is reported as an error.
ValidateReport validate_wad(const std::vector<uint8_t>& image, const ValidateOptions& options = {});

// Takes the lumps of the level whose marker is entry `marker`. Returns
// false, with a reason in *error, when the ten entries after it are missing.
bool validate_level_lumps(const WadFile& wad, size_t marker, LevelLumps* level, std::string* error);

// Reads the LINEDEFS, VERTEXES, SEGS, SSECTORS and NODES of a patch file
// (the level has no BLOCKMAP). Returns false with a reason in *error when a
// record line does not hold its fields.
bool validate_patch_level(const std::string& text, LevelLumps* level, std::string* error);

// The text of each section of a patch file (header line and record lines,
// without the separators), by section type; a repeated type is appended.
std::map<int, std::string> validate_patch_sections(const std::string& text);
