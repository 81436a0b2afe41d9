// Real full file systems for the writers' tests: a small tmpfs, or ext2 with 1 KiB blocks on a
// loop device, mounted in a child's own mount namespace and filled to the last block; and what
// a file looked like, to tell whether a failed write left it as it was. Mounting is for child
// processes only (it changes the process's mounts); the rest works anywhere.
#pragma once

#include <linux/loop.h>
#include <spawn.h>
#include <sys/statvfs.h>

#include <iomanip>
#include <ostream>

#include "FileTestSupport.h"

namespace borvtest {

enum class TFileSystem { Tmpfs, Ext2 };

inline const char* FileSystemName(TFileSystem fs) {
  return fs == TFileSystem::Tmpfs ? "Tmpfs" : "Ext2";
}

// Closes a descriptor at the end of a scope.
struct TFdCloser {
  int fd;
  ~TFdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The size of each file system: room for the preview file and a little more.
inline constexpr const char* TmpfsOptions = "size=256k";
inline constexpr int Ext2Blocks = 512; // of 1 KiB

// Runs a program with its arguments, its output thrown away; true when it exited with 0.
inline bool RunQuietly(std::vector<std::string> argv, std::string& why) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // mke2fs lives in /sbin, which a user's PATH may lack.
  std::string path = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    why = argv[0] + ": " + std::strerror(error);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = argv[0] + " failed, status " + std::to_string(status);
    return false;
  }
  return true;
}

// An empty ext2 image with 1 KiB blocks and no blocks reserved for root, so that root and
// other users meet the same full disk; a sparse file, holding only what mke2fs wrote. Any
// process.
inline bool MakeExt2Image(const std::string& image, std::string& why, int blocks = Ext2Blocks) {
  for (const char* mke2fs : {"/usr/sbin/mke2fs", "/sbin/mke2fs"})
    if (::access(mke2fs, X_OK) == 0)
      return RunQuietly({mke2fs, "-q", "-F", "-t", "ext2", "-b", "1024", "-m", "0", image,
                         std::to_string(blocks)},
                        why);
  why = "mke2fs is missing (e2fsprogs)";
  return false;
}

// Child only, system calls only: the image on a free loop device (released when the file
// system is unmounted, which the end of the child's mount namespace does), mounted on folder.
inline bool MountExt2Image(const std::string& image, const std::string& folder, std::string& why) {
  ::mkdir(folder.c_str(), 0777);
  if (!EnterPrivateMounts(why)) return false;
  TFdCloser backing{::open(image.c_str(), O_RDWR | O_CLOEXEC)};
  TFdCloser control{::open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
  if (backing.fd < 0 || control.fd < 0) {
    why = ErrnoText("no loop devices here (/dev/loop-control)");
    return false;
  }
  // Other tests take loop devices too: one taken in between is busy, and the next free is tried.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int number = ::ioctl(control.fd, LOOP_CTL_GET_FREE);
    if (number < 0) {
      why = ErrnoText("LOOP_CTL_GET_FREE");
      return false;
    }
    const std::string device = "/dev/loop" + std::to_string(number);
    TFdCloser loop{::open(device.c_str(), O_RDWR | O_CLOEXEC)};
    if (loop.fd < 0) {
      // devtmpfs makes the node of a new device a moment after the device itself.
      ::usleep(2000);
      continue;
    }
    loop_config config{};
    config.fd = static_cast<__u32>(backing.fd);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop.fd, LOOP_CONFIGURE, &config) != 0) {
      if (errno == EBUSY) continue;
      why = ErrnoText("LOOP_CONFIGURE");
      return false;
    }
    // Mounted before the device's descriptor closes: an unused device would be released.
    if (::mount(device.c_str(), folder.c_str(), "ext2", MS_NOSUID | MS_NODEV, nullptr) != 0) {
      why = ErrnoText("mount ext2");
      return false;
    }
    return true;
  }
  why = "no free loop device after 50 tries";
  return false;
}

// Child only: a fresh small file system of that kind on folder, which anyone may write.
inline bool MountSmallFileSystem(TFileSystem fs, const std::string& folder,
                                 const std::string& ext2Image, std::string& why) {
  bool mounted = fs == TFileSystem::Tmpfs
                     ? MountTmpfs(folder, 0, TmpfsOptions, why)
                     : MakeExt2Image(ext2Image, why) && MountExt2Image(ext2Image, folder, why);
  if (mounted && ::chmod(folder.c_str(), 0777) != 0) {
    why = ErrnoText("chmod");
    mounted = false;
  }
  return mounted;
}

// Child only: ext2 that believes it has room on an image that has none, as on a thin
// provisioned disk: the image lies sparse on a small tmpfs at backing, which the caller fills
// (FillFileSystem) once the files it needs are on disk (syncfs). Data then reaches the page
// cache, and the file system learns at the sync that it cannot be written (ENOSPC).
inline bool MountThinExt2(const std::string& backing, const std::string& disk, std::string& why) {
  const std::string image = backing + "/ext2.img";
  if (!MountTmpfs(backing, 0, "size=512k", why) || !MakeExt2Image(image, why, 1024) ||
      !MountExt2Image(image, disk, why))
    return false;
  if (::chmod(disk.c_str(), 0777) != 0) {
    why = ErrnoText("chmod");
    return false;
  }
  return true;
}

inline unsigned long long FreeBlocks(const std::string& folder) {
  struct statvfs fs {};
  return ::statvfs(folder.c_str(), &fs) == 0 ? fs.f_bfree : ~0ULL;
}

// Takes every free block of the file system with one file: writes until even a single byte
// finds no room. True when the file system is then full.
inline bool FillFileSystem(const std::string& ballast, std::string& why) {
  TFdCloser file{::open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (file.fd < 0) {
    why = ErrnoText("ballast");
    return false;
  }
  const std::vector<char> chunk(64 * 1024, 'B');
  for (std::size_t size = chunk.size(); size > 0;) {
    const ssize_t done = ::write(file.fd, chunk.data(), size);
    if (done > 0) continue;
    if (done < 0 && errno != ENOSPC && errno != EINTR) {
      why = ErrnoText("ballast write");
      return false;
    }
    if (done < 0 && errno == ENOSPC) size /= 2;
  }
  const std::string folder = ballast.substr(0, ballast.rfind('/'));
  if (FreeBlocks(folder) != 0) {
    why = "the file system is not full: " + std::to_string(FreeBlocks(folder)) + " blocks free";
    return false;
  }
  return true;
}

// What a name looked like: its kind and identity, owner, mode, links, size, times and bytes.
struct TFileState {
  bool exists = false;
  mode_t mode = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  uid_t owner = 0;
  gid_t group = 0;
  off_t size = 0;
  timespec modified{};
  std::string linkTarget;            // a symbolic link's text
  std::vector<std::uint8_t> content; // a regular file's bytes

  // What a replaced file keeps of the one it replaced: all but its inode and its bytes.
  bool KeepsWhatTheFileHad(const TFileState& o) const {
    return exists == o.exists && mode == o.mode && links == o.links && owner == o.owner &&
           group == o.group && linkTarget == o.linkTarget;
  }
  bool SameFile(const TFileState& o) const { return KeepsWhatTheFileHad(o) && inode == o.inode; }
  bool SameTime(const TFileState& o) const {
    return modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
  bool operator==(const TFileState& o) const {
    return SameFile(o) && size == o.size && SameTime(o) && content == o.content;
  }
};

inline TFileState StateOf(const std::string& path) {
  TFileState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.inode = st.st_ino;
  s.links = st.st_nlink;
  s.owner = st.st_uid;
  s.group = st.st_gid;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> text(4096);
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n > 0) s.linkTarget.assign(text.data(), static_cast<std::size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    s.content = ReadAll(path);
  }
  return s;
}

// An old time on every old file, so that a time the write changed and did not put back shows.
inline void MakeOld(const std::string& path) {
  const timespec old[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

inline std::ostream& operator<<(std::ostream& os, const TFileState& s) {
  if (!s.exists) return os << "absent";
  if (S_ISLNK(s.mode)) return os << "a link to " << s.linkTarget;
  return os << s.size << " B, inode " << s.inode << ", " << s.links << " link(s), owner " << s.owner
            << ":" << s.group << ", mode " << std::oct << (s.mode & 07777) << std::dec
            << ", modified " << s.modified.tv_sec << "." << std::setw(9) << std::setfill('0')
            << s.modified.tv_nsec << std::setfill(' ');
}

} // namespace borvtest
