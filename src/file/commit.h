// Putting a file image on disk as the file a path names, never leaving the
// target without one complete copy of either version, and the two
// questions a run asks of its output before it builds: is it the input,
// and could it be written. Every file system operation goes through an
// IoSeam, so tests can make any one of them fail.
#pragma once

#include <string>
#include <vector>

#include "base/io_seam.h"
#include "file/claim.h"
#include "file/file_image.h"

// What a commit has to say besides its result.
struct CommitReport {
  std::string error;                  // set when the commit failed: names the file, says what is where
  std::vector<std::string> warnings;  // one line each: what did not stop the commit (an owner not kept)
  std::string kept;                   // set when a complete new file was left beside the target
};

// The name, beside a target with several hard links, under which the
// complete new file waits while it is copied into the target, and stays
// when that copy is interrupted: "<target>.tolvabsp-new". No run removes it.
constexpr const char* kCommitKeptSuffix = ".tolvabsp-new";
// What the first bytes of a target with several hard links hold while the
// new bytes are copied into it: a run killed then leaves a file that no
// reader takes for a WAD or a patch file (the complete copy waits beside it).
constexpr char kCommitPartMark[] = "TOLVABSP-PART";
constexpr size_t kCommitPartMarkLength = sizeof kCommitPartMark - 1;

// Puts the bytes of `image` on disk as the file that `path` names, through
// `io`, never leaving the target without one complete copy of either version:
// - The target is the file the path resolves to (a symbolic link stays a
//   link). A pipe, device or other file that is not a regular file is
//   written straight through (a pipe without a reader waits for one); a
//   folder is refused.
// - With `expected` (the file as the run read it, file/claim.h), the commit
//   refuses, leaving the target as it is, when the target is no longer that
//   file (another inode, size or modification time; or there is a file
//   where there was none, or none where there was one), checked just
//   before the new file takes its place.
// - A regular file with one link, or a new file: the bytes go to an
//   unnamed file in the target's folder (a named temporary file where the
//   file system has no unnamed files: file_temp_name, file/target.h),
//   which takes the target's inode flags, owner, group, permission bits
//   (a new file: 0666 less the umask), ACL and extended attributes, is
//   synced, named and at once renamed over the target; the folder is
//   synced. Blocks of zeros the image holds in memory, and those of an
//   input with holes, are left as holes.
// - The ranges of the files the image refers to (FileSource) are copied
//   from those files, opened anew through `io`: inside the system where
//   the two offsets lie alike in their 4 KiB blocks and the system can copy
//   between the files (IoSeam::copy_range), else read and written through
//   a buffer; short ranges are read with the bytes around them. A file
//   referred to that is no longer the one the image was made from (another
//   inode, size or modification time), checked before the first byte and
//   again before the new file takes its place, fails the commit with the
//   target unchanged.
// - A regular file with several links keeps its inode (and so its
//   metadata): the complete new file is first written and synced beside it
//   under <target>.tolvabsp-new, the target's new size is reserved, the
//   target's first bytes become kCommitPartMark, the rest of the bytes are
//   copied in from that copy (never from the image, which may refer to the
//   target's own old bytes), the target is cut to size and synced, its first bytes are
//   written last and synced, and the copy is removed.
// When the new file cannot be made beside the target the commit fails and
// the target is left alone; it never falls back to overwriting. Returns
// false with report->error set on any failure: up to the rename (for several
// links: until the first byte reaches the target) the target is unchanged and
// nothing is left beside it; after that the target is the new file, or, for
// several links, the complete new file is report->kept and the error says so.
// SIGINT, SIGTERM and SIGHUP during the commit remove a named temporary file
// (or, while the copy into a linked target runs, say on standard error where
// the complete file is) and then end the program with that signal.
// An owner or group, an inode flag, or a security.*, trusted.* or other
// system attribute that cannot be kept is a warning in report->warnings;
// an ACL or a user.* attribute that cannot be copied fails the commit.
// Warnings are dropped when the commit fails with the target unchanged.
// REQUIRES: one commit at a time in the process.
bool file_commit(const std::string& path, const FileImage& image, CommitReport* report, IoSeam& io = io_system(),
                 const FileIdentity* expected = nullptr);
// The same commit on the real file system; warnings go to standard error
// through the console stream, the error (if any) to *error.
bool file_commit(const std::string& path, const FileImage& image, std::string* error,
                 const FileIdentity* expected = nullptr);

// True when `image` begins with kCommitPartMark: a file a run was killed
// in the middle of rewriting.
bool file_is_part_way(const FileImage& image);

// True when `a` and `b` name the same existing file (by any path or link).
bool file_same(const std::string& a, const std::string& b, IoSeam& io = io_system());

// True when `path` could be written, asked without opening it (so that a
// pipe's reader sees nothing): an existing file must be writable, a
// missing one needs a writable folder.
bool file_writable(const std::string& path, IoSeam& io = io_system());
