#include "support/program.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

extern char** environ;

namespace {

// An unnamed file for one stream of the program, read back once it ends.
class StreamFile {
 public:
  StreamFile() {
    std::string name = (std::filesystem::temp_directory_path() / "tolvabsp-stream-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);  // the program gets it only as its own stream
    if (fd_ >= 0) ::unlink(name.c_str());
  }
  ~StreamFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  int fd() const { return fd_; }

  std::string text() const {
    std::string text;
    if (fd_ < 0) return text;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  int fd_ = -1;
};

}  // namespace

ProgramRun program_run(const std::vector<std::string>& args, const std::string& dir) {
  return program_run_other(TOLVABSP_BIN, "tolvabsp", args, dir);
}

ProgramRun program_run_other(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                             const std::string& dir) {
  std::vector<std::string> argv_text = {name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProgramRun result;
  StreamFile out;
  StreamFile err;
  if (out.fd() < 0 || err.fd() < 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), STDERR_FILENO);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = out.text();
  result.err = err.text();
  return result;
}
