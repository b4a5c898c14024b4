// The program's standard output: every byte the program prints, buffered, with
// the flush rule that keeps the progress spinner visible without a system
// call per character. Standard error goes through console_error, which
// first flushes what standard output holds, so the two streams interleave
// in the order written, except that a note never lands inside a pending
// line of standard output: it waits for that line's end.
//
// The first sketch of the rooms put the console in src/driver; it lives in
// base, the lowest layer, because the node builder prints its progress
// through it and the builders may use nothing above base.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// The conversions the console's formats follow: the C library's, and with
// mingw its own C99 printf (the same bytes for "%5.3lf" and "%lld" as on
// any other system), which the build selects.
#if defined(__MINGW32__)
#define CONSOLE_FORMAT(format_at, first_value) __attribute__((format(__MINGW_PRINTF_FORMAT, format_at, first_value)))
#else
#define CONSOLE_FORMAT(format_at, first_value) __attribute__((format(printf, format_at, first_value)))
#endif

// Appends text to standard output. Flushes when the buffer is large, or
// when at least 100 ms have passed since the last flush.
void console_write(const char* text, size_t length);
void console_puts(const char* text);
void console_printf(const char* format, ...) CONSOLE_FORMAT(1, 2);
// Writes out everything buffered (step messages, end of level, exit).
void console_flush();
// Flushes standard output, then prints to standard error. While a line of
// standard output is pending (its text written, its newline not yet), the
// note is held and printed right after that newline, so that on a terminal
// that shows both streams every message stands on a line of its own.
void console_error(const char* format, ...) CONSOLE_FORMAT(1, 2);
// Puts `prefix` before every line of both streams from now on (a batch
// run's log then tells which file each line is about); empty for none.
void console_set_prefix(std::string prefix);
// Writes out everything buffered and every note still held, at the end of
// a run whose last line of standard output may be left open.
void console_end();

// Tests capture the console: while capturing, the text of both streams goes,
// in order, to a string instead of the terminal.
void console_capture_begin();
std::string console_capture_end();

// Where one build's console text goes. A build owns one of these, so builds
// can run side by side: its text goes straight to the console stream, or is
// collected for the driver to print later, in level order. A quiet sink
// drops the progress characters (the spinner, L, R, *) and keeps the rest
// (counts and messages).
class BuildConsole {
 public:
  enum class Target { kConsole, kCapture };
  explicit BuildConsole(Target target = Target::kConsole, bool quiet = false)
      : target_(target), quiet_(quiet) {}
  BuildConsole(const BuildConsole&) = delete;
  BuildConsole& operator=(const BuildConsole&) = delete;

  // Text that stays in every mode.
  void text(const char* data, size_t length);
  void text(const char* data) { text(data, std::char_traits<char>::length(data)); }
  void textf(const char* format, ...) CONSOLE_FORMAT(2, 3);
  // Progress characters: dropped when quiet.
  void progress(const char* data, size_t length) {
    if (!quiet_) text(data, length);
  }
  // Console target: writes out what the console stream holds.
  void flush();
  // Capture target: the bytes collected so far, handed over.
  std::string take_captured() { return std::move(captured_); }
  bool quiet() const { return quiet_; }

 private:
  Target target_;
  bool quiet_;
  std::string captured_;
};
