// The program's entry point; the run itself is driver_run. On Windows the
// entry is the wide-character one, whose arguments arrive as UTF-8.
#include "driver/run.h"

#if defined(_WIN32)
#include "base/system.h"

int wmain(int argc, wchar_t** argv) { return system_wide_main(argc, argv, driver_run); }
#else
int main(int argc, char** argv) { return driver_run(argc, argv); }
#endif
