// Benchmark aid: ends the program right after its first window has been painted, printing
// the wall-clock time of that moment and the resident memory then. GUI thread.
#pragma once

// Call once the QApplication exists and before the loop runs.
void QuitWhenFirstShown();
