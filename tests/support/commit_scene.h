// The scenes of the commit's fault sweeps: the ways of committing a real
// rewrite (in place, a separate output, a hard-linked target, a patch
// file), each laid out in a folder, committed, and the folder checked
// against what must be there before, after, or past the point of no return.
// Used by the sweep through each platform's seam (commit_sweep_test) and by
// the POSIX commit tests (commit_test).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "file/claim.h"
#include "file/commit.h"
#include "file/file_image.h"
#include "support/fixture.h"
#include "support/io_faults.h"

using Names = std::vector<std::string>;

Bytes scene_read_file(const std::filesystem::path& path);
void scene_write_file(const std::filesystem::path& path, const Bytes& bytes);
// The names in the folder, sorted.
Names scene_listing(const std::filesystem::path& dir);

// The old and new bytes of a real rewrite: the sample WAD and a patch file,
// before and after the program built them (empty when the program failed).
struct Versions {
  Bytes old_wad, new_wad, old_patch, new_patch;
};
const Versions& scene_versions();

// One way of committing: what is on disk before, and what the commit puts there.
struct Case {
  const char* name;
  enum Kind { kInPlace, kSeparateNew, kSeparateOver, kLinked, kPatch } kind;
  bool shorter;  // the new file is shorter than the old one (a cut to size is needed)
  bool pieces;   // the new file is an image of many extents, written out in several pieces
  bool from_file = false;  // most of the new file's extents refer to the old file (or the input), unread
};
extern const std::vector<Case> kCases;

constexpr const char* kTarget = "level.wad";
constexpr const char* kOtherLink = "other-name.wad";  // the second link of a linked target
constexpr const char* kInput = "input.wad";           // the input beside a separate output
constexpr const char* kAttribute = "user.tolvabsp-test";  // an attribute the target carries
constexpr const char* kAttributeValue = "kept";

// The value of the extended attribute `name` of the file at `path`, "" when
// none (always "" where the system has no such attributes).
std::string scene_attribute(const std::string& path, const char* name);
// Whether the file system of the tests' temporary folder keeps user.*
// attributes; said once when it does not.
bool scene_attributes_here();

class Scene {
 public:
  // `keeps_attributes`: the seam of the commit copies extended attributes.
  Scene(const Case& c, const std::filesystem::path& dir, bool keeps_attributes = true);

  // Lays out the folder as it is before the commit.
  void lay_out() const;
  Names names_before() const;
  Names names_after() const;
  std::string target() const { return (dir_ / kTarget).string(); }
  std::string input() const { return (dir_ / kInput).string(); }
  // The target as a run that read it now would expect it at its commit.
  FileIdentity identity() const;
  std::string kept() const { return target() + kCommitKeptSuffix; }
  bool linked() const { return case_.kind == Case::kLinked; }

  // The folder exactly as before: nothing changed, nothing added.
  void expect_untouched() const;
  // The commit is done: the target is the new file, nothing else is there.
  void expect_new() const;
  // Past the point of no return, for a failure reported in `report`.
  void expect_reported_after(const CommitReport& report) const;

  const Bytes& old_bytes() const { return old_; }
  const Bytes& new_bytes() const { return new_; }
  const FileImage& new_image() const { return image_; }  // what the commit puts on disk: new_bytes()

 private:
  bool attributes_laid() const;
  void expect_input_kept() const;
  // The new image of a case from_file: the file laid out, referred to.
  FileImage image_from_file() const;

  const Case& case_;
  std::filesystem::path dir_;
  bool keeps_attributes_;
  Bytes old_, new_;
  mutable FileImage image_;  // a case from_file makes it anew with each lay-out
};

// The number of the last call that may fail with the target left alone: the
// rename over it, or, for a linked target, the first write into it (a write
// that fails has written nothing).
int64_t scene_last_untouched_call(const IoFaults& dry, bool linked);
// The calls a seam saw, one after the other, the faulted one marked "!".
std::string scene_trace(const IoFaults& io);
