#include "base/console.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/system.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFlushBytes = 1 << 16;
constexpr auto kFlushInterval = std::chrono::milliseconds(100);
constexpr unsigned kClockEvery = 256;  // writes between looks at the clock

struct Console {
  std::string buffer;
  Clock::time_point last_flush = Clock::now();
  unsigned writes_since_clock = 0;
  bool capturing = false;
  std::string captured;
};

Console& console() {
  static Console instance;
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
}

void console_write(const char* text, size_t length) {
  Console& c = console();
  c.buffer.append(text, length);
  if (c.buffer.size() >= kFlushBytes) {
    console_flush();
    return;
  }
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
  console_flush();
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  if (console().capturing) {
    console().captured += text;  // tests see both streams in order
  } else {
    system_write(SystemStream::kError, text.data(), text.size());
  }
}

void console_capture_begin() {
  console_flush();
  console().capturing = true;
  console().captured.clear();
}

std::string console_capture_end() {
  console_flush();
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
