// Where a run's rebuilt levels go. One object per run knows the kind of
// output and the image(s) it writes: a patch file (written to disk level by
// level), a WAD rewritten in place (the input's image, put on disk once, at
// the end), or a separate WAD (an image of its own that collects every
// level, put on disk once, at the end). The driver decides the kind.
//
// An image is a list of extents that refer to the input's bytes and to the
// rebuilt lumps; commit() writes them out through file_commit.
#pragma once

#include <string>

#include "file/claim.h"
#include "file/file_image.h"
#include "model/level.h"
#include "wad/workspace.h"

class LevelOutput {
 public:
  enum class Kind { kPatch, kWadInPlace, kWadSeparate };

  // An output of `kind` named `output_name` (for kWadInPlace the input's
  // own name). With `expected` (the output as the run found it,
  // file/claim.h), the commit refuses to replace a file that is no longer
  // that one.
  // REQUIRES: `input` (the loaded input, named by its path) and `expected`
  // outlive this object.
  LevelOutput(Kind kind, FileImage& input, std::string output_name, const FileIdentity* expected = nullptr);
  LevelOutput(const LevelOutput&) = delete;
  LevelOutput& operator=(const LevelOutput&) = delete;

  Kind kind() const { return kind_; }

  // The image that holds the file as the levels written so far have left
  // it, which the next level is read from: the input, except for a separate
  // WAD that already holds a level, which collects every level.
  FileImage& source();

  // True when the output could be opened for writing now, without
  // truncating it (nothing is created or changed).
  bool writable() const;

  // Writes the level in hand: a patch file from `level`, put on disk at
  // once; a WAD from `winfo` (wad_write_lumps), into its image, whose
  // directory commit() writes. Returns false with
  // a reason naming the file in *error when the patch file cannot be put on
  // disk, or when the level does not fit in a WAD file; a WAD output then
  // drops every level written, so that commit() writes nothing.
  bool write(LevelWorkspace& winfo, const Level& level, std::string* error);

  // Puts the WAD image on disk, once, when a level was written into it,
  // with the directory of the workspace the levels were written from;
  // nothing for a patch file.
  // REQUIRES: that workspace still lives and holds no level in hand. Returns false with a reason in *error; the
  // file is then left as it was whenever file_commit could replace it
  // atomically.
  bool commit(std::string* error);

  // True when a WAD image holds levels that commit() would put on disk.
  bool pending() const { return written_; }

 private:
  Kind kind_;
  FileImage& input_;
  std::string output_name_;
  const FileIdentity* expected_;
  FileImage separate_;    // the separate WAD's image
  LevelWorkspace* winfo_ = nullptr;  // the workspace of the levels written
  bool written_ = false;  // a WAD image holds a level that is not on disk yet
};
