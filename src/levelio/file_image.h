// An in-memory image of one file with the seek, read and write semantics of
// a stdio stream opened in binary mode: reads stop at the end, a write past
// the end extends the file and fills the gap with zero bytes. The driver
// loads a file once, every pass reads and writes the image, and the image
// reaches the disk once, at the end, through file_commit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class FileImage {
 public:
  FileImage() = default;
  FileImage(std::string name, std::vector<uint8_t> bytes) : name_(std::move(name)), bytes_(std::move(bytes)) {}

  // Reads the whole file at `path`. Returns false (and a plain reason in
  // *error) when it cannot be opened or read.
  static bool load(const std::string& path, FileImage* image, std::string* error);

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

// Puts `bytes` on disk as the file that `path` names. The target is the file
// the path resolves to (a symbolic link stays a link). A regular file with a
// single link is replaced atomically: the bytes go to a temporary file in
// the target's folder, are flushed and synced, take the target's permission
// bits and are renamed over it. Where that cannot be done (no temporary file
// in the folder, several hard links, not a regular file) the bytes are
// written into the target itself. Returns false with a plain reason naming
// the file in *error when anything fails; the target is then unchanged
// whenever the atomic path was taken.
bool file_commit(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// True when `a` and `b` name the same existing file (by any path or link).
bool file_same(const std::string& a, const std::string& b);

// True when `path` could be opened for writing without truncating it: an
// existing file is opened for writing and closed, a missing one needs a
// writable folder.
bool file_writable(const std::string& path);
