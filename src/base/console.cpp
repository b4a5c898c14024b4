#include "base/console.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/system.h"

namespace {

using Clock = std::chrono::steady_clock;

// A terminal is written to at least every kFlushInterval while text comes,
// so that the spinner is seen turning; a pipe or a file, where nobody
// watches the characters come, only when kQuietFlushBytes are held or at
// an explicit flush (each step's message, the end of each level's build),
// which makes the progress characters of a build one write.
constexpr size_t kFlushBytes = 1 << 16;
constexpr size_t kQuietFlushBytes = 1 << 20;
constexpr auto kFlushInterval = std::chrono::milliseconds(100);
constexpr unsigned kClockEvery = 256;  // writes between looks at the clock

struct Console {
  std::string buffer;
  // Standard output is a terminal: flushed by size and by time. Looked at
  // again at every flush.
  bool terminal = system_is_terminal(SystemStream::kOutput);
  Clock::time_point last_flush = Clock::now();
  unsigned writes_since_clock = 0;
  bool capturing = false;
  std::string captured;
  bool line_open = false;  // the last byte written to standard output is not a newline
  std::string held;        // standard error notes waiting for that line's end
  std::string prefix;      // put before every line of both streams; empty for none
  bool out_line_start = true;  // the next byte of standard output begins a line
  bool err_line_start = true;  // the same for standard error
};

// `text` with the prefix before every line that begins in it, unless the
// line begins with it already (a message that names the file first).
std::string prefixed(const std::string& prefix, const char* text, size_t length, bool* line_start) {
  std::string out;
  out.reserve(length + prefix.size());
  for (size_t k = 0; k < length; ++k) {
    if (*line_start && std::string_view(text + k, length - k).substr(0, prefix.size()) != prefix) out += prefix;
    out += text[k];
    *line_start = text[k] == '\n';
  }
  return out;
}

Console& console() {
  static Console instance = [] {
    Console c;
    // A pipe holds a whole flush, so that the reader takes it while the
    // program goes on.
    if (!c.terminal) system_widen_output_pipe(kQuietFlushBytes);
    return c;
  }();
  return instance;
}

std::string format_text(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace

void console_flush() {
  Console& c = console();
  if (!c.buffer.empty()) {
    if (c.capturing) {
      c.captured += c.buffer;
    } else {
      system_write(SystemStream::kOutput, c.buffer.data(), c.buffer.size());
    }
    c.buffer.clear();
  }
  c.last_flush = Clock::now();
  c.writes_since_clock = 0;
  c.terminal = system_is_terminal(SystemStream::kOutput);  // as standard output is now
}

// Writes standard error text out (or into the capture).
void error_out(const std::string& raw) {
  Console& c = console();
  const std::string text = c.prefix.empty() ? raw : prefixed(c.prefix, raw.data(), raw.size(), &c.err_line_start);
  if (c.capturing) {
    c.captured += text;  // tests see both streams in order
  } else {
    system_write(SystemStream::kError, text.data(), text.size());
  }
}

// Flushes standard output, then the notes held for the line just ended.
void release_held() {
  console_flush();
  Console& c = console();
  std::string held = std::move(c.held);
  c.held.clear();
  error_out(held);
}

void console_write(const char* raw, size_t raw_length) {
  Console& c = console();
  if (raw_length == 0) return;
  std::string with_prefix;
  if (!c.prefix.empty()) with_prefix = prefixed(c.prefix, raw, raw_length, &c.out_line_start);
  const char* text = c.prefix.empty() ? raw : with_prefix.data();
  size_t length = c.prefix.empty() ? raw_length : with_prefix.size();
  c.line_open = text[length - 1] != '\n';
  if (!c.held.empty()) {
    const char* newline = static_cast<const char*>(std::memchr(text, '\n', length));
    if (newline != nullptr) {
      const size_t line = static_cast<size_t>(newline - text) + 1;
      c.buffer.append(text, line);
      release_held();
      text += line;
      length -= line;
    }
  }
  c.buffer.append(text, length);
  if (c.buffer.size() >= (c.terminal ? kFlushBytes : kQuietFlushBytes)) {
    console_flush();
    return;
  }
  if (!c.terminal) return;
  if (++c.writes_since_clock >= kClockEvery) {
    c.writes_since_clock = 0;
    if (Clock::now() - c.last_flush >= kFlushInterval) console_flush();
  }
}

void console_puts(const char* text) { console_write(text, std::char_traits<char>::length(text)); }

void console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  console_write(text.data(), text.size());
}

void console_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  Console& c = console();
  if (c.line_open) {
    c.held += text;
    console_flush();  // what the line holds so far is shown meanwhile
    return;
  }
  console_flush();
  error_out(text);
}

void console_end() { release_held(); }

void console_set_prefix(std::string prefix) { console().prefix = std::move(prefix); }

void console_capture_begin() {
  release_held();
  console().line_open = false;
  console().capturing = true;
  console().captured.clear();
}

std::string console_capture_end() {
  release_held();
  console().line_open = false;
  console().capturing = false;
  return std::move(console().captured);
}

void BuildConsole::text(const char* data, size_t length) {
  if (target_ == Target::kConsole) {
    console_write(data, length);
  } else {
    captured_.append(data, length);
  }
}

void BuildConsole::textf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string formatted = format_text(format, args);
  va_end(args);
  text(formatted.data(), formatted.size());
}

void BuildConsole::flush() {
  if (target_ == Target::kConsole) console_flush();
}
