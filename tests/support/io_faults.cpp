/*
 * Each numbered operation first passes through enter, which logs it and picks the action; the
 * operation then either fails with the chosen error or goes on to the seam beneath, possibly with
 * a smaller size. Handles should be opened, used and closed through the same object, because
 * files_ maps them to the names shown in the trace. The commit_bytes helpers at the end wrap a
 * block of bytes in a FileImage and hand it to file_commit.
 */
#include "support/io_faults.h"

#include <csignal>

#include "file/file_image.h"

IoFaults::Action IoFaults::enter(const char* name, const std::string& file) {
  // Logged before the test below, so count() is already this call's own number: the first call is
  // 1, and at_ 3 hits the third.
  calls_.push_back(Call{name, file, false});
  // Tests for equality, so one call is hit and those after it run normally; the caller's cleanup
  // then meets a working seam.
  if (at_ == 0 || count() != at_) return Action::kNone;
  faulted_ = true;
  calls_.back().faulted = true;
  // error_ holds the signal number here. If the handler returns, kNone lets the operation run as
  // usual, so callers of enter never see kSignal.
  if (action_ == Action::kSignal) {
    ::raise(error_);
    return Action::kNone;
  }
  return action_;
}

std::string IoFaults::file_of(IoHandle handle) const {
  const auto it = files_.find(handle.value());
  // A handle that was not opened through this object, or is already closed, gets an empty name
  // rather than an error.
  return it == files_.end() ? std::string() : it->second;
}

IoHandle IoFaults::opened(IoHandle handle, const std::string& name) {
  if (handle.valid()) files_[handle.value()] = name;
  return handle;
}

int IoFaults::fail() {
  errno = error_;
  return -1;
}

IoHandle IoFaults::fail_open() {
  errno = error_;
  return IoHandle();
}

IoHandle IoFaults::open(const char* path, IoOpen how) {
  if (enter("open", path) == Action::kFail) return fail_open();
  return opened(under_->open(path, how), path);
}

// Logs the bare name without the folder, so a trace reads the same wherever the folder lies.
IoHandle IoFaults::open_in(IoHandle folder, const char* name, IoOpen how) {
  if (enter("open_in", name) == Action::kFail) return fail_open();
  return opened(under_->open_in(folder, name, how), name);
}

IoHandle IoFaults::create_in(IoHandle folder, const char* name) {
  if (enter("create_in", name) == Action::kFail) return fail_open();
  return opened(under_->create_in(folder, name), name);
}

IoHandle IoFaults::create_unnamed(IoHandle folder) {
  // Comes before enter; otherwise the refusal would take a number and shift the ones that follow.
  if (no_tmpfile_) {  // not an operation of this file system
    errno = EOPNOTSUPP;
    return IoHandle();
  }
  if (enter("create_unnamed", "") == Action::kFail) return fail_open();
  // The handle keeps this label in the trace even after name_in has given the file a name.
  return opened(under_->create_unnamed(folder), "(unnamed)");
}

int IoFaults::name_in(IoHandle file, IoHandle folder, const char* name) {
  if (enter("name_in", name) == Action::kFail) return fail();
  return under_->name_in(file, folder, name);
}

int IoFaults::close(IoHandle file) {
  // The name is looked up before its entry is erased, and the real close runs even when a failure
  // is due, so the handle does not leak. fail() comes last because the close could overwrite
  // errno.
  const Action action = enter("close", file_of(file));
  files_.erase(file.value());
  const int result = under_->close(file);
  if (action == Action::kFail) return fail();
  return result;
}

ssize_t IoFaults::read(IoHandle file, void* dst, size_t n) {
  const Action action = enter("read", file_of(file));
  if (action == Action::kFail) return fail();
  // Halves rounding down, 7 to 3, but leaves 1 alone: a read of 0 bytes would look like the end of
  // the file.
  if (action == Action::kShort && n > 1) n /= 2;
  return under_->read(file, dst, n);
}

ssize_t IoFaults::read_at(IoHandle file, void* dst, size_t n, int64_t offset) {
  const Action action = enter("read_at", file_of(file));
  if (action == Action::kFail) return fail();
  if (action == Action::kShort && n > 1) n /= 2;
  return under_->read_at(file, dst, n, offset);
}

ssize_t IoFaults::copy_range(IoHandle from, int64_t from_offset, IoHandle to, int64_t to_offset, size_t n) {
  if (no_copy_) {  // not an operation of this file system
    errno = EXDEV;
    return -1;
  }
  // Logged under the destination, the file the copy changes.
  const Action action = enter("copy_range", file_of(to));
  if (action == Action::kFail) return fail();
  if (action == Action::kShort && n > 1) n /= 2;
  return under_->copy_range(from, from_offset, to, to_offset, n);
}

ssize_t IoFaults::write(IoHandle file, const void* src, size_t n) {
  const Action action = enter("write", file_of(file));
  // Returns before the seam beneath is reached, so a write made to fail leaves the file exactly as
  // it was.
  if (action == Action::kFail) return fail();
  if (action == Action::kShort && n > 1) n /= 2;
  return under_->write(file, src, n);
}

ssize_t IoFaults::write_at(IoHandle file, const void* src, size_t n, int64_t offset) {
  const Action action = enter("write_at", file_of(file));
  if (action == Action::kFail) return fail();
  if (action == Action::kShort && n > 1) n /= 2;
  return under_->write_at(file, src, n, offset);
}

int IoFaults::sync(IoHandle file) {
  if (enter("sync", file_of(file)) == Action::kFail) return fail();
  return under_->sync(file);
}

int IoFaults::file_stat(IoHandle file, IoStat* st) {
  // A failure made here returns without touching *st, and the operations below treat their out
  // parameters alike.
  if (enter("file_stat", file_of(file)) == Action::kFail) return fail();
  return under_->file_stat(file, st);
}

int IoFaults::set_owner(IoHandle file, uint32_t owner, uint32_t group) {
  if (enter("set_owner", file_of(file)) == Action::kFail) return fail();
  return under_->set_owner(file, owner, group);
}

int IoFaults::set_mode(IoHandle file, uint32_t mode) {
  if (enter("set_mode", file_of(file)) == Action::kFail) return fail();
  return under_->set_mode(file, mode);
}

int IoFaults::reserve(IoHandle file, int64_t length) {
  if (enter("reserve", file_of(file)) == Action::kFail) return fail();
  return under_->reserve(file, length);
}

int IoFaults::truncate(IoHandle file, int64_t length) {
  // A failure made here leaves the length unchanged. kShort does not alter this call, though
  // faulted() still becomes true.
  if (enter("truncate", file_of(file)) == Action::kFail) return fail();
  return under_->truncate(file, length);
}

int IoFaults::lock(IoHandle file) {
  if (enter("lock", file_of(file)) == Action::kFail) return fail();
  return under_->lock(file);
}

int IoFaults::list_attributes(IoHandle file, std::vector<std::string>* names) {
  if (enter("list_attributes", file_of(file)) == Action::kFail) return fail();
  return under_->list_attributes(file, names);
}

int IoFaults::get_attribute(IoHandle file, const char* name, std::vector<uint8_t>* value) {
  if (enter("get_attribute", file_of(file)) == Action::kFail) return fail();
  return under_->get_attribute(file, name, value);
}

int IoFaults::set_attribute(IoHandle file, const char* name, const std::vector<uint8_t>& value) {
  if (enter("set_attribute", file_of(file)) == Action::kFail) return fail();
  return under_->set_attribute(file, name, value);
}

int IoFaults::remove_attribute(IoHandle file, const char* name) {
  if (enter("remove_attribute", file_of(file)) == Action::kFail) return fail();
  return under_->remove_attribute(file, name);
}

int IoFaults::get_flags(IoHandle file, uint32_t* flags) {
  if (enter("get_flags", file_of(file)) == Action::kFail) return fail();
  return under_->get_flags(file, flags);
}

int IoFaults::set_flags(IoHandle file, uint32_t flags) {
  if (enter("set_flags", file_of(file)) == Action::kFail) return fail();
  return under_->set_flags(file, flags);
}

int IoFaults::rename_in(IoHandle folder, const char* from, const char* to) {
  // Logged under the new name, so a rename over a target is found in the trace by the target's
  // name.
  if (enter("rename_in", to) == Action::kFail) return fail();
  return under_->rename_in(folder, from, to);
}

int IoFaults::remove_in(IoHandle folder, const char* name) {
  if (enter("remove_in", name) == Action::kFail) return fail();
  return under_->remove_in(folder, name);
}

int IoFaults::list_in(IoHandle folder, std::vector<std::string>* names) {
  if (enter("list_in", file_of(folder)) == Action::kFail) return fail();
  return under_->list_in(folder, names);
}

int IoFaults::path_stat(const char* path, IoStat* st) {
  if (enter("path_stat", path) == Action::kFail) return fail();
  return under_->path_stat(path, st);
}

int IoFaults::link_stat(const char* path, IoStat* st) {
  if (enter("link_stat", path) == Action::kFail) return fail();
  return under_->link_stat(path, st);
}

int IoFaults::resolve(const char* path, std::string* resolved) {
  if (enter("resolve", path) == Action::kFail) return fail();
  return under_->resolve(path, resolved);
}

int IoFaults::read_link(const char* path, std::string* target) {
  if (enter("read_link", path) == Action::kFail) return fail();
  return under_->read_link(path, target);
}

int IoFaults::folder_writable(const char* path) {
  if (enter("folder_writable", path) == Action::kFail) return fail();
  return under_->folder_writable(path);
}

int IoFaults::may_write(const char* path) {
  if (enter("may_write", path) == Action::kFail) return fail();
  return under_->may_write(path);
}

int IoFaults::creation_mask(uint32_t* mask) {
  // Concerns no file, hence the empty name; it still takes a number and can be made to fail.
  if (enter("creation_mask", "") == Action::kFail) return fail();
  return under_->creation_mask(mask);
}

// The seam goes along to file_commit, so an IoFaults given here can act on the commit's
// operations.
bool commit_bytes(const std::string& path, const std::vector<uint8_t>& bytes, CommitReport* report, IoSeam& io) {
  return file_commit(path, FileImage(path, bytes), report, io);
}

// Takes no seam, so a test that wants faults has to use the other overload.
bool commit_bytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  return file_commit(path, FileImage(path, bytes), error);
}
