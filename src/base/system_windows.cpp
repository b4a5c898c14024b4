/*
 * Serves the requests through Win32 handles and queries without keeping state between calls, and
 * readies the streams and UTF-8 arguments before handing control to `run`.
 */
#include "base/system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

void system_write(SystemStream stream, const char* data, size_t length) {
  // Straight to the handle: no C runtime between, so no CR is added.
  const HANDLE handle = ::GetStdHandle(stream == SystemStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (length > 0) {
    // WriteFile counts in 32 bits, so a length of exactly 4 GiB cast directly would become 0;
    // pieces of at most 1 GiB prevent that.
    const DWORD chunk = length > (1u << 30) ? (1u << 30) : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!::WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    length -= written;
  }
}

bool system_is_terminal(SystemStream stream) {
  const HANDLE handle = ::GetStdHandle(stream == SystemStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console handle, so output redirected to a file or pipe
  // gives false.
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

void system_widen_output_pipe(size_t) {}

int32_t system_processors() {
  // The process's affinity within its group, when the machine has one group;
  // with several groups a process may be given threads in each.
  DWORD_PTR process = 0, machine = 0;
  if (::GetActiveProcessorGroupCount() <= 1 && ::GetProcessAffinityMask(::GetCurrentProcess(), &process, &machine) &&
      process != 0) {
    return static_cast<int32_t>(std::popcount(static_cast<unsigned long long>(process)));
  }
  const DWORD active = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return active > 0 ? static_cast<int32_t>(active) : 1;
}

uint64_t system_address_space_limit() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job {};
  // A null job handle asks about the job this process runs in; a failed query, as when there is
  // none, counts as unlimited.
  if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) return 0;
  if (!(job.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY)) return 0;
  return static_cast<uint64_t>(job.ProcessMemoryLimit);
}

void* system_take_bytes(size_t size) { return std::malloc(size == 0 ? 1 : size); }

namespace {

std::string utf8_of(const wchar_t* text) {
  const int wide = static_cast<int>(std::wcslen(text));
  if (wide == 0) return std::string();
  // The first call only measures and the second fills: a lone U+00E9 is one wide unit but two
  // bytes. The length is passed explicitly, so no terminator is counted.
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, wide, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

int system_wide_main(int argc, wchar_t** argv, int (*run)(int argc, char** argv)) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> text;
  for (int i = 0; i < argc; ++i) text.push_back(utf8_of(argv[i]));
  std::vector<char*> args;
  // Pointers are taken only once `text` is complete: a push_back that reallocates moves the
  // strings, and a short string's characters may lie inside the string object. They stay valid
  // until `run` returns.
  for (std::string& t : text) args.push_back(t.data());
  args.push_back(nullptr);
  return run(argc, args.data());
}
