// What the program asks of the system besides its files: the console's two
// streams, the processors it may run on, room for large blocks of bytes,
// and, on Windows, its arguments as UTF-8. Everything above this header and
// the I/O seam (base/io_seam.h) is plain standard C++; one implementation
// of each serves a platform family (system_posix.cpp, system_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

enum class SystemStream { kOutput, kError };

// Writes all `length` bytes to standard output or standard error exactly as
// they are (no line ends translated), resuming short and interrupted
// writes. A closed or failing stream is not the program's failure: the
// rest is dropped.
void system_write(SystemStream stream, const char* data, size_t length);

// Whether standard output or standard error is a terminal (a console
// window on Windows), where a person watches the text as it comes.
bool system_is_terminal(SystemStream stream);

// Asks for room for `bytes` in the pipe that standard output is, where it
// is one and the system lets a process ask (Linux): a write of that much
// then goes through while the reader is still busy with the one before,
// instead of waiting for it. Nothing happens elsewhere or on a refusal.
void system_widen_output_pipe(size_t bytes);

// The number of processors this process may run on now (at least 1): its
// affinity where the system has one, else the active processors.
int32_t system_processors();

// The address space the process may take (its RLIMIT_AS; on Windows the
// memory limit of the job it runs in), or 0 when it is not limited.
uint64_t system_address_space_limit();

// Room for `size` bytes (at least one), not zero-filled, released with
// std::free; null when there is none. Large blocks are taken in huge pages
// where the system allows it, since filling a whole file page by small page
// costs a fault per 4 KiB.
void* system_take_bytes(size_t size);

#if defined(_WIN32)
// The program's entry on Windows, from wmain: the arguments converted from
// UTF-16 to UTF-8 (so that every file name reaches the wide-character calls
// of the I/O seam intact), standard input, output and error put in binary
// mode (the bytes the program writes come out as they are, without a CR
// before each line end), then `run` with them; returns what `run` returns.
int system_wide_main(int argc, wchar_t** argv, int (*run)(int argc, char** argv));
#endif
