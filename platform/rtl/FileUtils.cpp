#include "FileUtils.h"

#include <fcntl.h>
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
  // No O_TRUNC: the file is emptied only once no deny-write reader is found on it.
  TDescriptor file{OpenRetrying(fileName, O_RDWR | O_CREAT | O_CLOEXEC)};
  if (file.fd < 0) RaiseInOutError(InOutErrorCode(errno, fileName));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) RaiseInOutError(InOutErrorCode(errno, fileName));
  // Share modes are for files: a device such as /dev/null is everyone's and has nothing to empty.
  if (S_ISREG(st.st_mode)) {
    if (LockWholeFile(file.fd, F_WRLCK) == TLockResult::Conflict)
      RaiseInOutError(errorSharingViolation);
    if (::ftruncate(file.fd, 0) != 0) RaiseInOutError(InOutErrorCode(errno, fileName));
  }
  FHandle = file.Release();
}

TFileWriter::~TFileWriter() {
  if (FHandle >= 0) ::close(FHandle);
}

void TFileWriter::Write(const void* data, std::size_t count) {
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
  }
}

void TFileWriter::Close() {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  int fd = std::exchange(FHandle, -1);
  if (::close(fd) != 0 && errno != EINTR) RaiseInOutError(InOutErrorCode(errno, FFileName));
}
