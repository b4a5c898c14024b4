#include "file/signals.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

constexpr int kCommitSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = 3;

enum SignalDuty : int { kDutyNone = 0, kDutyRemove = 1, kDutyTell = 2 };

struct SignalRecord {
  volatile sig_atomic_t duty = kDutyNone;
  char path[PATH_MAX + NAME_MAX + 2] = {};  // the file to remove
  char message[2 * PATH_MAX + 256] = {};
  size_t message_length = 0;
  struct sigaction previous[kSignalCount] = {};
  bool installed[kSignalCount] = {};
};

SignalRecord g_signal_record;

extern "C" void commit_on_signal(int signal_number) {
  const int saved_errno = errno;
  SignalRecord& r = g_signal_record;
  if (r.duty == kDutyRemove) {
    ::unlink(r.path);
  } else if (r.duty == kDutyTell) {
    const char* text = r.message;
    size_t left = r.message_length;
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, text, left);
      if (n <= 0) break;
      text += n;
      left -= static_cast<size_t>(n);
    }
  }
  r.duty = kDutyNone;
  // End the way the signal would have ended the program without us.
  for (int i = 0; i < kSignalCount; ++i) {
    if (kCommitSignals[i] == signal_number && r.installed[i]) ::sigaction(signal_number, &r.previous[i], nullptr);
  }
  ::raise(signal_number);
  errno = saved_errno;
}

}  // namespace

CommitSignals::CommitSignals() {
  SignalRecord& r = g_signal_record;
  r.duty = kDutyNone;
  struct sigaction action {};
  action.sa_handler = commit_on_signal;
  sigemptyset(&action.sa_mask);
  for (int s : kCommitSignals) sigaddset(&action.sa_mask, s);
  for (int i = 0; i < kSignalCount; ++i) {
    r.installed[i] = false;
    if (::sigaction(kCommitSignals[i], nullptr, &r.previous[i]) != 0) continue;
    if (!(r.previous[i].sa_flags & SA_SIGINFO) && r.previous[i].sa_handler == SIG_IGN) continue;
    r.installed[i] = ::sigaction(kCommitSignals[i], &action, nullptr) == 0;
  }
}

CommitSignals::~CommitSignals() {
  SignalRecord& r = g_signal_record;
  r.duty = kDutyNone;
  for (int i = 0; i < kSignalCount; ++i) {
    if (r.installed[i]) ::sigaction(kCommitSignals[i], &r.previous[i], nullptr);
    r.installed[i] = false;
  }
}

void CommitSignals::remove_on_signal(const std::string& path) {
  SignalRecord& r = g_signal_record;
  r.duty = kDutyNone;
  // A path cut short could name another file: such a file is left, never that one removed.
  if (path.size() >= sizeof r.path) return;
  std::memcpy(r.path, path.c_str(), path.size() + 1);
  r.duty = kDutyRemove;
}

void CommitSignals::tell_on_signal(const std::string& message) {
  SignalRecord& r = g_signal_record;
  r.duty = kDutyNone;
  r.message_length = std::min(message.size(), sizeof r.message - 1);
  std::memcpy(r.message, message.data(), r.message_length);
  r.duty = kDutyTell;
}

void CommitSignals::clear() { g_signal_record.duty = kDutyNone; }

SignalsHeld::SignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kCommitSignals) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

SignalsHeld::~SignalsHeld() {
  const int saved_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  errno = saved_errno;
}
