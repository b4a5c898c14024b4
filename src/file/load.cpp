/*
 * Turns a path into a FileImage in one of three ways: bytes read at once into a buffer, a
 * reference to an open regular file, or a stream read in steps. The reading loops retry
 * interrupted reads and take a read of zero bytes as the end. For a stream, open comes first, then
 * fill_to as often as needed, then image, which hands over the buffer.
 */
#include "file/load.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

bool file_examine(const std::string& path, IoStat* facts, IoSeam& io) { return io.path_stat(path.c_str(), facts) == 0; }

bool file_load(const std::string& path, FileImage* image, std::string* error, int64_t most, IoSeam& io) {
  const IoFile file(io, io.open(path.c_str(), IoOpen::kRead));
  if (!file.valid()) {
    *error = std::strerror(errno);
    return false;
  }
  // Read straight into one buffer; a regular file's size sizes it (one byte
  // more, so that the end shows without a copy), other files grow it.
  IoStat st {};
  int64_t room = 1 << 16;
  if (io.file_stat(file.handle(), &st) == 0 && st.type == IoType::kRegular && st.size > 0) room = st.size + 1;
  // A bound of 0 still gives one byte of room, the least a Buffer takes; the loop below then reads
  // nothing.
  if (most >= 0) room = std::min(room, std::max<int64_t>(most, 1));
  FileImage::Buffer buffer(room);
  int64_t length = 0;
  while (most < 0 || length < most) {
    if (length == buffer.capacity()) {
      const int64_t doubled = buffer.capacity() * 2;
      buffer.grow(most < 0 ? doubled : std::min(doubled, most), length);
    }
    const ssize_t n = io.read(file.handle(), buffer.data() + length, static_cast<size_t>(buffer.capacity() - length));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    length += n;
  }
  *image = FileImage(path, std::move(buffer), length);
  return true;
}

bool file_open_image(const std::string& path, FileImage* image, IoStat* facts, std::string* error, IoSeam& io) {
  const IoHandle handle = io.open(path.c_str(), IoOpen::kRead);
  IoFile file(io, handle);
  if (!file.valid() || io.file_stat(handle, facts) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  // *facts is already filled here, and the handle, not yet released, still belongs to `file`.
  if (facts->type != IoType::kRegular) return false;
  file.release();  // the source closes it
  *image = FileImage::of_file(path, std::make_shared<const FileSource>(path, io, handle, *facts));
  return true;
}

bool StreamRead::open(const std::string& path, std::string* error) {
  file_ = std::make_unique<IoFile>(io_, io_.open(path.c_str(), IoOpen::kRead));
  if (file_->valid()) return true;
  *error = std::strerror(errno);
  return false;
}

bool StreamRead::fill_to(int64_t length, std::string* error) {
  while (!ended_ && held_ < length) {
    if (held_ == buffer_.capacity()) buffer_.grow(std::min(buffer_.capacity() * 2, std::max(length, held_ + 1)), held_);
    // Never asks for bytes past `length`: with 100 held and 4096 wanted, at most 3996 are read.
    const size_t room = static_cast<size_t>(std::min(buffer_.capacity(), length) - held_);
    const ssize_t n = io_.read(file_->handle(), buffer_.data() + held_, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::strerror(errno);
      return false;
    }
    // The end is remembered, so later calls return true without reading, even with fewer than
    // `length` bytes held.
    if (n == 0) ended_ = true;
    held_ += n;
  }
  return true;
}

FileImage StreamRead::image(std::string name) {
  FileImage made(std::move(name), std::move(buffer_), held_);
  // The move left buffer_ without a chunk; a fresh one keeps data() and fill_to usable.
  buffer_ = FileImage::Buffer(1);
  held_ = 0;
  return made;
}
