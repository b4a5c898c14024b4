// A run's hold on the file it will replace, from before it reads until it
// ends: an advisory lock on the file's inode, so that two runs on one file
// by whatever names or hard links meet, and the identity of the file as it
// was read, so that the commit can refuse to replace a file that someone
// else changed in the meantime (file_commit, file/commit.h). Taking the
// hold also clears away what runs that died left beside the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/io_seam.h"

// What a file was when the run read it: which inode, how long, and when
// it last changed. A file that did not exist is its own identity: the
// commit then refuses a file that has appeared under the name.
struct FileIdentity {
  bool exists = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;

  static FileIdentity of(const IoStat& st);
  // True when `st` is this very file, unchanged.
  bool same(const IoStat& st) const;
};

// How long a run waits for another run on the same file to end before it
// gives up: one minute.
constexpr int64_t kClaimWaitMs = 60 * 1000;

struct ClaimReport {
  std::string error;                  // set when the hold was refused: names the file, says why
  std::vector<std::string> warnings;  // one line each: the file system has no locks; a leftover that stays
  std::vector<std::string> removed;   // the leftovers removed, by their paths
};

class FileClaim {
 public:
  explicit FileClaim(IoSeam& io = io_system()) : io_(io) {}
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  ~FileClaim() = default;  // the lock goes with the handle

  // Takes the hold on the file that `path` names (its symbolic links
  // followed), for this object's lifetime:
  // - a regular file is locked; while another run holds it, `waiting` is
  //   called once with a line to show, and the lock is asked for again every
  //   tenth of a second for up to `wait_ms`; then the hold is refused. A
  //   file replaced by another run while this one waited is locked anew
  //   under its name. On a file system without locks a warning says so and
  //   the run goes on.
  // - once locked, the temporary files of runs on that file that died
  //   (file_is_temp_of, file/target.h) are removed, each named in
  //   report->removed; the complete copy a run left as <file>.tolvabsp-new
  //   is never touched.
  // - a missing file, a pipe or a device is not locked, nor a file this
  //   process may not read or a path it cannot examine (the run's read or
  //   its commit then says why).
  // Returns false with report->error set when the file cannot be locked
  // for another reason, or the wait ran out.
  bool take(const std::string& path, ClaimReport* report, const std::function<void(const std::string&)>& waiting,
            int64_t wait_ms = kClaimWaitMs);

  // The file as it was when the hold was taken; null for a pipe or device
  // or a path that could not be examined (nothing to compare).
  const FileIdentity* identity() const { return checked_ ? &identity_ : nullptr; }
  bool locked() const { return lock_ != nullptr; }

 private:
  // Removes the temporary files of dead runs on `base` from `folder`.
  void clear_leftovers(IoHandle folder, const std::string& folder_path, const std::string& base,
                       ClaimReport* report);

  IoSeam& io_;
  std::unique_ptr<IoFile> lock_;  // the locked file, open for reading
  FileIdentity identity_;
  bool checked_ = false;  // identity_ is worth comparing at the commit
};

// Takes the hold on the real file system for the run of the program: the
// wait line and the warnings go to standard error. Returns false after the
// reason on standard error.
bool file_claim_for_run(FileClaim* claim, const std::string& path);
