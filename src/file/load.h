// Reading an input file into a file image, through the I/O seam: a regular
// file as an image that refers to it (its bytes read only where a pass
// asks for them), a stream (a pipe, a device) read into memory as far as
// its reader asks, and what a path names before it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/io_seam.h"
#include "file/file_image.h"

// For file_load: no bound on the bytes read.
constexpr int64_t kLoadWhole = -1;

// What `path` names, following symbolic links, into *facts. False (errno
// set) when it cannot be examined.
bool file_examine(const std::string& path, IoStat* facts, IoSeam& io = io_system());

// Reads the file at `path` from its start into one buffer, which *image
// (named `path`) then refers to, as every image copied from it does: up to
// its end, or, with `most` at 0 or more, no more than `most` bytes (a
// caller that passes one byte more than it accepts tells a longer file by
// the image's size). A regular file's size sizes the buffer; other files
// grow it as they are read. Short and interrupted reads are resumed.
// Returns false, with *image untouched and the system's reason in *error,
// when the file cannot be opened or read.
bool file_load(const std::string& path, FileImage* image, std::string* error, int64_t most = kLoadWhole,
               IoSeam& io = io_system());

// Opens the regular file at `path` as an image that refers to it
// (FileSource, file/file_image.h) instead of reading it: no byte is read
// until a pass asks for it. *facts is the file as it was opened. Returns
// false, with *image untouched and the system's reason in *error, when the
// file cannot be opened or examined, and (with no reason) when it is no
// regular file.
bool file_open_image(const std::string& path, FileImage* image, IoStat* facts, std::string* error,
                     IoSeam& io = io_system());

// A stream (a pipe, a device, or any file) read from its start into one
// growing buffer, as far as its reader asks: the first bytes can decide
// how much more is read.
class StreamRead {
 public:
  explicit StreamRead(IoSeam& io = io_system()) : io_(io) {}
  // Opens the file at `path`; false with the system's reason in *error.
  bool open(const std::string& path, std::string* error);
  // Reads until `length` bytes are held or the stream ends; false with the
  // system's reason in *error when a read fails.
  bool fill_to(int64_t length, std::string* error);
  int64_t held() const { return held_; }
  bool ended() const { return ended_; }
  const uint8_t* data() { return buffer_.data(); }
  // An image (named `name`) of the bytes held, which it takes.
  FileImage image(std::string name);

 private:
  IoSeam& io_;
  std::unique_ptr<IoFile> file_;
  FileImage::Buffer buffer_{1 << 16};
  int64_t held_ = 0;
  bool ended_ = false;
};
