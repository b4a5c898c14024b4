// An in-memory image of one file with the seek, read and write semantics of
// a stdio stream opened in binary mode: reads stop at the end, a write past
// the end extends the file and fills the gap with zero bytes. The driver
// loads a file once, every pass reads and writes the image, and the image
// reaches the disk once, at the end, through file_commit. Both go through an
// IoSeam, so tests can make any of their system calls fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "levelio/io_seam.h"

class FileImage {
 public:
  FileImage() = default;
  FileImage(std::string name, std::vector<uint8_t> bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {}

  // Reads the whole file at `path` through `io`. Returns false (and a plain
  // reason in *error) when it cannot be opened or read.
  static bool load(const std::string& path, FileImage* image, std::string* error, IoSeam& io = io_posix());

  const std::string& name() const { return name_; }  // the path it was named by
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  int64_t size() const { return static_cast<int64_t>(bytes_.size()); }

  // Positions the stream; a negative offset leaves the position unchanged
  // (as a failing fseek does).
  void seek(int64_t offset);
  void rewind() { pos_ = 0; }
  int64_t tell() const { return pos_; }
  // Reads up to n bytes from the position; returns the number read.
  size_t read(void* dst, size_t n);
  // Writes n bytes at the position, extending the image as needed.
  void write(const void* src, size_t n);
  // Writes n bytes at the position as read from `from` at from_offset (zero
  // bytes past its end): a read into a buffer and a write, without the
  // buffer. `from` may be this image; the ranges may overlap.
  void copy_from(const FileImage& from, int64_t from_offset, size_t n);
  // Makes room for n bytes without changing the contents.
  void reserve(size_t n) { bytes_.reserve(n); }
  // Empties the image, as opening with "wb" does.
  void truncate() { bytes_.clear(); pos_ = 0; }

 private:
  std::string name_;
  std::vector<uint8_t> bytes_;
  int64_t pos_ = 0;
};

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

// Puts `bytes` on disk as the file that `path` names, through `io`, never
// leaving the target without one complete copy of either version:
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
bool file_commit(const std::string& path, const std::vector<uint8_t>& bytes, CommitReport* report,
                 IoSeam& io = io_posix());
// The same commit on the real file system; warnings go to standard error
// through the console stream, the error (if any) to *error.
bool file_commit(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// True when `a` and `b` name the same existing file (by any path or link).
bool file_same(const std::string& a, const std::string& b);

// True when `path` could be opened for writing without truncating it: an
// existing file is opened for writing and closed, a missing one needs a
// writable folder.
bool file_writable(const std::string& path);
