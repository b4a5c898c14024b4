// Reading an input file into a file image, through the I/O seam: the one
// read of the input a run makes, whatever the file is (a regular file, a
// pipe, a device), and what a path names before it is read.
#pragma once

#include <cstdint>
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
