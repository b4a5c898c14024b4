// Putting a file image on disk as the file a path names, never leaving the
// target without one complete copy of either version, and the two
// questions a run asks of its output before it builds: is it the input,
// and could it be written. Every file system operation goes through an
// IoSeam, so tests can make any one of them fail.
#pragma once

#include <string>
#include <vector>

#include "base/io_seam.h"
#include "file/file_image.h"

// What a commit has to say besides its result.
struct CommitReport {
  std::string error;                  // set when the commit failed: names the file, says what is where
  std::vector<std::string> warnings;  // one line each: what did not stop the commit (an owner not kept)
  std::string kept;                   // set when a complete new file was left beside the target
};

// The name, beside a target with several hard links, under which the
// complete new file waits while it is copied into the target, and stays
// when that copy is interrupted: "<target>.tolvabsp-new".
constexpr const char* kCommitKeptSuffix = ".tolvabsp-new";
// The hidden temporary name a new file has, in the target's folder, from
// the moment it is complete until it is renamed over the target (or, where
// the file system has no unnamed files, while it is written): ".tolvabsp-"
// and six letters or digits.
constexpr const char* kCommitTempPrefix = ".tolvabsp-";

// Puts the bytes of `image` on disk as the file that `path` names, through
// `io`, never leaving the target without one complete copy of either version:
// - The target is the file the path resolves to (a symbolic link stays a
//   link). A device or other file that is not a regular file is written
//   directly; a folder is refused.
// - A regular file with one link, or a new file: the bytes go to an
//   unnamed file in the target's folder (a named temporary file where the
//   file system has no unnamed files), which takes the target's owner,
//   group and permission bits (a new file: 0666 less the umask), is synced,
//   named and renamed over the target; the folder is synced.
// - A regular file with several links keeps its inode: the complete new
//   file is first written and synced beside it under <target>.tolvabsp-new,
//   the target's new size is reserved, the bytes are copied into the target,
//   which is synced and cut to size, and the copy is removed.
// When the new file cannot be made beside the target the commit fails and
// the target is left alone; it never falls back to overwriting. Returns
// false with report->error set on any failure: up to the rename (for several
// links: until the first byte reaches the target) the target is unchanged and
// nothing is left beside it; after that the target is the new file, or, for
// several links, the complete new file is report->kept and the error says so.
// SIGINT, SIGTERM and SIGHUP during the commit remove a named temporary file
// (or, while the copy into a linked target runs, say on standard error where
// the complete file is) and then end the program with that signal.
// An owner or group that cannot be kept is a warning in report->warnings.
// REQUIRES: one commit at a time in the process.
bool file_commit(const std::string& path, const FileImage& image, CommitReport* report, IoSeam& io = io_system());
// The same commit on the real file system; warnings go to standard error
// through the console stream, the error (if any) to *error.
bool file_commit(const std::string& path, const FileImage& image, std::string* error);

// True when `a` and `b` name the same existing file (by any path or link).
bool file_same(const std::string& a, const std::string& b, IoSeam& io = io_system());

// True when `path` could be opened for writing without truncating it: an
// existing file is opened for writing and closed, a missing one needs a
// writable folder.
bool file_writable(const std::string& path, IoSeam& io = io_system());
