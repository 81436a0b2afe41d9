// Virtual time for tests of the engine: a clock that stands still while any thread that uses
// it runs, and jumps to the next deadline once every one of them waits. Linking this library
// installs it for the whole process before main (BORV_REAL_TIME=1 keeps real time, to
// compare); it is never part of the program. Any thread.
#pragma once

#include "Clock.h"

// Whether this process runs on virtual time.
bool VirtualTimeInstalled();
