// File services of the run-time library: a writer's create/write/close raising EInOutError,
// and a reader's open/read/close returning -1. Windows share modes are emulated with open file
// description locks, so they hold between threads and processes. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "SysUtils.h"

// The message for an I/O error code (Windows error numbers, plus the run-time library's own
// 100, 101 and 106); "I/O エラー (<code>)" for a code without a text of its own.
std::string InOutErrorMessage(int code);

// Reader side: never throws.

// Opens an existing regular file for reading; others may read it but not write it, and it is
// refused while a writer holds it. Returns the handle, or -1 on any failure.
int FileOpenDenyWrite(const std::string& fileName);

// One read of up to count bytes: the count read, 0 at the end of the file, -1 on failure.
int FileRead(int handle, void* buffer, std::uint32_t count);

// Releases a handle from FileOpenDenyWrite (and its lock); -1 is ignored.
void FileClose(int handle);

// Writer side: every failure raises EInOutError.

// A file created, or emptied when it exists, open for reading and writing. While it is open,
// deny-write readers and other writers are refused (code 32); an existing file held by a
// deny-write reader is refused before anything is emptied. Devices (/dev/null) are neither
// locked nor emptied. The destructor closes a handle still open, quietly.
class TFileWriter {
public:
  explicit TFileWriter(const std::string& fileName);
  ~TFileWriter();
  TFileWriter(const TFileWriter&) = delete;
  TFileWriter& operator=(const TFileWriter&) = delete;

  // Writes all of data; a short write continues until done or an error.
  void Write(const void* data, std::size_t count);
  // Closes the file, raising a failed close; the handle is released either way.
  void Close();

private:
  std::string FFileName;
  int FHandle = -1;
};
