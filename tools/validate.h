// The level validator: judges the NODES, SEGS, SSECTORS, VERTEXES and
// BLOCKMAP of a built level by what an engine reads from them, with
// arithmetic of its own (exact integer and rational geometry where the
// answer is a yes or no), never the builder's.
//
// By default it checks what any engine relies on, whichever builder made
// the level: every index in range; a tree in which the root (the last node)
// reaches every node and subsector exactly once (a node may name one leaf
// as both its children), with no subsector without segs; segs lying on
// their linedefs and covering each side of each linedef; every seg of a
// subtree on its side of the partition line the node record holds, less
// than one unit beyond it at worst; convex subsectors, with the same
// tolerance; node boxes that hold their subtrees; a BLOCKMAP that lists
// every line in every block whose inside it passes through and in no block
// it does not come near; and points located as the engine locates them
// (its fixed-point walk of the written NODES), whose sectors must be the
// sectors the linedefs enclose them in: a grid at half-unit offsets, a grid
// of integer points (where things stand), and the level's own things.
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
// settle; points within a unit of a linedef that lie beyond its rounded seg
// pieces and are located across it; and, beside their faults, the
// wrong-sector points that leak past such a tolerated seg end, by the same
// causes.
//
// A level in the Hexen format (BEHAVIOR after its lumps) is read with that
// format's THINGS and LINEDEFS, and its polyobjects are judged too: each
// one's area where the level starts it (the convex hull of its lines moved
// from its anchor spot to its spawn spot) must lie whole in the subsector
// that holds the spawn spot, which the engine links it to: a fault for each
// polyobject whose area a partition line on the spawn spot's way from the
// root passes through, and a note for each one whose lines, anchor or spawn
// spot are missing or do not fit (it is not judged further). Where it turns
// or slides later is not judged.
//
// GL nodes beside the normal ones (version 2 or 5) are judged in 16.16
// fixed point: indices; each GL subsector a closed convex ring; partners
// mutual and on the same stretch reversed; the same partitions, children
// and leaves as the normal nodes; GL pieces that cover each normal seg of
// the same leaf end to end; no two GL subsectors overlapping; and every
// grid point the normal walk places inside the GL subsector of its leaf.
//
// The work is bounded by the level's size, not by what its numbers claim:
// a grid holds at most a few million points, spaced more widely on a huge
// map or a deep tree (the spacing is reported), and a check whose work
// would pass its bound is left out and reported as not judged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wad/records.h"
#include "wadfile.h"

// What marks a Hexen-format level's polyobjects: of each thing its type
// and angle, of each line its special and arguments.
struct ThingMark {
  int16_t type = 0;
  int16_t angle = 0;
};
struct LineMark {
  uint8_t special = 0;
  uint8_t args[5] = {};
};

// The checker's working records: the fields of the vanilla records, with
// every index and count 32-bit, so that a level past the vanilla counts
// (read from extended nodes) is held as it is written and judged as a
// vanilla one is. The readers widen each on-disk record as the engine reads
// it: seg vertices and linedefs, and subsector counts, of vanilla records
// keep their sign (a vanilla engine reads them signed); linedef vertices and
// sidedef numbers are read unsigned, as the limit-removing engines read them.
struct CheckLine {
  int32_t v1 = 0;  // start vertex index
  int32_t v2 = 0;  // end vertex index
  uint16_t flags = 0;
  uint16_t special = 0;
  uint16_t tag = 0;
  int32_t right_side = 0;   // -1 for none (0xFFFF on disk)
  int32_t left_side = -1;   // -1 when the line has only one side
};
struct CheckSeg {
  int32_t v1 = 0;
  int32_t v2 = 0;
  uint16_t angle = 0;  // binary angle, 65536 to the turn
  int32_t linedef = 0;
  int16_t side = 0;    // 0 along the linedef, 1 against it
  int16_t offset = 0;  // distance from the start of this side of the linedef
};
struct CheckSubsector {
  int32_t seg_count = 0;
  int32_t first_seg = 0;
};
struct CheckNode {
  int16_t x = 0;
  int16_t y = 0;
  int16_t dx = 0;
  int16_t dy = 0;
  int16_t right_box[4] = {};  // in BoxIndex order
  int16_t left_box[4] = {};
  uint32_t right_child = 0;  // node index, or kCheckLeaf | subsector index
  uint32_t left_child = 0;
};
inline constexpr uint32_t kCheckLeaf = 0x80000000u;

// The working records of vanilla on-disk records.
CheckLine validate_line_of(const LineDef& l);
CheckSeg validate_seg_of(const Seg& s);
CheckSubsector validate_subsector_of(const SSector& s);
CheckNode validate_node_of(const Node& n);

// A GL seg: its ends as indices into VERTEXES followed by the GL vertices
// (own index i, or VERTEXES's count + GL vertex j), its linedef
// (-1 for a miniseg), side, and partner (-1 for none).
struct GlSeg {
  int64_t v1 = 0;
  int64_t v2 = 0;
  int32_t linedef = -1;
  int32_t side = 0;
  int64_t partner = -1;
};

// The GL nodes beside a level's normal nodes, as read.
struct GlNodes {
  std::string marker;              // its marker's name; empty when the level has none
  int version = 0;                 // 2 or 5
  size_t own_vertices = 0;         // VERTEXES's count: the first GL vertex's index
  std::string marker_fault;        // why the marker does not belong to the level; empty when it does
  std::vector<int32_t> vertices;   // GL_VERT: x, y of each, in 16.16 fixed point
  std::vector<GlSeg> segs;
  std::vector<CheckSubsector> subsectors;
  std::vector<CheckNode> nodes;
};

// One level's lumps as records in host order.
struct LevelLumps {
  std::string name;            // "E1M1", as the file names it (unprintable bytes escaped)
  std::vector<Vertex> things;  // where each of its THINGS stands
  std::vector<CheckLine> linedefs;
  std::vector<SideDef> sidedefs;
  std::vector<Vertex> vertices;
  std::vector<int32_t> exact_vertices;  // x, y of each vertex in 16.16 where extended nodes give split vertices exactly; else empty
  std::vector<CheckSeg> segs;
  std::vector<CheckSubsector> ssectors;
  std::vector<CheckNode> nodes;
  std::vector<uint16_t> blockmap;
  size_t sector_count = 0;               // records in SECTORS
  bool has_sides = true;                 // false when SIDEDEFS and SECTORS are not given: no sector grid
  bool has_blockmap = true;              // false for a patch level, which has none
  bool seg_fields = true;                // the segs carry their angle and offset (extended nodes leave them to the engine)
  std::vector<std::string> lump_faults;  // lumps of a size no record fits
  std::vector<std::string> unchecked;    // what the reader found but does not judge (GL nodes of another version), and why
  bool hexen = false;                    // read in the Hexen format: the marks below are its own
  std::vector<ThingMark> thing_marks;    // per thing (Hexen)
  std::vector<LineMark> line_marks;      // per linedef (Hexen)
  GlNodes gl;                            // judged when gl.marker is not empty
  bool gl_only = false;                  // no SEGS, SSECTORS or NODES beside its GL nodes: those are judged alone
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

// One grid of points walked through the NODES.
struct GridReport {
  int64_t step = 0;    // map units between neighbouring points; 0 when the grid was not walked
  int64_t points = 0;  // points located and judged
};

struct LevelReport {
  std::string name;
  std::string not_checked;                               // why the level was not judged at all; empty when it was
  std::vector<std::string> unchecked;                    // parts of a judged level left unjudged, each with why
  std::map<std::string, FaultKind, std::less<>> faults;  // by kind
  std::map<std::string, FaultKind, std::less<>> notes;   // by kind; not counted as faults
  GridReport half_grid;                                  // points at 8k + 0.5
  GridReport integer_grid;                               // points at 8k, where things stand
  int64_t things = 0;                                    // records in THINGS
  int64_t things_judged = 0;                             // of them, those located and judged
  bool hexen = false;                                    // a Hexen-format level: its polyobjects were judged
  int64_t polyobjects = 0;                               // polyobjects the level marks
  int64_t polyobjects_whole = 0;                         // of them, those whose area lies whole in one subsector
  int gl_version = 0;                                    // the version of the GL nodes judged; 0 for none
  int64_t gl_points = 0;                                 // grid points tested against their GL subsector
  int64_t fault_count() const;
  int64_t note_count() const;
  int64_t faults_of(const std::string& kind) const;  // 0 when there are none of that kind
  int64_t notes_of(const std::string& kind) const;
  int64_t grid_points() const { return half_grid.points + integer_grid.points; }
  bool checked() const { return not_checked.empty(); }
  bool checked_in_full() const { return not_checked.empty() && unchecked.empty(); }
  std::string text() const;  // one summary line, then one line per kind with its examples
};

struct ValidateReport {
  std::string error;                     // the file could not be read as a WAD or a patch file
  std::vector<LevelReport> levels;       // every level of the file, judged or not
  std::vector<std::string> passed_over;  // marker names that begin no level, each with why
  int64_t fault_count() const;  // faults of all levels, plus 1 for an error
  int64_t note_count() const;
  int64_t grid_points() const;
  size_t levels_checked() const;  // levels judged (in full or in part)
  // The faults or notes of all levels by kind: counts summed, the first
  // examples kept (each led by its level's name).
  std::map<std::string, FaultKind> faults_by_kind(size_t examples = 3) const;
  std::map<std::string, FaultKind> notes_by_kind(size_t examples = 3) const;
  // The verdict: 1 when there is a fault an engine meets (or the file
  // cannot be read), else 3 when some level, or a part of one, was not
  // judged (or the file holds no level), else 0; notes never count.
  int exit_status() const;
  // The levels' texts, the totals by kind, and last a line with the totals.
  std::string text() const;
};

// The names of the kinds of fault and note that callers and tests look for.
namespace validate_kind {
inline constexpr const char* kBeyondWrittenLine = "seg beyond a written partition line";
inline constexpr const char* kBeyondByRounding = "seg beyond a written partition line by a split vertex's rounding";
inline constexpr const char* kEmptySubsector = "subsector without segs";
inline constexpr const char* kBlockMissing = "BLOCKMAP line missing from a block";
inline constexpr const char* kBlockFar = "BLOCKMAP line in a block it does not come near";
inline constexpr const char* kNotConvex = "subsector not convex";
inline constexpr const char* kNodeBox = "node box misses its subtree";
inline constexpr const char* kNoteMapVertex = "seg end within a unit beyond a written line: map vertex";
inline constexpr const char* kNoteSplitVertex = "seg end within a unit beyond a written line: split vertex";
inline constexpr const char* kNoteLeaf = "seg end within a unit beyond a line of its own subsector";
inline constexpr const char* kPolyobjectCut = "polyobject cut by a partition line at its spawn spot";
inline constexpr const char* kNotePolyobject = "polyobject whose lines, anchor or spawn spot are missing or do not fit";
inline constexpr const char* kGlMarker = "GL marker of another level";
inline constexpr const char* kGlSegVertex = "GL seg vertex index";
inline constexpr const char* kGlSegLinedef = "GL seg linedef index";
inline constexpr const char* kGlSegSide = "GL seg side";
inline constexpr const char* kGlPartnerIndex = "GL seg partner index";
inline constexpr const char* kGlSubsectorRange = "GL subsector seg range";
inline constexpr const char* kGlTree = "GL tree not the normal tree";
inline constexpr const char* kGlChildIndex = "GL node child index";
inline constexpr const char* kGlReach = "GL node or subsector not reached once";
inline constexpr const char* kGlNotClosed = "GL subsector not closed";
inline constexpr const char* kGlNotConvex = "GL subsector not convex";
inline constexpr const char* kGlPartnerNotMutual = "GL partner not mutual";
inline constexpr const char* kGlPartnerStretch = "GL partner not on the same stretch reversed";
inline constexpr const char* kGlOverlap = "GL subsectors that overlap";
inline constexpr const char* kGlNotCovered = "normal seg not covered end to end by GL segs";
inline constexpr const char* kGlStraySeg = "GL seg on no normal seg of its subsector";
inline constexpr const char* kGlPointOutside = "grid point outside the GL subsector of its leaf";

// The kinds of each set of points located through the NODES: the two
// grids and the level's things.
struct PointKinds {
  const char* wrong;       // fault: located in another sector than the linedefs enclose it in
  const char* unsettled;   // note: the linedefs do not settle its sector
  const char* rounded;     // note: within a unit of a linedef, beyond its rounded seg pieces, in the sector across
  const char* leak_map;    // note: a wrong point leaking past a map vertex within a unit of a written line
  const char* leak_split;  // note: the same past a split vertex
};
inline constexpr PointKinds kHalfGrid = {
    "point in the wrong sector, half-unit grid",
    "point the linedefs do not settle, half-unit grid",
    "point beyond a linedef's rounded seg pieces, half-unit grid",
    "wrong-sector point leaking past a map vertex within a unit of a written line, half-unit grid",
    "wrong-sector point leaking past a split vertex within a unit of a written line, half-unit grid",
};
inline constexpr PointKinds kIntegerGrid = {
    "point in the wrong sector, integer grid",
    "point the linedefs do not settle, integer grid",
    "point beyond a linedef's rounded seg pieces, integer grid",
    "wrong-sector point leaking past a map vertex within a unit of a written line, integer grid",
    "wrong-sector point leaking past a split vertex within a unit of a written line, integer grid",
};
inline constexpr PointKinds kThings = {
    "thing in the wrong sector",
    "thing the linedefs do not settle",
    "thing beyond a linedef's rounded seg pieces",
    "wrong-sector thing leaking past a map vertex within a unit of a written line",
    "wrong-sector thing leaking past a split vertex within a unit of a written line",
};
}  // namespace validate_kind

// Checks one level.
LevelReport validate_level(const LevelLumps& level, const ValidateOptions& options = {});

// Checks every level of a WAD image: every entry that begins a level
// shape (wadfile_levels), whatever its name, in the Doom or the Hexen
// format, its NODES vanilla or extended (XNOD, ZNOD). A level in a format
// this checker does not read (UDMF, extended GL nodes in NODES), and one
// without nodes, is reported as not checked, with why; a marker name
// that begins no level is listed as passed over. Levels whose lumps are
// the same entries' bytes as an earlier level's are judged once.
ValidateReport validate_wad(const std::vector<uint8_t>& image, const ValidateOptions& options = {});

// Checks a WAD image or, when it does not begin with "IWAD" or "PWAD", the
// level of a patch file.
ValidateReport validate_file(const std::vector<uint8_t>& bytes, const ValidateOptions& options = {});

// Takes the lumps of the level `found` of a WAD image whose directory is
// `entries`, decoding every record from little-endian bytes (THINGS and
// LINEDEFS in the Hexen format when `found` is a Hexen level) into the
// working records; extended nodes (XNOD, ZNOD) fill them as vanilla ones do,
// with the split vertices rounded and the segs' angles and offsets worked
// out (and left unjudged). Returns false, with the reason in *not_checked,
// for a level this checker does not judge (extended GL nodes in NODES, no
// nodes at all).
bool validate_level_lumps(const std::vector<uint8_t>& image, const std::vector<WadEntry>& entries,
                          const WadLevelFound& found, LevelLumps* level, std::string* not_checked);

// Reads the THINGS, LINEDEFS, SIDEDEFS, VERTEXES, SEGS, SSECTORS, NODES and
// SECTORS of a patch file (the level has no BLOCKMAP). Returns false with a
// reason in *error when a record line does not hold its fields.
bool validate_patch_level(const std::string& text, LevelLumps* level, std::string* error);

// The text of each section of a patch file (header line and record lines,
// without the separators), by section type; a repeated type is appended.
std::map<int, std::string> validate_patch_sections(const std::string& text);
