#include "file/claim.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/console.h"
#include "file/target.h"

namespace {

constexpr int64_t kRetryMs = 100;  // between two asks for a lock another run holds

std::string errno_text() { return std::strerror(errno); }

bool no_locks_here(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS || error == EINVAL;
}

std::string wait_text(int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

}  // namespace

FileIdentity FileIdentity::of(const IoStat& st) {
  FileIdentity id;
  id.exists = true;
  id.device = st.device;
  id.inode = st.inode;
  id.size = st.size;
  id.modified_ns = st.modified_ns;
  return id;
}

bool FileIdentity::same(const IoStat& st) const {
  return exists && st.device == device && st.inode == inode && st.size == size && st.modified_ns == modified_ns;
}

bool FileClaim::take(const std::string& path, ClaimReport* report,
                     const std::function<void(const std::string&)>& waiting, int64_t wait_ms) {
  *report = ClaimReport();
  lock_.reset();
  checked_ = false;
  const auto start = std::chrono::steady_clock::now();
  const auto waited_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  bool told = false;
  for (;;) {
    const FileTarget t = file_target(io_, path);
    // A path that cannot be examined is the load's and the commit's to report.
    if (t.error != 0) return true;
    if (!t.exists) {  // the commit refuses a file that appears meanwhile
      identity_ = FileIdentity();
      checked_ = true;
      return true;
    }
    // A folder is refused by the commit; a pipe or device is written straight through.
    if (t.st.type != IoType::kRegular) return true;

    auto file = std::make_unique<IoFile>(io_, io_.open(t.path.c_str(), IoOpen::kRead));
    if (!file->valid()) {
      // Not ours to read (the run's own read says so for an input): no lock,
      // but the commit still compares what the name holds then.
      identity_ = FileIdentity::of(t.st);
      checked_ = true;
      return true;
    }
    if (io_.lock(file->handle()) != 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) {
        if (!told) {
          waiting(path + ": another run is working on it; waiting up to " + wait_text(wait_ms) + " for it to end");
          told = true;
        }
        if (waited_ms() >= wait_ms) {
          report->error =
              path + ": another run is still working on it after " + wait_text(wait_ms) + "; nothing is written";
          return false;
        }
        file.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
        continue;
      }
      if (!no_locks_here(errno)) {
        report->error = path + ": cannot lock it: " + errno_text() + "; nothing is written";
        return false;
      }
      report->warnings.push_back(path + ": its file system does not lock files (" + errno_text() +
                                 "), so a run on it at the same time would not wait for this one");
      identity_ = FileIdentity::of(t.st);
      checked_ = true;
      return true;
    }
    // Locked. A run that held the lock before may have put a new file under
    // the name: then that one is the file to lock.
    IoStat held {}, named {};
    if (io_.file_stat(file->handle(), &held) != 0) {
      report->error = path + ": cannot examine it: " + errno_text() + "; nothing is written";
      return false;
    }
    if (io_.path_stat(t.path.c_str(), &named) != 0 || named.device != held.device || named.inode != held.inode) {
      if (waited_ms() >= wait_ms) {
        report->error = path + ": it keeps being replaced by other runs; nothing is written";
        return false;
      }
      continue;
    }
    identity_ = FileIdentity::of(held);
    checked_ = true;
    lock_ = std::move(file);
    const IoFile folder(io_, io_.open(t.folder.c_str(), IoOpen::kFolder));
    if (folder.valid()) clear_leftovers(folder.handle(), t.folder, t.base, report);
    return true;
  }
}

// Every run on this file takes its lock before it makes a temporary file,
// and we hold it: a temporary file of this file's name is a dead run's.
void FileClaim::clear_leftovers(IoHandle folder, const std::string& folder_path, const std::string& base,
                                ClaimReport* report) {
  std::vector<std::string> names;
  if (io_.list_in(folder, &names) != 0) return;  // a folder we may search but not read: nothing to see
  for (const std::string& name : names) {
    if (!file_is_temp_of(name, base)) continue;
    const std::string leftover = (folder_path == "/" ? "" : folder_path) + "/" + name;
    if (io_.remove_in(folder, name.c_str()) == 0) {
      report->removed.push_back(leftover);
    } else if (errno != ENOENT) {
      report->warnings.push_back(leftover + ": cannot remove this temporary file of a run that was killed: " +
                                 errno_text());
    }
  }
}

bool file_claim_for_run(FileClaim* claim, const std::string& path) {
  ClaimReport report;
  const bool taken = claim->take(path, &report, [](const std::string& line) {
    console_error("%s\n", line.c_str());
    console_flush();
  });
  for (const std::string& removed : report.removed) {
    console_error("%s: removed, the temporary file of a run that was killed\n", removed.c_str());
  }
  for (const std::string& warning : report.warnings) console_error("%s\n", warning.c_str());
  if (!taken) console_error("%s\n", report.error.c_str());
  return taken;
}
