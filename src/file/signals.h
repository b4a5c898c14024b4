// What SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C, Ctrl-Break and the
// closing of the console window) do while a commit is under way: remove
// the named new file that is not yet the target, or, while the complete new
// file waits beside a linked target that is being rewritten, say on
// standard error where it is; then end the program with that signal, as it
// would have ended without the commit. Outside a commit the program's own
// handling of the signals holds.
//
// A signal handler can reach only static storage, so the duty lives in one
// record of the process: one commit at a time. The duty names files by
// path, so that it does not depend on what the I/O seam calls an open
// folder. One implementation per platform family: signals_posix.cpp (a
// handler and a signal mask), signals_windows.cpp (a console control
// handler, which Windows runs on a thread of its own, and a lock it waits
// on).
#pragma once

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <string>

// Installs the commit's handler for its lifetime (for each of the three
// signals the program does not ignore) with no duty yet, and puts the
// previous handlers back when it goes.
// REQUIRES: no other CommitSignals alive in the process.
class CommitSignals {
 public:
  CommitSignals();
  CommitSignals(const CommitSignals&) = delete;
  CommitSignals& operator=(const CommitSignals&) = delete;
  ~CommitSignals();

  // From now on a signal removes the file at `path` (a path too long for
  // the record is never cut short: the signal then only ends the program).
  void remove_on_signal(const std::string& path);
  // From now on a signal prints `message` on standard error.
  void tell_on_signal(const std::string& message);
  // From now on a signal only ends the program.
  void clear();
};

// Holds the three signals back for its lifetime, so that a name appears or
// disappears and the duty changes with it as one step: the duty always
// tells the truth. A signal that arrives meanwhile is taken when it goes.
// Holds may nest.
class SignalsHeld {
 public:
  SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld();

#if !defined(_WIN32)
 private:
  sigset_t saved_;
#endif
};
