// The level protocol: what a caller (the driver, the tools, the benchmarks)
// asks of the level files, so that none of them touches the workspace's
// fields. Load the input (refusing what cannot be built safely), tell its
// kind, then search it: a LevelSearch reads the directory (or the patch
// file's level) once into the list of levels the request names, hands them
// out one by one as level models (with the lumps an editor leaves out
// added), reads any of them ahead for a build on another thread, and
// installs the rebuilt lumps of the level in hand by name. The writing is
// LevelOutput's (wad/output.h).
//
// The first sketch of the rooms left these steps to the driver, field by
// field, and read the directory again for every level; they live here now,
// beside the workspace they keep in step, and the directory is read once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/file_image.h"
#include "model/build_input.h"
#include "model/level.h"
#include "wad/levels.h"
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
// a device) when it is to be rewritten. A regular file is not read: the
// image refers to it (file_open_image, file/load.h). A stream with a
// separate output is read into memory as far as its first bytes call for:
// a WAD to the end of its directory (refused when its header puts that past
// `limit`), a patch file's text to its end (refused past `limit` bytes),
// anything else no further than its first four bytes, for the kind to
// refuse. A file left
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

// What a step of the search had to say besides its result, each line
// without newline and naming the file: warnings about markers that are not
// levels and about levels in a format this program does not build (in
// directory order), notes about the level found (lumps added, a REJECT
// replaced), and the reason a file was refused.
struct ReadReport {
  std::vector<std::string> warnings;
  int32_t refused = 0;             // levels passed over for their format (UDMF) or records (Hexen ones of a wrong size)
  struct Skipped {
    std::string name;     // as messages show it
    std::string format;   // "Hexen", "UDMF"
    std::string refused;  // non-empty: passed over for its records, not its format, and why
  };
  std::vector<Skipped> skipped;    // those levels, in directory order
  std::vector<std::string> notes;  // the level found: what was done to it
  LevelTaken taken;                // the same, for a message that says it was undone
  std::string error;               // non-empty: the file is refused
};

// What one step of the search found.
enum class LevelNext {
  kFound,   // a level is in hand and described
  kNoMore,  // no further level after the ones found ("no more levels")
  kNone,    // no level at all, or the file was refused (the report says why)
};

// What the builders read of `level`, as the codec of its format makes it.
BuildInput level_build_input(const Level& level);

// One search of one input for the levels a request names, through a
// workspace the caller owns: from each level handed out until it is
// written or dropped, the workspace holds that level in hand. Two searches
// of two inputs with two workspaces go on side by side.
class LevelSearch {
 public:
  // Reads what the search needs of `input` once: a WAD's header and
  // directory (into `winfo`), judged into the list of markers the request
  // names; a patch file's one level (a MAPnn request finds none: patch
  // files hold E#M# levels). A file that is refused is refused by the
  // first next(). With `read_ahead`, the input's bytes as they are now are
  // kept for read_ahead() when there is more than one level to build.
  // REQUIRES: kind is kWad or kPatch, as told of `input`; `winfo` outlives
  // the search and no other search uses it.
  LevelSearch(FileImage& input, InputKind kind, LevelRequest request, LevelWorkspace& winfo, bool read_ahead = false);
  LevelSearch(const LevelSearch&) = delete;
  LevelSearch& operator=(const LevelSearch&) = delete;

  // The number of levels the search hands out: every WAD level of the name
  // asked for whose entries make a Doom-format or a Hexen-format level
  // (WadShape::buildable); a patch file's level, if it is the one asked for.
  size_t count() const { return count_; }

  // What a build reads of level `index` (0 to count() - 1, in directory
  // order) as the input was when the search began. Safe to call from any
  // thread while the search goes on: it reads only the bytes kept then.
  // The level the search later hands out under that index may differ
  // (levels whose entries share lumps with one an earlier pass rewrote).
  // REQUIRES: the search was made with read_ahead; 1 < count(); index <
  // count().
  BuildInput read_ahead(size_t index) const;

  // True when `now`, what a build reads of the level handed out under
  // `index`, is what read_ahead(index) reads: a build made ahead of that
  // level is then this level's own build.
  // REQUIRES: as read_ahead.
  bool reads_as_ahead(size_t index, const BuildInput& now) const;

  // Hands out the next level: for a WAD the next level of the list, read
  // from `source` (the file as the passes before have left it), with a
  // warning in *report for each marker passed over on the way that is not
  // a level or is a level in another format; its name, format, LINEDEFS and
  // VERTEXES (and a Hexen-format level's THINGS, which mark its
  // polyobjects) are in *level (the writer carries its other lumps from the
  // file). For a patch file its level, every record in *level. On kFound
  // *index is the level's number in the list. The first call on a file that
  // was refused returns kNone with report->error saying why. `report` may be
  // null.
  // REQUIRES: the level handed out before, if any, was written or dropped;
  // for a WAD, `source` holds the file the workspace describes.
  LevelNext next(FileImage& source, Level* level, size_t* index, ReadReport* report = nullptr);

  // Makes `lump` the level in hand's lump of its name: in the workspace's
  // directory for a WAD (a name the level has no lump of is added after its
  // last lump), in `level` for a patch file (formats/doom.h's
  // doom_decode_lump), where the writer takes it from.
  // REQUIRES: `level` is the level in hand, as next() gave it.
  void install(Level& level, NamedLump lump);

  // Installs a GL set (its marker first) after the level in hand of a WAD
  // (wad_install_gl), replacing the set of the same marker already there.
  // Nothing for a patch file, which holds no GL nodes.
  // REQUIRES: as install.
  void install_gl(std::vector<NamedLump> lumps);

  // True when the level in hand of a WAD is followed by a GL set under the
  // marker `marker` (wad_level_gl_marker).
  bool has_gl(const std::string& marker) const;

  // Forgets the level in hand, which is not to be written: the file stays
  // as it was, and the next level is handed out as if it had never been
  // taken.
  void drop();

 private:
  // A level of the list: its marker's shape, its format, and where the
  // lumps a build reads lay when the search began.
  struct Listed {
    size_t shape;  // index into shapes_
    LevelFormat format;
    DirEntry linedefs;
    DirEntry vertexes;
    DirEntry things;  // read for a Hexen-format level only
  };

  std::string file_;  // the input's name, for messages
  InputKind kind_;
  LevelWorkspace& winfo_;
  std::string error_;              // the reason the file is refused, until the first next() reports it
  std::vector<WadShape> shapes_;   // every marker the request names, judged
  std::vector<Listed> levels_;     // those that are levels, in directory order; let go at the end unless kept_
  size_t count_ = 0;               // levels_.size() as the search began
  std::optional<FileImage> kept_;  // the input as it was, for read_ahead
  size_t next_shape_ = 0;          // the first shape next() has not passed
  size_t next_level_ = 0;          // the first level next() has not handed out
  int64_t shift_ = 0;              // entries the levels written so far were given
  bool found_ = false;             // a level was handed out
  bool patch_found_ = false;       // a patch file's level is the one asked for
  Level patch_level_;              // a patch file's level, until it is handed out
};
