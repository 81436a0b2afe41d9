// Benchmark aid: ends the program right after its first window has been painted, printing
// the wall-clock time of that moment, the resident memory and the CPU time the process
// (all its threads) had used by then. GUI thread.
#pragma once

// Call once the QApplication exists and before the loop runs.
void QuitWhenFirstShown();
