// The level validator: judges the NODES, SEGS, SSECTORS, VERTEXES and
// BLOCKMAP of a built level by what an engine reads from them, with
// arithmetic of its own (exact integer and rational geometry where the
// answer is a yes or no), never the builder's.
//
// By default it checks what any engine relies on, whichever builder made
// the level: every index in range; a tree in which the root (the last node)
// reaches every node and subsector exactly once; segs lying on their
// linedefs and covering each side of each linedef; every seg of a subtree
// on its side of the partition line the node record holds, less than one
// unit beyond it at worst; convex subsectors, with the same tolerance; node
// boxes that hold their subtrees; a BLOCKMAP that lists every line in every
// block whose inside it passes through and in no block it does not come
// near; and a grid of points located as the engine locates them (its
// fixed-point walk of the written NODES) whose sectors must be the sectors
// the linedefs enclose them in.
//
// With `builder_rules` it also checks the rules this project's builder
// follows beyond that: its seg and numbering order, the partition seg of
// each node present in its right subtree, its rounding of split vertices,
// seg angles and offsets, exact node boxes, and its BLOCKMAP layout.
//
// Faults are counted by kind with the first few examples of each. Notes are
// counted and shown the same way but are no faults: seg ends that lie within
// the one-unit tolerance on the wrong side of a line, by cause (a vertex of
// the map, or one a split made); points whose sector the linedefs do not
// settle; and, beside their faults, the wrong-sector points that leak past
// such a tolerated seg end, by the same causes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wad/records.h"
#include "wadfile.h"

// One level's lumps as records in host order.
struct LevelLumps {
  std::string name;  // "E1M1"
  std::vector<LineDef> linedefs;
  std::vector<SideDef> sidedefs;
  std::vector<Vertex> vertices;
  std::vector<Seg> segs;
  std::vector<SSector> ssectors;
  std::vector<Node> nodes;
  std::vector<uint16_t> blockmap;
  size_t sector_count = 0;               // records in SECTORS
  bool has_sides = true;                 // false when SIDEDEFS and SECTORS are not given: no sector grid
  bool has_blockmap = true;              // false for a patch level, which has none
  std::vector<std::string> lump_faults;  // lumps of a size no record fits
};

struct ValidateOptions {
  bool builder_rules = false;          // also check this builder's own rules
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
  int64_t grid_points = 0;                  // points of the sector grid located and judged
  int64_t fault_count() const;
  int64_t note_count() const;
  int64_t faults_of(const std::string& kind) const;  // 0 when there are none of that kind
  int64_t notes_of(const std::string& kind) const;
  std::string text() const;  // one summary line, then one line per kind with its examples
};

struct ValidateReport {
  std::string error;  // the file could not be read as a WAD
  std::vector<LevelReport> levels;
  int64_t fault_count() const;  // faults of all levels, plus 1 for an error
  int64_t note_count() const;
  int64_t grid_points() const;
  // The faults or notes of all levels by kind: counts summed, the first
  // examples kept (each led by its level's name).
  std::map<std::string, FaultKind> faults_by_kind(size_t examples = 3) const;
  std::map<std::string, FaultKind> notes_by_kind(size_t examples = 3) const;
  // The levels' texts, then a total line and, for several levels, the
  // totals by kind.
  std::string text() const;
};

// The names of the kinds of fault and note that callers and tests look for.
namespace validate_kind {
inline constexpr const char* kBeyondWrittenLine = "seg beyond a written partition line";
inline constexpr const char* kBeyondByRounding = "seg beyond a written partition line by a split vertex's rounding";
inline constexpr const char* kWrongSector = "point in the wrong sector";
inline constexpr const char* kBlockMissing = "BLOCKMAP line missing from a block";
inline constexpr const char* kBlockFar = "BLOCKMAP line in a block it does not come near";
inline constexpr const char* kNotConvex = "subsector not convex";
inline constexpr const char* kNodeBox = "node box misses its subtree";
inline constexpr const char* kNoteMapVertex = "seg end within a unit beyond a written line: map vertex";
inline constexpr const char* kNoteSplitVertex = "seg end within a unit beyond a written line: split vertex";
inline constexpr const char* kNoteLeaf = "seg end within a unit beyond a line of its own subsector";
inline constexpr const char* kNoteUnsettled = "grid point the linedefs do not settle";
inline constexpr const char* kNoteLeakMap =
    "wrong-sector point leaking past a map vertex within a unit of a written line";
inline constexpr const char* kNoteLeakSplit =
    "wrong-sector point leaking past a split vertex within a unit of a written line";
}  // namespace validate_kind

// Checks one level.
LevelReport validate_level(const LevelLumps& level, const ValidateOptions& options = {});

// Checks every level of a WAD image (markers found as the program finds
// them). A WAD without any level is reported as an error.
ValidateReport validate_wad(const std::vector<uint8_t>& image, const ValidateOptions& options = {});

// Checks a WAD image or, when it does not begin with "IWAD" or "PWAD", the
// level of a patch file.
ValidateReport validate_file(const std::vector<uint8_t>& bytes, const ValidateOptions& options = {});

// Takes the lumps of the level whose marker is entry `marker`, decoding
// every record from little-endian bytes. Returns false, with a reason in
// *error, when the ten entries after it are missing.
bool validate_level_lumps(const WadFile& wad, size_t marker, LevelLumps* level, std::string* error);

// Reads the LINEDEFS, SIDEDEFS, VERTEXES, SEGS, SSECTORS, NODES and SECTORS
// of a patch file (the level has no BLOCKMAP). Returns false with a reason
// in *error when a record line does not hold its fields.
bool validate_patch_level(const std::string& text, LevelLumps* level, std::string* error);

// The text of each section of a patch file (header line and record lines,
// without the separators), by section type; a repeated type is appended.
std::map<int, std::string> validate_patch_sections(const std::string& text);
