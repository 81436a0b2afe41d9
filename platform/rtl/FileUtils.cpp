#include "FileUtils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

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
// What the writers answer for a name that is no file they can write: the request is not
// supported there.
constexpr int errorNotSupported = 50;
constexpr int errorDiskFull = 112;
constexpr int errorFileTooLarge = 223;
constexpr int errorIoDevice = 1117;
constexpr int errorCantResolveFilename = 1921;
// The run-time library's own code for a write that could not write everything.
constexpr int ioDiskFull = 101;
// A write that wrote nothing and reported no error: no errno of its own.
constexpr int wroteNothing = -1;

bool IsFolder(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int InOutErrorCode(int errnum, const std::string& fileName) {
  switch (errnum) {
  case wroteNothing:
    return ioDiskFull;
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

// A system call made again while a signal interrupts it.
template <class TCall> auto Retrying(TCall call) {
  decltype(call()) result;
  do result = call();
  while (result < 0 && errno == EINTR);
  return result;
}

int OpenAtRetrying(int folder, const char* name, int flags) {
  return Retrying([&] { return ::openat(folder, name, flags, 0666); });
}

int OpenRetrying(const std::string& fileName, int flags) {
  return OpenAtRetrying(AT_FDCWD, fileName.c_str(), flags);
}

// Closes a descriptor on the way out of a constructor or a failed open.
struct TDescriptor {
  int fd;
  ~TDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

// A lock on the whole file, held by the open file description (not the process), so two
// opens in one process exclude each other as two programs would. 0 when it is held or the file
// system keeps no locks (the file is still usable, without share modes); EAGAIN when another
// opener holds a lock that excludes it; another error otherwise.
int LockWholeFile(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  if (errno == EAGAIN || errno == EACCES) return EAGAIN;
  if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
  return errno;
}

int SyncRetrying(int fd) {
  return Retrying([fd] { return ::fsync(fd); });
}

int TruncateRetrying(int fd, off_t size) {
  return Retrying([fd, size] { return ::ftruncate(fd, size); });
}

// Writes all of count bytes at offset: 0, or the error that stopped it.
int WriteAllAt(int fd, const std::uint8_t* data, std::size_t count, off_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pwrite(fd, data + done, std::min<std::size_t>(count - done, SSIZE_MAX),
                               offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return wroteNothing;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The whole content of an open file, read from its start.
int ReadWhole(int fd, std::vector<std::uint8_t>& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got =
        ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break; // cut short meanwhile by someone who does not lock
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return 0;
}

// The extended attributes of one file (ACLs among them) given to another: 0, or the error.
int CopyExtendedAttributes(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : errno;
  if (size == 0) return 0;
  std::vector<char> names(static_cast<std::size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) return errno;
  for (const char* name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
    ssize_t length = ::fgetxattr(from, name, nullptr, 0);
    if (length < 0) return errno;
    std::vector<char> value(static_cast<std::size_t>(length));
    length = ::fgetxattr(from, name, value.data(), value.size());
    if (length < 0) return errno;
    if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0) return errno;
  }
  return 0;
}

// Gives an unnamed file (O_TMPFILE) a name in folder: 0, or the error (EEXIST when the name
// is taken).
int LinkUnnamed(int fd, int folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Without /proc: by the descriptor itself, which needs CAP_DAC_READ_SEARCH.
  if (::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

// A name of the copy's own beside the file: hidden, saying whose it is.
std::string CopyName(const std::string& base) {
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<std::uint32_t>(::getpid()) * 2654435761U ^
             static_cast<std::uint32_t>(::time(nullptr));
  std::string name(1, '.');
  name.append(base, 0, 200);
  name += Format(".borv-%08x", random);
  return name;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The one device that is written as it is: Linux's /dev/full (1:7) takes no byte, so its
// writes fail by themselves as a full disk does.
bool IsFullDevice(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 7;
}

// Where a name leads: the file at the end of its chain of symbolic links (the name itself when
// it is none), which need not exist.
struct TTarget {
  std::string path, folder, base;
  bool exists = false;
  struct stat st {};
};

// 0, or the error.
int Resolve(const std::string& fileName, TTarget& target) {
  std::string path = fileName;
  for (int round = 0; round < 40; ++round) {
    struct stat st {};
    const int error = ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
    if (error == 0 && S_ISLNK(st.st_mode)) {
      std::string text(PATH_MAX, '\0');
      const ssize_t length = ::readlink(path.c_str(), text.data(), text.size());
      if (length < 0 && errno == EINVAL) continue; // no longer a link: look again
      if (length <= 0) return length < 0 ? errno : ENOENT;
      text.resize(static_cast<std::size_t>(length));
      const std::size_t slash = path.rfind('/');
      if (text.front() == '/' || slash == std::string::npos)
        path = text;
      else
        path.replace(slash + 1, std::string::npos, text);
      continue;
    }
    if (error != 0 && error != ENOENT) return error;
    target.exists = error == 0;
    target.st = st;
    target.path = path;
    const std::size_t slash = path.rfind('/');
    target.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    target.base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return 0;
  }
  return ELOOP;
}

// Why a copy could not be made or filled where the file itself can still be written: no room
// for a second copy, or no right to the folder or to the old file's owner or attributes.
bool CopyCannotKeepIt(int error) {
  return error == ENOSPC || error == EDQUOT || error == EACCES || error == EPERM ||
         error == EROFS || error == ENOTSUP;
}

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
  if (LockWholeFile(file.fd, F_RDLCK) != 0) return -1;
  return file.Release();
}

int FileRead(int handle, void* buffer, std::uint32_t count) {
  std::size_t want = std::min<std::size_t>(count, INT_MAX);
  const ssize_t got = Retrying([&] { return ::read(handle, buffer, want); });
  return got < 0 ? -1 : static_cast<int>(got);
}

void FileClose(int handle) {
  if (handle >= 0) ::close(handle);
}

TFileWriter::TFileWriter(const std::string& fileName) : FFileName(fileName) {
  if (fileName.empty()) RaiseInOutError(errorPathNotFound);
  // Each round finds the file anew: it may be replaced between finding and locking it.
  for (int round = 0;; ++round) {
    TTarget target;
    if (const int error = Resolve(fileName, target)) Raise(error);
    FPath = target.path;
    FBase = target.base;
    if (target.exists && !S_ISREG(target.st.st_mode)) {
      if (S_ISDIR(target.st.st_mode)) Raise(EISDIR);
      // A FIFO would take the bytes and drop them unread, a socket or a device would send them
      // on: none of them is a file. Nothing is opened, so no device acts on an open.
      if (!IsFullDevice(target.st)) RaiseInOutError(errorNotSupported);
      FOld = OpenRetrying(FPath, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (FOld < 0) Raise(errno);
      FMode = TMode::Device;
      return;
    }
    // A folder this user may not read cannot be synced: its file is written in place.
    TDescriptor folder{OpenRetrying(target.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0 && (!target.exists || (errno != EACCES && errno != EPERM))) Raise(errno);
    if (!target.exists) {
      FFolder = folder.Release();
      if (const int error = CreateCopy()) {
        Release();
        Raise(error);
      }
      FMode = TMode::Create;
      return;
    }
    // Non-blocking and never through a link, in case the name changed since it was found.
    TDescriptor old{OpenRetrying(FPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    const bool moved = old.fd < 0 && (errno == ELOOP || errno == ENOENT);
    if (old.fd < 0 && !(moved && round < 40)) Raise(errno);
    if (moved) continue;
    if (::fstat(old.fd, &FOldStat) != 0) Raise(errno);
    if (!S_ISREG(FOldStat.st_mode)) RaiseInOutError(errorNotSupported);
    // Another opener holds it, a deny-write reader or a writer: it is theirs to keep.
    if (const int error = LockWholeFile(old.fd, F_WRLCK))
      error == EAGAIN ? RaiseInOutError(errorSharingViolation) : Raise(error);
    struct stat now {};
    if ((::lstat(FPath.c_str(), &now) != 0 || !SameInode(now, FOldStat)) && round < 40) continue;
    FOld = old.Release();
    FFolder = folder.Release();
    FMode = TMode::InPlace;
    // A second name would keep the old file.
    if (FOldStat.st_nlink != 1 || FFolder < 0) return;
    const int error = CreateCopy();
    if (error == 0) {
      FMode = TMode::Replace;
    } else if (!CopyCannotKeepIt(error)) {
      Release();
      Raise(error);
    }
    return;
  }
}

TFileWriter::~TFileWriter() {
  Release();
}

void TFileWriter::Write(const void* data, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  try {
    switch (FMode) {
    case TMode::Done:
      RaiseInOutError(errorInvalidHandle);
    case TMode::Device:
      if (const int error = WriteAllAt(FOld, bytes, count, 0)) Raise(error);
      break;
    case TMode::Create:
      WriteCreating(bytes, count);
      break;
    case TMode::Replace:
      WriteReplacing(bytes, count);
      break;
    case TMode::InPlace:
      WriteInPlace(bytes, count);
      break;
    }
  } catch (...) {
    Release();
    throw;
  }
  Release();
}

// The new file, unnamed where the file system can (O_TMPFILE: nothing is left when the program
// stops), else under a hidden name of its own. 0, or the error.
int TFileWriter::CreateCopy() noexcept {
  int fd = OpenAtRetrying(FFolder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC);
  // File systems without unnamed files (FAT, NFS before 4.2) say so in one of these ways.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      FCopyName = CopyName(FBase);
      fd = OpenAtRetrying(FFolder, FCopyName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC);
      if (fd >= 0 || errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    const int error = errno;
    FCopyName.clear();
    return error;
  }
  FCopy = fd;
  // Readers of the new file are refused until it is written, as those of the old one are.
  if (const int error = LockWholeFile(FCopy, F_WRLCK)) {
    DropCopy();
    return error;
  }
  return 0;
}

// The image in the copy, then the old file's owner, mode and extended attributes (after the
// write, which may clear set-id bits) and, when given, its times; then on disk. 0, or the error.
int TFileWriter::FillCopy(const std::uint8_t* data, std::size_t count,
                          const timespec* times) noexcept {
  if (const int error = WriteAllAt(FCopy, data, count, 0)) return error;
  if (FOld >= 0) {
    if (::fchown(FCopy, FOldStat.st_uid, FOldStat.st_gid) != 0) return errno;
    if (::fchmod(FCopy, FOldStat.st_mode & 07777) != 0) return errno;
    if (const int error = CopyExtendedAttributes(FOld, FCopy)) return error;
  }
  if (times && ::futimens(FCopy, times) != 0) return errno;
  return SyncRetrying(FCopy) == 0 ? 0 : errno;
}

// A name of the copy's own, to rename it from. 0, or the error.
int TFileWriter::NameCopy() noexcept {
  if (!FCopyName.empty()) return 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = CopyName(FBase);
    const int error = LinkUnnamed(FCopy, FFolder, name);
    if (error != EEXIST) {
      if (error == 0) FCopyName = name;
      return error;
    }
  }
  return EEXIST;
}

void TFileWriter::DropCopy() noexcept {
  if (FCopy < 0) return;
  if (!FCopyName.empty()) ::unlinkat(FFolder, FCopyName.c_str(), 0);
  FCopyName.clear();
  ::close(std::exchange(FCopy, -1));
}

void TFileWriter::WriteCreating(const std::uint8_t* data, std::size_t count) {
  if (const int error = FillCopy(data, count, nullptr)) Raise(error);
  // The whole file takes the name at once, and only where nobody has put one meanwhile.
  const int error =
      FCopyName.empty()
          ? LinkUnnamed(FCopy, FFolder, FBase)
          : (::linkat(FFolder, FCopyName.c_str(), FFolder, FBase.c_str(), 0) == 0 ? 0 : errno);
  if (error == EEXIST) RaiseInOutError(errorSharingViolation);
  if (error != 0) Raise(error);
  if (!FCopyName.empty() && ::unlinkat(FFolder, FCopyName.c_str(), 0) == 0) FCopyName.clear();
  if (SyncRetrying(FFolder) == 0) return;
  const int syncError = errno;
  // Only while the name still leads to this file: another may have put its own there since.
  struct stat mine {};
  struct stat named {};
  if (::fstat(FCopy, &mine) == 0 &&
      ::fstatat(FFolder, FBase.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(mine, named))
    ::unlinkat(FFolder, FBase.c_str(), 0);
  Raise(syncError);
}

void TFileWriter::WriteReplacing(const std::uint8_t* data, std::size_t count) {
  if (const int error = FillCopy(data, count, nullptr)) {
    if (!CopyCannotKeepIt(error)) Raise(error);
    // Its room goes back before the write in place may need it.
    DropCopy();
    WriteInPlace(data, count);
    return;
  }
  // Until the rename the old file is whole under its name, and from it the new one is.
  int error = NameCopy();
  if (error == 0 && ::renameat(FFolder, FCopyName.c_str(), FFolder, FBase.c_str()) != 0)
    error = errno;
  if (error != 0) {
    if (!CopyCannotKeepIt(error)) Raise(error);
    DropCopy();
    WriteInPlace(data, count);
    return;
  }
  FCopyName.clear();
  if (SyncRetrying(FFolder) != 0) {
    error = errno;
    PutBackByCopy();
    Raise(error);
  }
}

// The image in one write and the cut of the old tail right after it, so that the moment
// between them is the only one at which a kill leaves neither file; the sync comes after both.
// Any failure writes the old bytes back, tail and time included.
void TFileWriter::WriteInPlace(const std::uint8_t* data, std::size_t count) {
  std::vector<std::uint8_t> old;
  if (const int error = ReadWhole(FOld, old)) Raise(error);
  int error = WriteAllAt(FOld, data, count, 0);
  if (error == 0 && count < old.size() && TruncateRetrying(FOld, static_cast<off_t>(count)) != 0)
    error = errno;
  if (error == 0 && SyncRetrying(FOld) != 0) error = errno;
  if (error == 0) return;
  // Into blocks the old file had; the cut, if made, gives back those past the new end.
  WriteAllAt(FOld, old.data(), old.size(), 0);
  TruncateRetrying(FOld, static_cast<off_t>(old.size()));
  // Only the owner may set the times back; a writer by group permission leaves them new.
  const timespec times[2] = {FOldStat.st_atim, FOldStat.st_mtim};
  ::futimens(FOld, times);
  SyncRetrying(FOld);
  Raise(error);
}

// The rename is made but not known to be on disk: the old file's bytes, times, owner, mode
// and attributes go back under the name, read from the old file, which is still open.
void TFileWriter::PutBackByCopy() {
  std::vector<std::uint8_t> old;
  if (ReadWhole(FOld, old) != 0) return;
  DropCopy();
  const timespec times[2] = {FOldStat.st_atim, FOldStat.st_mtim};
  if (CreateCopy() != 0 || FillCopy(old.data(), old.size(), times) != 0 || NameCopy() != 0) return;
  if (::renameat(FFolder, FCopyName.c_str(), FFolder, FBase.c_str()) == 0) FCopyName.clear();
  SyncRetrying(FFolder);
}

void TFileWriter::Release() noexcept {
  DropCopy();
  for (int* fd : {&FOld, &FFolder})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
  FMode = TMode::Done;
}

void TFileWriter::Raise(int error) const {
  RaiseInOutError(InOutErrorCode(error, FPath.empty() ? FFileName : FPath));
}
