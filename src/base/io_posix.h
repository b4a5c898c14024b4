// The I/O seam of the POSIX family (base/io_seam.h), for the seams of this
// folder only: every operation as the POSIX calls do it, handles that are
// descriptors. It stands for the POSIX systems other than Linux as it is:
// a new file is always named (create_unnamed and name_in fail with
// EOPNOTSUPP), no room is reserved where the system cannot do it without
// changing the size (macOS can), no copy inside the system (copy_range
// fails with ENOSYS: the caller reads and writes), sync is F_FULLFSYNC where the system has it
// (macOS: fsync alone leaves the bytes in the disk's cache), the lock is
// flock, the inode flags are the BSD file flags where there are any, and no
// extended attributes are kept (the call families differ from system to
// system). The Linux seam (io_linux.cpp) overrides the operations Linux does
// better.
#pragma once

#include "base/io_seam.h"

class IoPosix : public IoSeam {
 public:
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

 protected:
  static int descriptor(IoHandle handle) { return static_cast<int>(handle.value()); }
  static IoHandle handle_of(int fd) { return fd < 0 ? IoHandle() : IoHandle(fd); }
};
