/*
 * Moves whole files between disk and memory. Loading reads through one descriptor into a byte
 * vector; seek, read, write and copy_from then share a single position over that vector and touch
 * no disk. A commit resolves links first, then either fills a temporary file and renames it over
 * the target or writes the target in place. Failures carry the errno text, so each message is
 * built before another system call can replace errno.
 */
#include "levelio/file_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

std::string errno_text() { return std::strerror(errno); }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same number again, even when
    // this close fails.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Loops because one write may take only part of the data. A signal retries; a zero result becomes
// EIO, so the loop ends and the caller has an errno to report.
bool write_all(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// "maps/a.wad" gives "maps", "a.wad" gives "." and "/a.wad" gives "/", so the result can always be
// opened as a folder.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a path resolves to, following symbolic links; a missing file
// resolves through its folder.
std::string resolve_target(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> full(::realpath(path.c_str(), nullptr), &std::free);
  if (full) return full.get();
  std::string link = path;
  // The limit of 40 ends a cycle of links. A relative link counts from its own folder: "d/x"
  // pointing to "y" becomes "d/y". readlink adds no terminator, hence the byte held back.
  for (int depth = 0; depth < 40; ++depth) {  // a dangling link names the file to create
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) break;
    target[n] = '\0';
    link = target[0] == '/' ? std::string(target) : folder_of(link) + "/" + target;
  }
  return link;
}

// Writes the bytes into the target itself, from offset 0, and cuts a regular
// file to their length.
bool write_direct(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  // No O_TRUNC: a longer old file keeps its tail until ftruncate, after all bytes are written.
  // Devices and pipes skip the cut and the sync.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    *error = path + ": cannot open for writing: " + errno_text();
    return false;
  }
  struct stat st {};
  if (!write_all(fd.get(), bytes.data(), bytes.size())) {
    *error = path + ": write failed: " + errno_text();
    return false;
  }
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0 || ::fsync(fd.get()) != 0) {
      *error = path + ": write failed: " + errno_text();
      return false;
    }
  }
  if (!fd.close()) {
    *error = path + ": write failed: " + errno_text();
    return false;
  }
  return true;
}

}  // namespace

bool FileImage::load(const std::string& path, FileImage* image, std::string* error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = errno_text();
    return false;
  }
  // Read straight into the image, growing it while the file has more.
  std::vector<uint8_t> bytes;
  struct stat st {};
  // A regular file gets one spare byte: for 100 bytes the buffer is 101, so the read that finds
  // the end needs no growth. Other files start at 65536 and double.
  size_t room = 1 << 16;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) room = static_cast<size_t>(st.st_size) + 1;
  size_t length = 0;
  for (;;) {
    // Must come before the read: a read into zero free bytes returns 0, which would pass for the
    // end of the file.
    if (length == bytes.size()) bytes.resize(std::max(room, bytes.size() * 2));
    const ssize_t n = ::read(fd.get(), bytes.data() + length, bytes.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno_text();
      return false;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  bytes.resize(length);
  *image = FileImage(path, std::move(bytes));
  return true;
}

void FileImage::seek(int64_t offset) {
  if (offset >= 0) pos_ = offset;
}

size_t FileImage::read(void* dst, size_t n) {
  if (pos_ >= size() || n == 0) return 0;
  const size_t available = static_cast<size_t>(size() - pos_);
  const size_t count = n < available ? n : available;
  std::memcpy(dst, bytes_.data() + pos_, count);
  pos_ += static_cast<int64_t>(count);
  return count;
}

// With size 10 and position 14, writing 4 bytes gives size 18 and zeros at 10 to 13. `src` must
// not point into this image, since the resize may move its bytes.
void FileImage::write(const void* src, size_t n) {
  if (n == 0) return;
  const size_t end = static_cast<size_t>(pos_) + n;
  if (end > bytes_.size()) bytes_.resize(end, 0);
  std::memcpy(bytes_.data() + pos_, src, n);
  pos_ = static_cast<int64_t>(end);
}

// Copying 10 bytes from offset 96 of a 100-byte image gives 4 bytes and 6 zeros. `available` is
// taken before the resize, so a self-copy does not count the bytes it adds.
void FileImage::copy_from(const FileImage& from, int64_t from_offset, size_t n) {
  if (n == 0) return;
  size_t available = 0;
  if (from_offset >= 0 && from_offset < from.size()) {
    available = std::min(n, static_cast<size_t>(from.size() - from_offset));
  }
  const size_t end = static_cast<size_t>(pos_) + n;
  if (end > bytes_.size()) bytes_.resize(end, 0);  // only appends: the source bytes stay put
  // Moved before the zero fill, because in a self-copy the zeroed tail can lie over the source.
  if (available > 0) std::memmove(bytes_.data() + pos_, from.bytes_.data() + from_offset, available);
  std::memset(bytes_.data() + pos_ + available, 0, n - available);
  pos_ = static_cast<int64_t>(end);
}

bool file_commit(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  const std::string target = resolve_target(path);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // A rename would detach the target from its other hard links, or replace a device with a plain
  // file, so these are written in place.
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return write_direct(target, bytes, error);

  // In the target's own folder, because rename cannot cross file systems.
  std::string temp = folder_of(target) + "/.tolvabsp-XXXXXX";
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return write_direct(target, bytes, error);  // the folder takes no new file

  // Builds the message before unlink, which may change errno.
  auto fail = [&](const char* what) {
    *error = path + ": " + what + ": " + errno_text();
    ::unlink(temp.c_str());
    return false;
  };
  // mkstemp creates the file private to its owner, so the mode is set explicitly. The owner is
  // changed first, as chown can clear the set-id bits.
  mode_t mode = 0666;
  if (exists) {
    mode = st.st_mode & 07777;
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
      // Not the owner: the file keeps our ownership, the permission bits still carry over.
    }
  } else {
    // The umask can only be read by setting it, so it is briefly 0 for the whole process. A mask
    // of 022 gives 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (::fchmod(fd.get(), mode) != 0) return fail("cannot set permissions");
  if (!write_all(fd.get(), bytes.data(), bytes.size())) return fail("write failed");
  // Synced before the rename, so the target's name does not lead to data still unwritten after a
  // crash.
  if (::fsync(fd.get()) != 0) return fail("sync failed");
  if (!fd.close()) return fail("close failed");
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename failed");
  // Makes the rename itself durable. The result is ignored, as the new file is already in place.
  Fd folder(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return true;
}

bool file_same(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one device, so both must match.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool file_writable(const std::string& path) {
  const std::string target = resolve_target(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    // O_NONBLOCK keeps a pipe with no reader from hanging the open; it fails instead.
    Fd fd(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    return fd.get() >= 0;
  }
  return ::access(folder_of(target).c_str(), W_OK | X_OK) == 0;
}
