// The file layer's test support: a seam that makes any one operation of a
// load or a commit fail, come up short or be interrupted by a signal, and
// the commit of a plain block of bytes.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/io_seam.h"
#include "file/commit.h"

// Forwards every operation to a seam (io_system() unless set_under names
// another, such as the other-POSIX seam on Linux), numbers the operations from 1,
// keeps a trace of them, and does something else with the one whose number
// is `at` (0: none):
//   kFail   the operation does nothing and fails with `error` (a close still
//           closes the handle, as on Linux);
//   kShort  a read, write or copy moves only half the bytes (at least one);
//           other operations run normally;
//   kSignal `signal` is raised just before the operation runs.
// With set_no_tmpfile(true) every create_unnamed fails with EOPNOTSUPP, as
// on a file system without unnamed files, and with set_no_copy(true) every
// copy_range fails with EXDEV, as between two file systems, neither
// counting as an operation.
class IoFaults : public IoSeam {
 public:
  enum class Action { kNone, kFail, kShort, kSignal };
  struct Call {
    std::string name;  // "create_unnamed", "write", ...: the operation's name in IoSeam
    std::string file;  // the name the handle was opened by, or the name or path the call is given; "" when none
    bool faulted = false;
  };

  IoFaults() = default;
  IoFaults(int64_t at, Action action, int error_or_signal = EIO)
      : at_(at), action_(action), error_(error_or_signal) {}

  void set_no_tmpfile(bool no_tmpfile) { no_tmpfile_ = no_tmpfile; }
  void set_no_copy(bool no_copy) { no_copy_ = no_copy; }
  // The seam the operations go to. REQUIRES: no handle open yet.
  void set_under(IoSeam& under) { under_ = &under; }
  const std::vector<Call>& calls() const { return calls_; }
  int64_t count() const { return static_cast<int64_t>(calls_.size()); }
  bool faulted() const { return faulted_; }  // the numbered operation was reached and acted on

  IoHandle open(const char* path, IoOpen how) override;
  IoHandle open_in(IoHandle folder, const char* name, IoOpen how) override;
  IoHandle create_in(IoHandle folder, const char* name) override;
  IoHandle create_unnamed(IoHandle folder) override;
  int name_in(IoHandle file, IoHandle folder, const char* name) override;
  int close(IoHandle file) override;
  ssize_t read(IoHandle file, void* dst, size_t n) override;
  ssize_t read_at(IoHandle file, void* dst, size_t n, int64_t offset) override;
  ssize_t copy_range(IoHandle from, int64_t from_offset, IoHandle to, int64_t to_offset, size_t n) override;
  ssize_t write(IoHandle file, const void* src, size_t n) override;
  ssize_t write_at(IoHandle file, const void* src, size_t n, int64_t offset) override;
  int sync(IoHandle file) override;
  int file_stat(IoHandle file, IoStat* st) override;
  int set_owner(IoHandle file, uint32_t owner, uint32_t group) override;
  int set_mode(IoHandle file, uint32_t mode) override;
  int reserve(IoHandle file, int64_t length) override;
  int truncate(IoHandle file, int64_t length) override;
  int lock(IoHandle file) override;
  int list_attributes(IoHandle file, std::vector<std::string>* names) override;
  int get_attribute(IoHandle file, const char* name, std::vector<uint8_t>* value) override;
  int set_attribute(IoHandle file, const char* name, const std::vector<uint8_t>& value) override;
  int remove_attribute(IoHandle file, const char* name) override;
  int get_flags(IoHandle file, uint32_t* flags) override;
  int set_flags(IoHandle file, uint32_t flags) override;
  int rename_in(IoHandle folder, const char* from, const char* to) override;
  int remove_in(IoHandle folder, const char* name) override;
  int list_in(IoHandle folder, std::vector<std::string>* names) override;
  int path_stat(const char* path, IoStat* st) override;
  int link_stat(const char* path, IoStat* st) override;
  int resolve(const char* path, std::string* resolved) override;
  int read_link(const char* path, std::string* target) override;
  int folder_writable(const char* path) override;
  int may_write(const char* path) override;
  int creation_mask(uint32_t* mask) override;

 private:
  // Records the call; returns the action to take for it.
  Action enter(const char* name, const std::string& file);
  std::string file_of(IoHandle handle) const;
  // Remembers the name a handle was opened by; returns the handle.
  IoHandle opened(IoHandle handle, const std::string& name);
  // Fails the current call: errno = error_, returns -1.
  int fail();
  IoHandle fail_open();

  IoSeam* under_ = &io_system();
  int64_t at_ = 0;
  Action action_ = Action::kNone;
  int error_ = EIO;
  bool no_tmpfile_ = false;
  bool no_copy_ = false;
  bool faulted_ = false;
  std::vector<Call> calls_;
  std::map<intptr_t, std::string> files_;  // open handles and the names they were opened by
};

// Commits `bytes` as file_commit commits an image of them.
bool commit_bytes(const std::string& path, const std::vector<uint8_t>& bytes, CommitReport* report,
                  IoSeam& io = io_system());
bool commit_bytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);
