#include "file/signals.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/io_seam.h"

namespace {

enum SignalDuty : int { kDutyNone = 0, kDutyRemove = 1, kDutyTell = 2 };

// The exit status of a program ended by Ctrl-C, as Windows gives it.
constexpr UINT kInterruptedStatus = 0xC000013A;

struct SignalRecord {
  std::recursive_mutex held;  // taken by SignalsHeld and by the handler
  int duty = kDutyNone;
  wchar_t path[32768 + 8] = {};  // the file to remove: the longest path Windows has, and its prefix
  char message[2 * 32768 + 256] = {};
  size_t message_length = 0;
  bool installed = false;
};

SignalRecord g_signal_record;

// Windows runs it on a thread of its own. It waits while the commit holds
// the signals back, does the duty, and ends the program there, with the
// lock still taken, so that the commit takes no further step.
BOOL WINAPI commit_on_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  SignalRecord& r = g_signal_record;
  r.held.lock();
  if (r.duty == kDutyRemove) {
    ::DeleteFileW(r.path);
  } else if (r.duty == kDutyTell) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), r.message, static_cast<DWORD>(r.message_length), &written, nullptr);
  }
  r.duty = kDutyNone;
  ::TerminateProcess(::GetCurrentProcess(), kInterruptedStatus);
  return TRUE;
}

}  // namespace

CommitSignals::CommitSignals() {
  SignalRecord& r = g_signal_record;
  std::lock_guard<std::recursive_mutex> hold(r.held);
  r.duty = kDutyNone;
  r.installed = ::SetConsoleCtrlHandler(commit_on_control, TRUE) != 0;
}

CommitSignals::~CommitSignals() {
  SignalRecord& r = g_signal_record;
  std::lock_guard<std::recursive_mutex> hold(r.held);
  r.duty = kDutyNone;
  if (r.installed) ::SetConsoleCtrlHandler(commit_on_control, FALSE);
  r.installed = false;
}

void CommitSignals::remove_on_signal(const std::string& path) {
  SignalRecord& r = g_signal_record;
  std::lock_guard<std::recursive_mutex> hold(r.held);
  r.duty = kDutyNone;
  // A path cut short could name another file: such a file is left, never that one removed.
  const std::wstring wide = io_windows_path(path.c_str());
  if (wide.empty() || wide.size() >= sizeof r.path / sizeof r.path[0]) return;
  std::copy(wide.begin(), wide.end(), r.path);
  r.path[wide.size()] = L'\0';
  r.duty = kDutyRemove;
}

void CommitSignals::tell_on_signal(const std::string& message) {
  SignalRecord& r = g_signal_record;
  std::lock_guard<std::recursive_mutex> hold(r.held);
  r.duty = kDutyNone;
  r.message_length = std::min(message.size(), sizeof r.message - 1);
  std::memcpy(r.message, message.data(), r.message_length);
  r.duty = kDutyTell;
}

void CommitSignals::clear() {
  SignalRecord& r = g_signal_record;
  std::lock_guard<std::recursive_mutex> hold(r.held);
  r.duty = kDutyNone;
}

SignalsHeld::SignalsHeld() { g_signal_record.held.lock(); }

SignalsHeld::~SignalsHeld() { g_signal_record.held.unlock(); }
