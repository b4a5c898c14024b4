// The program's standard output: every byte the Parts print, buffered, with
// the flush rule that keeps the progress spinner visible without a system
// call per character. Standard error goes through console_error, which
// first flushes what standard output holds, so the two streams interleave
// in the order written.
#pragma once

#include <cstddef>
#include <string>

// Appends text to standard output. Flushes when the buffer is large, or
// when at least 100 ms have passed since the last flush.
void console_write(const char* text, size_t length);
void console_puts(const char* text);
void console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes out everything buffered (step messages, end of level, exit).
void console_flush();
// Flushes standard output, then prints to standard error.
void console_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests capture the console: while capturing, the text of both streams goes,
// in order, to a string instead of the terminal.
void console_capture_begin();
std::string console_capture_end();
