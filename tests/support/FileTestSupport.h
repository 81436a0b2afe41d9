// Real-file fixtures for the file layer, the writers and the feed: a scratch folder, whole-file
// reads, and what a child process (ChildTest.h) does to change process-wide state for its case
// (mounts, descriptor limits).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace borvtest {

inline std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Clears the immutable attribute a test may have left on a folder, so it can be removed.
inline void ClearImmutable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  ::close(fd);
}

// A fresh folder under the test temp folder, removed with everything in it.
class TTempFolder {
public:
  TTempFolder() {
    std::string pattern = ::testing::TempDir() + "borv-files-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error(ErrnoText("mkdtemp"));
    FPath = name.data();
  }
  ~TTempFolder() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(FPath, ignored))
      if (entry.is_directory(ignored)) {
        ClearImmutable(entry.path());
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& name) const { return FPath + "/" + name; }

private:
  std::string FPath;
};

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline bool WriteText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Child only: a mount namespace of its own, so test mounts vanish with the child. Root gets
// one directly; another user through a user namespace where allowed.
inline bool EnterPrivateMounts(std::string& why) {
  if (::unshare(CLONE_NEWNS) != 0) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      why = ErrnoText("no mount namespace (unshare)");
      return false;
    }
    WriteText("/proc/self/setgroups", "deny");
    if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      why = ErrnoText("user namespace id maps");
      return false;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    why = ErrnoText("private mounts");
    return false;
  }
  return true;
}

// Child only: a tmpfs over folder (created if needed).
inline bool MountTmpfs(const std::string& folder, unsigned long flags, const char* options,
                       std::string& why) {
  ::mkdir(folder.c_str(), 0777);
  if (!EnterPrivateMounts(why)) return false;
  if (::mount("borv-test", folder.c_str(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options) != 0) {
    why = ErrnoText("mount tmpfs");
    return false;
  }
  return true;
}

// Sets the immutable attribute on a folder: nothing can be created in it, root included.
inline bool MakeImmutable(const std::string& folder, std::string& why) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    why = ErrnoText("open folder");
    return false;
  }
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags |= FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (!ok) why = ErrnoText("immutable attribute (FS_IOC_SETFLAGS)");
  ::close(fd);
  return ok;
}

// Child only: lowers the descriptor limit and uses up every descriptor left.
inline bool ExhaustDescriptors(std::string& why) {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 64;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    why = ErrnoText("setrlimit");
    return false;
  }
  int spare = ::open("/dev/null", O_RDONLY);
  while (spare >= 0 && ::dup(spare) >= 0) {
  }
  if (errno != EMFILE) {
    why = ErrnoText("dup");
    return false;
  }
  return true;
}

inline void LiftDescriptorLimit() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

inline int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

} // namespace borvtest
