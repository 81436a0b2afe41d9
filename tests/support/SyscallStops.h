// A body run in a forked child whose every system call waits until this process lets it go
// (seccomp's user notification, Linux 5.5 or later): to kill the child at one of them before it
// runs, or to make one fail with an error instead of running, and to see which calls the body
// made. For what a kill or a failing call at each step of a writer leaves behind. Single-threaded
// test processes only (the child is forked).
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileTestSupport.h"

namespace borvtest {

#if defined(__x86_64__)
inline constexpr std::uint32_t SyscallArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t SyscallArch = AUDIT_ARCH_AARCH64;
#else
inline constexpr std::uint32_t SyscallArch = 0; // not supported: RunWithSyscallStop skips
#endif

inline std::string SyscallName(long nr) {
  struct TName {
    long nr;
    const char* name;
  };
#define BORV_CALL(call)                                                                            \
  TName {                                                                                          \
    SYS_##call, #call                                                                              \
  }
  static const TName names[] = {
#ifdef SYS_open
      BORV_CALL(open),        BORV_CALL(stat),           BORV_CALL(lstat),
      BORV_CALL(rename),      BORV_CALL(link),           BORV_CALL(unlink),
      BORV_CALL(readlink),    BORV_CALL(chmod),          BORV_CALL(chown),
#endif
      BORV_CALL(openat),      BORV_CALL(close),          BORV_CALL(read),
      BORV_CALL(write),       BORV_CALL(pread64),        BORV_CALL(pwrite64),
      BORV_CALL(fstat),       BORV_CALL(newfstatat),     BORV_CALL(statx),
      BORV_CALL(fcntl),       BORV_CALL(fsync),          BORV_CALL(fdatasync),
      BORV_CALL(ftruncate),   BORV_CALL(fallocate),      BORV_CALL(lseek),
      BORV_CALL(renameat),    BORV_CALL(renameat2),      BORV_CALL(linkat),
      BORV_CALL(unlinkat),    BORV_CALL(readlinkat),     BORV_CALL(fchmod),
      BORV_CALL(fchown),      BORV_CALL(fchownat),       BORV_CALL(fchmodat),
      BORV_CALL(utimensat),   BORV_CALL(flistxattr),     BORV_CALL(fgetxattr),
      BORV_CALL(fsetxattr),   BORV_CALL(ioctl),          BORV_CALL(getrandom),
      BORV_CALL(mmap),        BORV_CALL(munmap),         BORV_CALL(mremap),
      BORV_CALL(mprotect),    BORV_CALL(madvise),        BORV_CALL(brk),
      BORV_CALL(futex),       BORV_CALL(getuid),         BORV_CALL(geteuid),
      BORV_CALL(getgid),      BORV_CALL(getegid),        BORV_CALL(getpid),
      BORV_CALL(gettid),      BORV_CALL(rt_sigprocmask), BORV_CALL(rt_sigaction),
      BORV_CALL(sched_yield), BORV_CALL(getdents64),
  };
#undef BORV_CALL
  for (const auto& n : names)
    if (n.nr == nr) return n.name;
  return "syscall " + std::to_string(nr);
}

// Calls that only manage the process's own memory, threads or signals: not a writer's steps,
// and not made the same way in every run (the allocator's), so they pass unseen.
inline bool IsMemoryOrProcessCall(long nr) {
  for (long own : {SYS_mmap, SYS_munmap, SYS_mremap, SYS_mprotect, SYS_madvise, SYS_brk, SYS_futex,
                   SYS_getrandom, SYS_getpid, SYS_gettid, SYS_rt_sigprocmask, SYS_rt_sigaction,
                   SYS_sched_yield})
    if (nr == own) return true;
  return false;
}

inline bool IsOpenCall(long nr) {
#ifdef SYS_open
  if (nr == SYS_open) return true;
#endif
  return nr == SYS_openat || nr == SYS_openat2;
}

enum class TStop {
  None, // every call runs
  Kill, // SIGKILL while call `at` waits: it never runs, nor anything after it
  Fail, // call `at` returns -1 with errno `error` instead of running
};

struct TSyscallRun {
  std::string skipped;     // why the child could not be stopped at its calls
  std::vector<long> calls; // the body's calls in order, up to the one stopped at
  bool stopped = false;    // the stop was reached
  bool timedOut = false;
  int status = -1;    // the child's wait status
  std::string result; // what the body returned (nothing when killed)
};

namespace syscallstops {

// One byte and one descriptor over a Unix socket.
struct TDescriptorMessage {
  char mark = 'L';
  iovec data{&mark, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  TDescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  TDescriptorMessage(const TDescriptorMessage&) = delete;
  TDescriptorMessage& operator=(const TDescriptorMessage&) = delete;
};

// The child: every call but these three waits for the parent.
inline bool InstallFilter(int socket, std::string& why) {
  if (SyscallArch == 0) {
    why = "no system call filter for this architecture";
    return false;
  }
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SyscallArch, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmsg, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    why = ErrnoText("PR_SET_NO_NEW_PRIVS");
    return false;
  }
  const long listener =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
  if (listener < 0) {
    why = ErrnoText("seccomp user notification");
    return false;
  }
  // The listener goes to the parent, which answers from then on (sendmsg itself passes).
  TDescriptorMessage out;
  cmsghdr* header = CMSG_FIRSTHDR(&out.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = static_cast<int>(listener);
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  if (::sendmsg(socket, &out.message, 0) != 1) {
    why = ErrnoText("sendmsg");
    return false;
  }
  return true;
}

inline void SendAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t done = ::write(fd, text.data() + at, text.size() - at);
    if (done <= 0) return;
    at += static_cast<std::size_t>(done);
  }
}

// The parent: the listener's descriptor, or -1 when the child sent none.
inline int ReceiveListener(int socket, int limitMs) {
  pollfd entry{socket, POLLIN, 0};
  if (::poll(&entry, 1, limitMs) <= 0) return -1;
  TDescriptorMessage in;
  if (::recvmsg(socket, &in.message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&in.message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

inline std::string ReadAllFrom(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

} // namespace syscallstops

// Runs body in a forked child; its calls between two getppid() marks made around it are the
// body's, counted from 0, but for those IsMemoryOrProcessCall passes. body's result comes back
// in TSyscallRun::result.
inline TSyscallRun RunWithSyscallStop(const std::function<std::string()>& body,
                                      TStop stop = TStop::None, std::size_t at = 0, int error = 0,
                                      int limitSeconds = 20) {
  int sockets[2], results[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
    throw std::runtime_error(ErrnoText("socketpair"));
  if (::pipe2(results, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe2"));
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(ErrnoText("fork"));
  if (pid == 0) {
    ::close(sockets[0]);
    ::close(results[0]);
    std::string why;
    if (!syscallstops::InstallFilter(sockets[1], why)) {
      syscallstops::SendAll(results[1], "S" + why);
      ::_exit(0);
    }
    std::string result;
    ::syscall(SYS_getppid);
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("the body threw ") + e.what();
    }
    ::syscall(SYS_getppid);
    syscallstops::SendAll(results[1], "R" + result);
    ::_exit(0);
  }
  ::close(sockets[1]);
  ::close(results[1]);
  TSyscallRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  auto msLeft = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  const int listener = syscallstops::ReceiveListener(sockets[0], msLeft());
  ::close(sockets[0]);
  enum class TPhase { Before, Body, After } phase = TPhase::Before;
  std::size_t index = 0;
  while (listener >= 0) {
    pollfd entry{listener, POLLIN, 0};
    const int ready = ::poll(&entry, 1, msLeft());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      run.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (ready < 0 || !(entry.revents & POLLIN)) break; // the child is gone
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      break;
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    const long nr = request.data.nr;
    if (nr == SYS_getppid && phase != TPhase::After) {
      phase = phase == TPhase::Before ? TPhase::Body : TPhase::After;
    } else if (phase == TPhase::Body && !IsMemoryOrProcessCall(nr)) {
      run.calls.push_back(nr);
      if (stop != TStop::None && index == at) {
        run.stopped = true;
        if (stop == TStop::Kill) {
          ::kill(pid, SIGKILL);
          continue; // never answered: the call does not run
        }
        response.flags = 0;
        response.error = -error;
      }
      ++index;
    }
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  if (listener >= 0) ::close(listener);
  if (listener < 0) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  const std::string text = syscallstops::ReadAllFrom(results[0]);
  ::close(results[0]);
  if (!text.empty() && text[0] == 'S')
    run.skipped = text.substr(1);
  else if (!text.empty())
    run.result = text.substr(1);
  else if (listener < 0)
    run.skipped = "the child sent no listener";
  return run;
}

} // namespace borvtest
