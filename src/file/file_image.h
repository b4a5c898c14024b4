// An in-memory image of one file with the seek, read and write semantics of
// a stdio stream opened in binary mode: reads stop at the end, a write past
// the end extends the file and fills the gap with zero bytes. The driver
// loads a file once, every pass reads and writes the image, and the image
// reaches the disk once, at the end, through file_commit. Both go through an
// IoSeam, so tests can make any of their system calls fail.
//
// The image is not one block of bytes but an ordered list of extents, each
// a piece of a chunk (the loaded file, or the bytes of one write) or a run
// of zeros. A copy inside the image or from another image splices in
// references to the source's chunks, so moving the lumps behind a level
// that grew moves a few list entries, not the bytes; the flat file exists
// only while it is written out. Chunks never change once another extent or
// image can see them (a write in place needs the only reference), so a
// copy keeps memmove's meaning: it reads the source as it was before the
// copy began. A range of the image changes only where a write or a copy
// lands on it, so every byte reads as in a flat file, the stale bytes left
// in the gap of a lump that shrank included.
//
// Edits come in runs at neighbouring places (the writer works from the end
// of the directory down), so the list is kept as two stacks that meet at
// the place of the last edit: an edit next to it moves O(1) entries, and a
// lookup anywhere is a binary search.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/io_seam.h"

class FileImage {
 public:
  FileImage() = default;
  // An image of `bytes`, which it keeps.
  FileImage(std::string name, std::vector<uint8_t> bytes);

  // Reads the whole file at `path` through `io` into one buffer, which the
  // image (and every image copied from it) refers to. Returns false (and a
  // plain reason in *error) when it cannot be opened or read.
  static bool load(const std::string& path, FileImage* image, std::string* error, IoSeam& io = io_posix());

  const std::string& name() const { return name_; }  // the path it was named by
  int64_t size() const { return size_; }

  // The whole image as one block of bytes: made on the first call after a
  // change and kept until the next change of the image, which empties it.
  // It costs a copy of the file; the program itself uses read_at and
  // for_each_piece instead. Not for use from two threads at once.
  const std::vector<uint8_t>& bytes() const;

  // Positions the stream; a negative offset leaves the position unchanged
  // (as a failing fseek does).
  void seek(int64_t offset);
  void rewind() { pos_ = 0; }
  int64_t tell() const { return pos_; }
  // Reads up to n bytes from the position; returns the number read.
  size_t read(void* dst, size_t n);
  // Reads up to n bytes from `offset` without moving the position; returns
  // the number read (0 at or past the end, or for a negative offset).
  size_t read_at(int64_t offset, void* dst, size_t n) const;
  // Writes n bytes at the position, extending the image as needed.
  void write(const void* src, size_t n);
  // Writes n bytes at the position as read from `from` at from_offset (zero
  // bytes past its end): a read into a buffer and a write, without the
  // buffer and without copying the bytes. `from` may be this image; the
  // ranges may overlap.
  void copy_from(const FileImage& from, int64_t from_offset, size_t n);
  // Kept for callers that size an output first: the image takes memory only
  // for the bytes written into it, so there is nothing to reserve.
  void reserve(size_t) {}
  // Empties the image, as opening with "wb" does.
  void truncate();

  // Hands the bytes of the image to `sink` in order, in pieces of at least
  // one byte: long extents as they are, short ones and zero runs gathered
  // in a buffer. Stops when `sink` returns false; returns whether every
  // piece was taken. The pointers are valid during the call only.
  bool for_each_piece(const std::function<bool(const uint8_t* data, size_t length)>& sink) const;

  // The number of extents: the cost of an edit, which tests and benchmarks
  // watch (a run of neighbouring pieces of one chunk is one extent).
  size_t extent_count() const { return below_.size() + above_.size(); }

 private:
  struct Chunk;  // bytes that extents refer to
  struct Extent {
    int64_t start = 0;              // where it begins in the image
    int64_t length = 0;             // at least 1
    std::shared_ptr<Chunk> chunk;   // null: a run of zeros
    int64_t at = 0;                 // where it begins in the chunk
  };

  // True when b's bytes continue a's in one chunk, or both are zeros.
  static bool follows(const Extent& a, const Extent& b);
  // The index of the extent holding offset in below_ (REQUIRES: 0 <=
  // offset < meet_) or in above_ (REQUIRES: meet_ <= offset < size()).
  size_t below_index(int64_t offset) const;
  size_t above_index(int64_t offset) const;
  // Calls f(extent, image offset, length) for each extent overlapping
  // [offset, offset + n), clipped to that range, in order, while f returns
  // true.
  template <class F>
  void visit(int64_t offset, int64_t n, F&& f) const;
  // Moves the meeting place of the stacks to `offset`, splitting the extent
  // that spans it. REQUIRES: 0 <= offset <= size().
  void cut(int64_t offset);
  // Replaces [offset, offset + n) by pieces_ (n bytes in all), extending
  // the image with a run of zeros first when offset is past the end.
  void splice(int64_t offset, int64_t n);
  // Puts extent x on top of above_ (it ends where the top begins), merging.
  void push_above(Extent x);
  // The last extent of the image, or null when empty.
  Extent* last_extent();
  void changed() const;  // drops the flat copy

  std::string name_;
  std::vector<Extent> below_;  // ascending: the extents before the meeting place
  std::vector<Extent> above_;  // descending: the extents from the meeting place on (back() first)
  int64_t meet_ = 0;           // the offset where the stacks meet
  int64_t size_ = 0;
  int64_t pos_ = 0;
  std::vector<Extent> pieces_;  // the source of the splice under way; empty between calls
  mutable std::vector<uint8_t> flat_;
  mutable bool flat_made_ = false;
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
bool file_commit(const std::string& path, const FileImage& image, CommitReport* report, IoSeam& io = io_posix());
// The same commit on the real file system; warnings go to standard error
// through the console stream, the error (if any) to *error.
bool file_commit(const std::string& path, const FileImage& image, std::string* error);
// The same two commits of a block of bytes.
bool file_commit(const std::string& path, const std::vector<uint8_t>& bytes, CommitReport* report,
                 IoSeam& io = io_posix());
bool file_commit(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// True when `a` and `b` name the same existing file (by any path or link).
bool file_same(const std::string& a, const std::string& b);

// True when `path` could be opened for writing without truncating it: an
// existing file is opened for writing and closed, a missing one needs a
// writable folder.
bool file_writable(const std::string& path);
