#include "base/io_seam.h"

#include <cerrno>

IoSeam& io_system() {
#if defined(_WIN32)
  return io_windows();
#elif defined(__linux__) && !defined(TOLVABSP_PORTABLE_POSIX_SEAM)
  return io_linux();
#else
  return io_posix();
#endif
}

IoFile::~IoFile() {
  if (!handle_.valid()) return;
  const int saved_errno = errno;  // a close on the way out must not change the reason reported
  io_->close(handle_);
  errno = saved_errno;
}

bool IoFile::close() {
  const IoHandle handle = handle_;
  handle_ = IoHandle();
  return !handle.valid() || io_->close(handle) == 0;
}
