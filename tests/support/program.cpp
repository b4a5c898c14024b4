/*
 * Runs a program to its end and returns its exit status with what it wrote to its two output
 * streams, with one version for Windows and one for other systems. Both streams go to temporary
 * files instead of pipes, so the child cannot block on a full pipe while the parent waits. The
 * files are made first, handed to the child, and read only after the wait; if either cannot be
 * made, nothing is started.
 */
#include "support/program.h"

#if defined(_WIN32)
#include <windows.h>

#include <fstream>
#include <iterator>
#include <random>
#else
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>

#if !defined(_WIN32)
extern char** environ;
#endif

ProgramRun program_run(const std::vector<std::string>& args, const std::string& dir) {
  return program_run_other(TOLVABSP_BIN, "tolvabsp", args, dir);
}

#if defined(_WIN32)

namespace {

std::wstring wide_of(const std::string& text) {
  // Goes through char8_t so that the text is read as UTF-8 and not in the system's code page.
  return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

// One argument as the C runtime's parser of a command line reads it back.
std::wstring quoted(const std::wstring& arg) {
  // Backslashes alone need no quoting. An empty argument does, or it would vanish from the command
  // line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special just before a quote: one before a quote becomes three, while one
    // before a letter stays one.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote comes next, so a trailing run is doubled; a quoted folder name ending in one
  // backslash gets two.
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

// A file for one stream of the program, read back and removed once it ends.
class StreamFile {
 public:
  StreamFile() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("tolvabsp-stream-" + std::to_string(random()) + "-" + std::to_string(random()));
    SECURITY_ATTRIBUTES inherit {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // CREATE_NEW fails on a name already taken instead of overwriting that file. The sharing flags
    // let text() open the file while handle_ is still open.
    handle_ = ::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &inherit, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  }
  ~StreamFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  HANDLE handle() const { return handle_; }

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

ProgramRun program_run_other(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                             const std::string& dir) {
  std::wstring command = quoted(wide_of(name));
  for (const std::string& a : args) command += L" " + quoted(wide_of(a));
  ProgramRun result;
  StreamFile out;
  StreamFile err;
  if (out.handle() == INVALID_HANDLE_VALUE || err.handle() == INVALID_HANDLE_VALUE) return result;
  STARTUPINFOW startup {};
  startup.cb = sizeof startup;
  // With this flag all three streams come from the fields below, so the input has to be passed on
  // as well.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out.handle();
  startup.hStdError = err.handle();
  PROCESS_INFORMATION process {};
  // A program of the build is named as on POSIX systems, without its ".exe".
  std::wstring program = wide_of(path);
  if (!std::filesystem::exists(program) && std::filesystem::exists(program + L".exe")) program += L".exe";
  const std::wstring folder = dir.empty() ? std::wstring() : wide_of(dir);
  // CreateProcessW may write into the command line, so it gets the string's own buffer. TRUE
  // passes on the inheritable handles, which the streams need.
  if (::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &startup, &process)) {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    // A code above the int range turns negative: 0xC0000005 becomes -1073741819.
    if (::GetExitCodeProcess(process.hProcess, &status)) result.status = static_cast<int>(status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  result.out = out.text();
  result.err = err.text();
  return result;
}

#else

namespace {

// An unnamed file for one stream of the program, read back once it ends.
class StreamFile {
 public:
  StreamFile() {
    std::string name = (std::filesystem::temp_directory_path() / "tolvabsp-stream-XXXXXX").string();
    // mkostemp fills in the X's within name, so unlink sees the real one. With the name gone, the
    // file disappears once the last descriptor closes, even after a crash.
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
      // The child writes through the same open file, which leaves the shared position at the end
      // of its output; pread with its own offset starts at byte 0 regardless.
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

ProgramRun program_run_other(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                             const std::string& dir) {
  std::vector<std::string> argv_text = {name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must not change from here on.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProgramRun result;
  StreamFile out;
  StreamFile err;
  if (out.fd() < 0 || err.fd() < 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lack close-on-exec, so the child keeps streams 1 and 2 while the
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, out.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd(), STDERR_FILENO);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    // Retries when a signal interrupts the wait; giving up would read the output too early and
    // leave the status unknown.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports 128 plus its number, as shells do: SIGABRT, 6, gives 134.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = out.text();
  result.err = err.text();
  return result;
}

#endif
