// The levels of a WAD directory. Which entries are level markers; what the
// entries after a marker make of it (a level, a level in a format this
// program does not build, or no level at all, and why); and the level in
// hand of a workspace (wad/workspace.h): taking it (the lumps an editor
// leaves out added at their places, a REJECT too short for its sectors
// replaced), loading its lumps, installing rebuilt ones by name, and
// forgetting it again when it is not written.
//
// A level is its marker and the named lumps after it: THINGS, LINEDEFS,
// SIDEDEFS, VERTEXES, SEGS, SSECTORS, NODES, SECTORS, REJECT, BLOCKMAP,
// each at most once and in that order, up to the first entry that carries
// none of these names. A lump installed under another name is added after
// the level's last lump, which is where a format puts lumps of its own.
//
// The first sketch addressed a level's lumps by their position after the
// marker; the positions below remain only as the order of the ten names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file/file_image.h"
#include "model/build_input.h"
#include "model/level.h"
#include "wad/records.h"
#include "wad/workspace.h"

constexpr int kLevelEntries = 11;  // a marker and its ten lumps

// The place of each lump in a level that has all ten.
enum LevelPosition {
  kPosMarker = 0,
  kPosThings = 1,
  kPosLinedefs = 2,
  kPosSidedefs = 3,
  kPosVertexes = 4,
  kPosSegs = 5,
  kPosSsectors = 6,
  kPosNodes = 7,
  kPosSectors = 8,
  kPosReject = 9,
  kPosBlockmap = 10,
};

// The lump names of a level by position (position 0, the marker, has the
// level's own name, "" here).
extern const char* const kLumpNames[kLevelEntries];

// The position (THINGS 1 to BLOCKMAP 10) of the lump name, or 0 for any
// other name.
int32_t wad_lump_position(std::string_view name);

// The bytes a REJECT lump has for a level of `sectors` sectors: one bit for
// each ordered pair of sectors, rounded up to whole bytes.
constexpr int64_t lump_reject_size(int64_t sectors) { return (sectors * sectors + 7) / 8; }

// The most sectors for which a REJECT is made or replaced: as many as a
// sidedef's 16-bit sector number can name (a REJECT of 512 MiB).
constexpr int64_t kRejectMostSectors = 65536;

// True when the eight name bytes are exactly a level marker: "E#M#" (one
// digit each) or "MAP" and two digits from 01 to 99, the rest of the name
// zero bytes. Stores the name as text, and its numbers: the two digits of
// E#M#, or 0 and nn for MAPnn.
bool wad_marker(const char (&name)[8], std::string* text, int32_t* episode, int32_t* mission);

// What the entries after a marker make of it.
struct WadShape {
  // kLevel and kHexen are levels this program builds (Doom and Hexen
  // format), unless `refusal` says why one is not.
  enum class Kind { kLevel, kNotALevel, kHexen, kUdmf };
  // Why a marker is not a level.
  enum class Fault { kNone, kNoLumpAfter, kNothingAfter, kRepeats, kOutOfOrder, kLacks };

  Kind kind = Kind::kNotALevel;
  size_t marker = 0;           // directory index of the marker
  std::string marker_name;     // its name as a message shows it
  std::string name;            // the level's name as messages show it: "E1M1", "MAP07", "E1M1BAK"
  int32_t episode = 0;         // its numbers, as wad_marker gives them (0 for other names)
  int32_t mission = 0;
  int64_t at[kLevelEntries];   // directory index of each position's lump, -1 where it is missing
  size_t end = 0;              // the entry after the level's own lumps
  Fault fault = Fault::kNone;  // kNotALevel: why
  size_t fault_entry = 0;      // the entry at fault (kNoLumpAfter, kRepeats, kOutOfOrder)
  std::string fault_name;      // its name as a message shows it
  size_t repeated = 0;         // kRepeats: the entry it repeats
  std::string repeated_name;
  int32_t comes_after = 0;     // kOutOfOrder: the position of the lump it follows
  std::string lacks;           // kLacks: the lumps missing, "A, B and C"
  std::string refusal;         // kHexen: why its records cannot be read (a lump of a size no record fits); empty when they can

  // A level this program builds.
  bool buildable() const { return (kind == Kind::kLevel || kind == Kind::kHexen) && refusal.empty(); }
};

// Every marker of `dir` named `requested` (every marker when it is empty or
// "E0M0"), judged, in directory order. An exact E#M# or MAPnn name is a
// marker whatever follows it (a kNotALevel shape says why it begins no
// level); any other name (not empty, not a level lump's own name) is a
// marker only where it begins a level, of any format, and is compared with
// `requested` byte for byte. A marker's lumps are the entries
// after it that carry level lump names, each at most once and in the
// order above, up to the first entry that carries none (or BLOCKMAP, the
// last one). They make a level when THINGS, LINEDEFS, SIDEDEFS, VERTEXES
// and SECTORS are among them; BEHAVIOR right after them makes it a Hexen
// level (refused when its THINGS or LINEDEFS is no whole number of that
// format's records), and TEXTMAP right after the marker a UDMF level.
std::vector<WadShape> wad_shapes(const std::vector<DirEntry>& dir, std::string_view requested);

// The format of a level's records.
// REQUIRES: shape.kind is kLevel or kHexen.
LevelFormat wad_shape_format(const WadShape& shape);

// The warning for a marker that is not a level (kNotALevel), a level in a
// format this program does not build (kUdmf) or a level whose records it
// cannot read (a refusal), naming `file`, with every directory index
// `shift` entries beyond the shape's: where the entry is after the levels
// before it were given the lumps they lacked.
// REQUIRES: !shape.buildable().
std::string wad_shape_warning(const WadShape& shape, const std::string& file, int64_t shift);

// What taking a level changed of it, besides its notes.
struct LevelTaken {
  std::string added;           // the lumps it lacked and was given, "A, B and C"; empty for none
  bool reject_replaced = false;  // a REJECT too short for its sectors was replaced
};

// Makes the level of `shape` the level in hand of `winfo`, whose directory
// holds it `shift` entries beyond the shape's indices: gives it every lump it
// lacks, inserted at its place (empty, a REJECT zero-filled at its size for
// the level's sectors, all marked for writing), replaces a REJECT shorter
// than its sectors need by a zero-filled one of the right size (a longer
// one is kept), and sets its record counts. Returns the notes that say what
// was done, naming `file`, and sets *taken (when given) to what changed.
// REQUIRES: shape.buildable() and its indices, moved by `shift`, are
// those of winfo's directory; no level is in hand.
std::vector<std::string> wad_level_take(LevelWorkspace& winfo, const WadShape& shape, int64_t shift,
                                        const std::string& file, LevelTaken* taken = nullptr);

// Forgets the level in hand as if it had not been taken: the entries it was
// given are removed, every size is its size in the file again, and nothing
// is held in memory.
void wad_level_drop(LevelWorkspace& winfo);

// The directory index of the level in hand's lump named `name`, or -1.
int64_t wad_level_lump(const LevelWorkspace& winfo, std::string_view name);

// Reads the lump at directory index `index` from `image` (zeros where it
// would run past the end) into the workspace, unless it is in memory
// already, and returns its bytes.
// REQUIRES: index < winfo.dir_out.size(); the lump is not one the level in
// hand was given zero-filled (those are held as no bytes).
const std::vector<uint8_t>& wad_load(LevelWorkspace& winfo, const FileImage& image, size_t index);

// Makes `lump` the level in hand's lump of its name: its bytes, its size,
// marked for the writer to write from memory. A name the level has no lump
// of is added as a new entry after its last lump.
// REQUIRES: a level is in hand; the name has at most eight characters.
void wad_install(LevelWorkspace& winfo, NamedLump lump);

// The directory index of the GL set's marker named `marker` ("GL_E1M1",
// "GL_LEVEL") that follows the level in hand: right after its own lumps
// and the BEHAVIOR and SCRIPTS that may follow them. -1 when there is none.
int64_t wad_level_gl_marker(const LevelWorkspace& winfo, std::string_view marker);

// Installs the GL set `lumps` (its marker first, then its lumps) after the
// level in hand, where wad_level_gl_marker looks for it: a set already
// there under that marker has each of its lumps replaced by the lump of
// that name, in the order given; a lump it lacks is added at its place.
// REQUIRES: a level is in hand; lumps is not empty; every name has at most
// eight characters.
void wad_install_gl(LevelWorkspace& winfo, std::vector<NamedLump> lumps);
