#include "FileUtils.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "Paths.h"
#include "StrUtils.h"

namespace {

// Windows error numbers for what the writers can meet.
constexpr int errorFileNotFound = 2;
constexpr int errorPathNotFound = 3;
constexpr int errorTooManyOpenFiles = 4;
constexpr int errorAccessDenied = 5;
constexpr int errorInvalidHandle = 6;
constexpr int errorGenFailure = 31;
constexpr int errorSharingViolation = 32;
constexpr int errorDiskFull = 112;
constexpr int errorFileTooLarge = 223;
constexpr int errorIoDevice = 1117;
constexpr int errorCantResolveFilename = 1921;
// The run-time library's own code for a write that could not write everything.
constexpr int ioDiskFull = 101;

bool IsFolder(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int InOutErrorCode(int errnum, const std::string& fileName) {
  switch (errnum) {
  case ENOENT: {
    // With the folder there, it is the file that is missing.
    const std::string folder = ExtractFilePath(fileName);
    bool folderThere = IsFolder(folder.empty() ? "." : folder.c_str());
    return !fileName.empty() && folderThere ? errorFileNotFound : errorPathNotFound;
  }
  case ENOTDIR:
  case ENAMETOOLONG:
    return errorPathNotFound;
  case EMFILE:
  case ENFILE:
    return errorTooManyOpenFiles;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
    return errorAccessDenied;
  case ENOSPC:
  case EDQUOT:
    return errorDiskFull;
  case EBADF:
    return errorInvalidHandle;
  case EFBIG:
    return errorFileTooLarge;
  case EIO:
    return errorIoDevice;
  case ELOOP:
    return errorCantResolveFilename;
  default:
    return errorGenFailure;
  }
}

[[noreturn]] void RaiseInOutError(int code) {
  throw EInOutError(code, InOutErrorMessage(code));
}

int OpenRetrying(const std::string& fileName, int flags) {
  int fd;
  do fd = ::open(fileName.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

enum class TLockResult { Locked, Conflict, Unsupported };

// A lock on the whole file, held by the open file description (not the process), so two
// opens in one process exclude each other as two programs would.
TLockResult LockWholeFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return TLockResult::Locked;
  if (errno == EAGAIN || errno == EACCES) return TLockResult::Conflict;
  // A file system without locks cannot keep share modes; the file is still usable.
  return TLockResult::Unsupported;
}

// Opens a file for a writer: an existing one as it is, a missing one created. `created` is set
// only when this open made the file (O_EXCL: nobody else did), and then `path` is the name it
// was made under. A link to nothing is followed to the name it gives, as an ordinary create
// would; `path` is also the name an error belongs to.
int OpenForWriter(std::string& path, bool& created) {
  for (int round = 0; round < 40; ++round) {
    int fd = OpenRetrying(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    // Missing, yet there: a link to nothing, or a file that came in between (then once more).
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0) {
      if (length == 0 || errno == EINVAL || errno == ENOENT) continue;
      return -1;
    }
    target.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (target.front() == '/' || slash == std::string::npos)
      path = target;
    else
      path.replace(slash + 1, std::string::npos, target);
  }
  errno = ELOOP;
  return -1;
}

int SyncRetrying(int fd) {
  int result;
  do result = ::fsync(fd);
  while (result != 0 && errno == EINTR);
  return result;
}

// Writes all of count bytes at offset, or stops at the first error; returns what it wrote.
std::size_t WriteAllAt(int fd, const std::uint8_t* data, std::size_t count, off_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd, data + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Closes a descriptor on the way out of a constructor or a failed open.
struct TDescriptor {
  int fd;
  ~TDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

} // namespace

std::string InOutErrorMessage(int code) {
  switch (code) {
  case 2:
    return "ファイルが見つかりません";
  case 3:
    return "不正なファイル名です";
  case 4:
    return "オープンしたファイルが多すぎます";
  case 5:
    return "ファイルへのアクセスが拒否されました";
  case 100:
    return "ファイルの末尾以降を読み込みました";
  case 101:
    return "ディスクがいっぱいです";
  case 106:
    return "入力値が数値ではありません";
  default:
    return Format("I/O エラー (%d)", code);
  }
}

int FileOpenDenyWrite(const std::string& fileName) {
  if (fileName.empty()) return -1;
  // Non-blocking, so that a FIFO of that name cannot hang the caller before it is refused.
  TDescriptor file{OpenRetrying(fileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return -1;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (LockWholeFile(file.fd, F_RDLCK) == TLockResult::Conflict) return -1;
  return file.Release();
}

int FileRead(int handle, void* buffer, std::uint32_t count) {
  std::size_t want = std::min<std::size_t>(count, INT_MAX);
  ssize_t got;
  do got = ::read(handle, buffer, want);
  while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : static_cast<int>(got);
}

void FileClose(int handle) {
  if (handle >= 0) ::close(handle);
}

TFileWriter::TFileWriter(const std::string& fileName) : FFileName(fileName) {
  std::string path = fileName;
  TDescriptor file{OpenForWriter(path, FCreated)};
  if (file.fd < 0) RaiseInOutError(InOutErrorCode(errno, path));
  FCreatedName = path;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    const int error = errno;
    if (FCreated) ::unlink(path.c_str());
    RaiseInOutError(InOutErrorCode(error, fileName));
  }
  FDevice = st.st_dev;
  FInode = st.st_ino;
  // Share modes are for files: a device such as /dev/null is everyone's and has nothing to
  // put back.
  FRegular = S_ISREG(st.st_mode);
  if (FRegular && LockWholeFile(file.fd, F_WRLCK) == TLockResult::Conflict) {
    // Another opener holds it, even one this writer just made: it is theirs to keep.
    RaiseInOutError(errorSharingViolation);
  }
  FOldSize = st.st_size;
  FOldTimes[0] = st.st_atim;
  FOldTimes[1] = st.st_mtim;
  FHandle = file.Release();
}

TFileWriter::~TFileWriter() {
  if (FHandle < 0) return;
  Undo();
  ::close(FHandle);
}

void TFileWriter::Write(const void* data, std::size_t count) {
  if (FHandle < 0) RaiseInOutError(errorInvalidHandle);
  if (FRegular) {
    SaveOldBytes(count);
    Reserve(count);
  }
  FChanged = true;
  const char* at = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t done = ::write(FHandle, at, std::min<std::size_t>(count, SSIZE_MAX));
    if (done < 0) {
      if (errno == EINTR) continue;
      RaiseInOutError(InOutErrorCode(errno, FFileName));
    }
    if (done == 0) RaiseInOutError(ioDiskFull);
    at += done;
    count -= static_cast<std::size_t>(done);
    FWritten += done;
  }
}

// Keeps the old bytes that the next count bytes will overwrite, before anything changes.
void TFileWriter::SaveOldBytes(std::size_t count) {
  const auto end = static_cast<std::size_t>(std::min<off_t>(
      FOldSize, FWritten + static_cast<off_t>(std::min<std::size_t>(count, SSIZE_MAX))));
  std::size_t have = FOldBytes.size();
  if (have >= end) return;
  FOldBytes.resize(end);
  while (have < end) {
    const ssize_t got =
        ::pread(FHandle, FOldBytes.data() + have, end - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      FOldBytes.resize(have);
      RaiseInOutError(InOutErrorCode(errno, FFileName));
    }
    if (got == 0) break; // cut short meanwhile by someone who does not lock
    have += static_cast<std::size_t>(got);
  }
  FOldBytes.resize(have);
}

// Asks the file system for the room of the next count bytes first, so that a full disk is
// found before a byte is changed. ext2 cannot (EOPNOTSUPP): there a write may stop part way,
// and Undo puts back what it overwrote.
void TFileWriter::Reserve(std::size_t count) {
  if (FNoReserve || count == 0) return;
  FChanged = true; // a reservation that fails part way may hold blocks until Undo
  int result;
  do result = ::fallocate(FHandle, FALLOC_FL_KEEP_SIZE, FWritten, static_cast<off_t>(count));
  while (result != 0 && errno == EINTR);
  if (result == 0) return;
  if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) {
    FNoReserve = true;
    return;
  }
  RaiseInOutError(InOutErrorCode(errno, FFileName));
}

void TFileWriter::Close() {
  if (FHandle < 0) RaiseInOutError(errorInvalidHandle);
  if (FRegular) {
    // On disk before the old tail is cut: until then a failure (a full NFS server reports at
    // this point) can put everything back.
    const bool cut = FWritten < FOldSize;
    if (SyncRetrying(FHandle) != 0 ||
        (cut && (::ftruncate(FHandle, FWritten) != 0 || SyncRetrying(FHandle) != 0))) {
      const int error = errno;
      Undo();
      ::close(std::exchange(FHandle, -1));
      RaiseInOutError(InOutErrorCode(error, FFileName));
    }
  }
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  const int fd = std::exchange(FHandle, -1);
  if (::close(fd) != 0 && errno != EINTR) {
    const int error = errno;
    // Without the descriptor an old file can no longer be put back; a new one still goes.
    RemoveCreated();
    RaiseInOutError(InOutErrorCode(error, FFileName));
  }
}

void TFileWriter::Undo() noexcept {
  if (FCreated) {
    RemoveCreated();
    return;
  }
  if (!FRegular || !FChanged) return;
  // Only what was overwritten goes back, into blocks the old file had, so a full disk takes it.
  const std::size_t back = std::min(FOldBytes.size(), static_cast<std::size_t>(FWritten));
  WriteAllAt(FHandle, FOldBytes.data(), back, 0);
  // Also gives back what was reserved past the old end. A tail already cut (only when the
  // sync after the cut failed) comes back as zeros.
  while (::ftruncate(FHandle, FOldSize) != 0 && errno == EINTR) {
  }
  // Only the owner may set the times back; a writer by group permission leaves them new.
  ::futimens(FHandle, FOldTimes);
  SyncRetrying(FHandle);
}

void TFileWriter::RemoveCreated() noexcept {
  if (!FCreated) return;
  FCreated = false;
  // Only while the name still leads to this file: another may have put its own there since.
  struct stat st {};
  if (::lstat(FCreatedName.c_str(), &st) == 0 && st.st_dev == FDevice && st.st_ino == FInode)
    ::unlink(FCreatedName.c_str());
}
