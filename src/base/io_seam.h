// The file system calls under a file image's load and commit, as one small
// interface. The program uses io_posix(), which calls the system directly;
// tests put IoFaults in its place to make any one call fail, come up short
// or be interrupted by a signal, and to see the calls a commit makes.
//
// Every call has the system call's contract: -1 (or a short count) with
// errno set on failure, except fallocate, which also returns -1 and sets
// errno (unlike posix_fallocate).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class IoSeam {
 public:
  IoSeam() = default;
  IoSeam(const IoSeam&) = delete;
  IoSeam& operator=(const IoSeam&) = delete;
  virtual ~IoSeam() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openat(int dirfd, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* dst, size_t n) = 0;
  virtual ssize_t write(int fd, const void* src, size_t n) = 0;
  virtual ssize_t pwrite(int fd, const void* src, size_t n, off_t offset) = 0;
  virtual int fsync(int fd) = 0;
  // Closes fd in every case (as Linux does), reporting an error if any.
  virtual int close(int fd) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int fstatat(int dirfd, const char* name, struct stat* st, int flags) = 0;
  virtual int fchown(int fd, uid_t uid, gid_t gid) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  // Allocates [offset, offset + length) on disk; mode as fallocate(2).
  virtual int fallocate(int fd, int mode, off_t offset, off_t length) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int linkat(int from_dirfd, const char* from, int to_dirfd, const char* to, int flags) = 0;
  virtual int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) = 0;
  virtual int unlinkat(int dirfd, const char* name, int flags) = 0;
};

// The real file system. Lives for the whole run.
IoSeam& io_posix();

// A seam for tests: forwards every call to io_posix(), numbers the calls
// from 1, keeps a trace of them, and does something else with the one whose
// number is `at` (0: none):
//   kFail   the call does nothing and fails with `error` (a close still
//           closes the descriptor, as on Linux);
//   kShort  a read or write moves only half the bytes (at least one);
//           other calls run normally;
//   kSignal `signal` is raised just before the call runs.
// A kOpenNoTmpfile seam also answers every O_TMPFILE open with EOPNOTSUPP,
// as a file system without unnamed files does, without counting it as a fault.
class IoFaults : public IoSeam {
 public:
  enum class Action { kNone, kFail, kShort, kSignal };
  struct Call {
    std::string name;  // "openat", "write", ...
    std::string file;  // the name the descriptor (or the call) refers to; "" when none
    bool faulted = false;
  };

  IoFaults() = default;
  IoFaults(int64_t at, Action action, int error_or_signal = EIO)
      : at_(at), action_(action), error_(error_or_signal) {}

  void set_no_tmpfile(bool no_tmpfile) { no_tmpfile_ = no_tmpfile; }
  const std::vector<Call>& calls() const { return calls_; }
  int64_t count() const { return static_cast<int64_t>(calls_.size()); }
  bool faulted() const { return faulted_; }  // the numbered call was reached and acted on

  int open(const char* path, int flags, mode_t mode) override;
  int openat(int dirfd, const char* name, int flags, mode_t mode) override;
  ssize_t read(int fd, void* dst, size_t n) override;
  ssize_t write(int fd, const void* src, size_t n) override;
  ssize_t pwrite(int fd, const void* src, size_t n, off_t offset) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int fstat(int fd, struct stat* st) override;
  int fstatat(int dirfd, const char* name, struct stat* st, int flags) override;
  int fchown(int fd, uid_t uid, gid_t gid) override;
  int fchmod(int fd, mode_t mode) override;
  int fallocate(int fd, int mode, off_t offset, off_t length) override;
  int ftruncate(int fd, off_t length) override;
  int linkat(int from_dirfd, const char* from, int to_dirfd, const char* to, int flags) override;
  int renameat(int from_dirfd, const char* from, int to_dirfd, const char* to) override;
  int unlinkat(int dirfd, const char* name, int flags) override;

 private:
  // Records the call; returns the action to take for it.
  Action enter(const char* name, const std::string& file);
  std::string file_of(int fd) const;
  // Fails the current call: errno = error_, returns -1.
  int fail();

  int64_t at_ = 0;
  Action action_ = Action::kNone;
  int error_ = EIO;
  bool no_tmpfile_ = false;
  bool faulted_ = false;
  std::vector<Call> calls_;
  std::map<int, std::string> fd_files_;  // open descriptors and the names they were opened by
};
