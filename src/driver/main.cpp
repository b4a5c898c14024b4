// The program's entry point; the run itself is driver_run.
#include "driver/run.h"

int main(int argc, char** argv) { return driver_run(argc, argv); }
