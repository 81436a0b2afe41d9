// File services of the run-time library: a writer of whole files raising EInOutError, and a
// reader's open/read/close returning -1. Windows share modes are emulated with open file
// description locks, so they hold between threads and processes. Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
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

// Writes one whole file: an existing one, or a missing one created, through symbolic links as
// an ordinary open goes (the file at the end of the chain is the one written). The constructor
// finds and checks the file and changes nothing; Write puts the image there, on disk, once.
//
// An existing file is replaced by a complete copy written beside it, synced, given the old
// file's owner, mode and extended attributes, and renamed over it, then the folder is synced:
// whenever the program stops, the name leads to the old file or to the new one. Where a copy
// cannot keep what the file has (a second name, a folder that takes no new name, an owner this
// user may not give, no room for a second copy), the file is written in place instead: the
// image in one write and the old tail cut right after it, then the sync; a kill between that
// write and that cut leaves the new image followed by the old tail.
//
// A failure at any step leaves an existing file as it was (bytes, length, time, owner, mode,
// links) and no new name behind; only a folder sync that fails after the rename puts the old
// file back as a copy of it (a new inode). While a writer is open, deny-write readers and other
// writers are refused (code 32), and a file held by a deny-write reader is refused before
// anything changes. A name that is no regular file (a FIFO, a socket, a device) is refused
// with code 50 before it is opened; only /dev/full is written, and fails as a full disk does.
// One thread at a time.
class TFileWriter {
public:
  explicit TFileWriter(const std::string& fileName);
  // A writer never written changed nothing and leaves nothing.
  ~TFileWriter();
  TFileWriter(const TFileWriter&) = delete;
  TFileWriter& operator=(const TFileWriter&) = delete;

  // Makes data the whole file, on disk; once. The handles are released either way.
  void Write(const void* data, std::size_t count);

private:
  enum class TMode {
    Done,    // written, failed, or never opened
    Device,  // /dev/full: written as it is
    Create,  // no file yet: a copy that takes the name
    Replace, // a copy renamed over the old file
    InPlace, // the old file itself
  };

  int CreateCopy() noexcept;
  int FillCopy(const std::uint8_t* data, std::size_t count, const timespec* times) noexcept;
  int NameCopy() noexcept;
  void DropCopy() noexcept;
  void WriteCreating(const std::uint8_t* data, std::size_t count);
  void WriteReplacing(const std::uint8_t* data, std::size_t count);
  void WriteInPlace(const std::uint8_t* data, std::size_t count);
  void PutBackByCopy();
  void Release() noexcept;
  [[noreturn]] void Raise(int error) const;

  TMode FMode = TMode::Done;
  std::string FFileName;
  // The file the name leads to, and its name in its folder.
  std::string FPath, FBase;
  int FFolder = -1;
  // The old file, open and locked, as it was when found.
  int FOld = -1;
  struct stat FOldStat {};
  // The new file while it is written, and its name of its own while it has one.
  int FCopy = -1;
  std::string FCopyName;
};
