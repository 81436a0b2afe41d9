// File services of the run-time library: a writer's create/write/close raising EInOutError,
// and a reader's open/read/close returning -1. Windows share modes are emulated with open file
// description locks, so they hold between threads and processes. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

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

// Replaces a file's content in place with what is written, or creates the file when it is
// missing (through a symbolic link too, as an ordinary open would). In place, so the file
// keeps its links, owner, mode and the rest of what belongs to it. While it is open,
// deny-write readers and other writers are refused (code 32), and an existing file held by a
// deny-write reader is refused before anything changes. A failed Write or Close, or a writer
// dropped before Close, leaves an existing file as it was (its old bytes are kept as they are
// overwritten, and put back) and removes a file that this writer created; only a close that
// fails after the data is on disk can no longer put an old file back. Devices (/dev/null) are
// neither locked nor put back. One thread at a time.
class TFileWriter {
public:
  explicit TFileWriter(const std::string& fileName);
  // A writer that was not closed undoes what it did, quietly.
  ~TFileWriter();
  TFileWriter(const TFileWriter&) = delete;
  TFileWriter& operator=(const TFileWriter&) = delete;

  // Writes all of data after what was written before; a short write continues until done or
  // an error.
  void Write(const void* data, std::size_t count);
  // Makes what was written the whole file, on disk, and closes it; a failure puts the file
  // back first. The handle is released either way.
  void Close();

private:
  void SaveOldBytes(std::size_t count);
  void Reserve(std::size_t count);
  void Undo() noexcept;
  void RemoveCreated() noexcept;

  std::string FFileName;
  int FHandle = -1;
  bool FRegular = false;
  // The file did not exist: this writer made it, under FCreatedName (a link's target).
  bool FCreated = false;
  std::string FCreatedName;
  dev_t FDevice = 0;
  ino_t FInode = 0;
  // The file as it was: its length and times, and its first bytes as far as they have been
  // overwritten.
  off_t FOldSize = 0;
  timespec FOldTimes[2]{};
  std::vector<std::uint8_t> FOldBytes;
  // Bytes written so far, from the start of the file; something was changed.
  off_t FWritten = 0;
  bool FChanged = false;
  // The file system cannot reserve space ahead (ext2): a write may then stop part way.
  bool FNoReserve = false;
};
