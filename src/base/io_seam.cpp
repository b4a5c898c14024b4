#include "base/io_seam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

class IoPosix final : public IoSeam {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int openat(int dirfd, const char* name, int flags, mode_t mode) override {
    return ::openat(dirfd, name, flags, mode);
  }
  ssize_t read(int fd, void* dst, size_t n) override { return ::read(fd, dst, n); }
  ssize_t write(int fd, const void* src, size_t n) override { return ::write(fd, src, n); }
  ssize_t pwrite(int fd, const void* src, size_t n, off_t offset) override {
    return ::pwrite(fd, src, n, offset);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fstatat(int dirfd, const char* name, struct stat* st, int flags) override {
    return ::fstatat(dirfd, name, st, flags);
  }
  int fchown(int fd, uid_t uid, gid_t gid) override { return ::fchown(fd, uid, gid); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fallocate(int fd, int mode, off_t offset, off_t length) override {
    return ::fallocate(fd, mode, offset, length);
  }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int linkat(int from_dirfd, const char* from, int to_dirfd, const char* to, int flags) override {
    return ::linkat(from_dirfd, from, to_dirfd, to, flags);
  }
  int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) override {
    return ::renameat(from_dirfd, from, to_dirfd, to);
  }
  int unlinkat(int dirfd, const char* name, int flags) override { return ::unlinkat(dirfd, name, flags); }
};

}  // namespace

IoSeam& io_posix() {
  static IoPosix instance;
  return instance;
}

IoFaults::Action IoFaults::enter(const char* name, const std::string& file) {
  calls_.push_back(Call{name, file, false});
  if (at_ == 0 || count() != at_) return Action::kNone;
  faulted_ = true;
  calls_.back().faulted = true;
  if (action_ == Action::kSignal) {
    ::raise(error_);
    return Action::kNone;
  }
  return action_;
}

std::string IoFaults::file_of(int fd) const {
  const auto it = fd_files_.find(fd);
  return it == fd_files_.end() ? std::string() : it->second;
}

int IoFaults::fail() {
  errno = error_;
  return -1;
}

int IoFaults::open(const char* path, int flags, mode_t mode) {
  if (enter("open", path) == Action::kFail) return fail();
  const int fd = io_posix().open(path, flags, mode);
  if (fd >= 0) fd_files_[fd] = path;
  return fd;
}

int IoFaults::openat(int dirfd, const char* name, int flags, mode_t mode) {
  if (no_tmpfile_ && (flags & O_TMPFILE) == O_TMPFILE) {  // not a call of this file system
    errno = EOPNOTSUPP;
    return -1;
  }
  if (enter("openat", name) == Action::kFail) return fail();
  const int fd = io_posix().openat(dirfd, name, flags, mode);
  if (fd >= 0) fd_files_[fd] = (flags & O_TMPFILE) == O_TMPFILE ? std::string("(unnamed)") : std::string(name);
  return fd;
}

ssize_t IoFaults::read(int fd, void* dst, size_t n) {
  const Action action = enter("read", file_of(fd));
  if (action == Action::kFail) return fail();
  if (action == Action::kShort && n > 1) n /= 2;
  return io_posix().read(fd, dst, n);
}

ssize_t IoFaults::write(int fd, const void* src, size_t n) {
  const Action action = enter("write", file_of(fd));
  if (action == Action::kFail) return fail();
  if (action == Action::kShort && n > 1) n /= 2;
  return io_posix().write(fd, src, n);
}

ssize_t IoFaults::pwrite(int fd, const void* src, size_t n, off_t offset) {
  const Action action = enter("pwrite", file_of(fd));
  if (action == Action::kFail) return fail();
  if (action == Action::kShort && n > 1) n /= 2;
  return io_posix().pwrite(fd, src, n, offset);
}

int IoFaults::fsync(int fd) {
  if (enter("fsync", file_of(fd)) == Action::kFail) return fail();
  return io_posix().fsync(fd);
}

int IoFaults::close(int fd) {
  const Action action = enter("close", file_of(fd));
  fd_files_.erase(fd);
  const int result = io_posix().close(fd);
  if (action == Action::kFail) return fail();
  return result;
}

int IoFaults::fstat(int fd, struct stat* st) {
  if (enter("fstat", file_of(fd)) == Action::kFail) return fail();
  return io_posix().fstat(fd, st);
}

int IoFaults::fstatat(int dirfd, const char* name, struct stat* st, int flags) {
  if (enter("fstatat", name) == Action::kFail) return fail();
  return io_posix().fstatat(dirfd, name, st, flags);
}

int IoFaults::fchown(int fd, uid_t uid, gid_t gid) {
  if (enter("fchown", file_of(fd)) == Action::kFail) return fail();
  return io_posix().fchown(fd, uid, gid);
}

int IoFaults::fchmod(int fd, mode_t mode) {
  if (enter("fchmod", file_of(fd)) == Action::kFail) return fail();
  return io_posix().fchmod(fd, mode);
}

int IoFaults::fallocate(int fd, int mode, off_t offset, off_t length) {
  if (enter("fallocate", file_of(fd)) == Action::kFail) return fail();
  return io_posix().fallocate(fd, mode, offset, length);
}

int IoFaults::ftruncate(int fd, off_t length) {
  if (enter("ftruncate", file_of(fd)) == Action::kFail) return fail();
  return io_posix().ftruncate(fd, length);
}

int IoFaults::linkat(int from_dirfd, const char* from, int to_dirfd, const char* to, int flags) {
  if (enter("linkat", to) == Action::kFail) return fail();
  return io_posix().linkat(from_dirfd, from, to_dirfd, to, flags);
}

int IoFaults::renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  if (enter("renameat", to) == Action::kFail) return fail();
  return io_posix().renameat(from_dirfd, from, to_dirfd, to);
}

int IoFaults::unlinkat(int dirfd, const char* name, int flags) {
  if (enter("unlinkat", name) == Action::kFail) return fail();
  return io_posix().unlinkat(dirfd, name, flags);
}
