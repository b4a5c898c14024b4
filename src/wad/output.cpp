#include "wad/output.h"

#include <utility>

#include "file/commit.h"
#include "formats/patch.h"
#include "wad/wad.h"

LevelOutput::LevelOutput(Kind kind, FileImage& input, std::string output_name, const FileIdentity* expected)
    : kind_(kind),
      input_(input),
      output_name_(std::move(output_name)),
      expected_(expected),
      // Named as the input: the levels read back from it are the levels of
      // the file the run was given.
      separate_(input.name(), {}) {}

FileImage& LevelOutput::source() { return kind_ == Kind::kWadSeparate && written_ ? separate_ : input_; }

bool LevelOutput::writable() const { return file_writable(output_name_); }

bool LevelOutput::write(LevelWorkspace& winfo, const Level& level, std::string* error) {
  bool fits = false;
  switch (kind_) {
    case Kind::kPatch: {
      FileImage text(output_name_, {});
      if (!patch_write(winfo, level, text)) {
        *error = output_name_ + ": there is no level to write";
        return false;
      }
      return file_commit(output_name_, text, error, expected_);
    }
    case Kind::kWadInPlace:
      fits = wad_write_lumps(winfo, input_, input_, true);
      break;
    case Kind::kWadSeparate:
      // The first level packs the whole file; the image refers to the input's bytes.
      fits = written_ ? wad_write_lumps(winfo, separate_, separate_, true)
                      : wad_write_lumps(winfo, input_, separate_, false);
      break;
  }
  winfo_ = &winfo;
  if (!fits) {
    // Nothing of this run reaches the disk: the half-written image is dropped.
    written_ = false;
    *error = output_name_ + ": the level does not fit in a WAD file; nothing is written";
    return false;
  }
  written_ = true;
  return true;
}

bool LevelOutput::commit(std::string* error) {
  if (!written_) return true;
  written_ = false;
  FileImage& image = kind_ == Kind::kWadInPlace ? input_ : separate_;
  if (winfo_ != nullptr) wad_write_directory(*winfo_, image);
  if (kind_ == Kind::kWadInPlace) return file_commit(input_.name(), input_, error, expected_);
  return file_commit(output_name_, separate_, error, expected_);
}
