// This test binary started again as a child process to run one of its own tests, for cases
// that need a process of their own (a file held by another program, a mount namespace, a
// read-only copy of the program). The parent's test thread drives it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileTestSupport.h"

namespace borvtest {

class TChildTest {
public:
  using TSeconds = std::chrono::seconds;

  // The test `name` ("Suite.Test") of `program` (this binary unless given), with `environment`
  // ("NAME=value", taking precedence) added to this process's own.
  TChildTest(std::string name, const std::vector<std::string>& environment,
             std::string program = {})
      : FName(std::move(name)), FProgram(program.empty() ? SelfExe() : std::move(program)),
        FFilter("--gtest_filter=" + FName), FEnvironment(environment) {
    for (char** e = environ; *e; ++e) FEnvironment.emplace_back(*e);
    FArgv = {FProgram.data(), FFilter.data(), nullptr};
    for (auto& entry : FEnvironment) FEnvp.push_back(entry.data());
    FEnvp.push_back(nullptr);
  }
  ~TChildTest() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    CloseInput();
    if (FOutput >= 0) ::close(FOutput);
  }
  TChildTest(const TChildTest&) = delete;
  TChildTest& operator=(const TChildTest&) = delete;

  // Starts the child: its standard input and output are pipes to this object; its errors go
  // where this process's go.
  void Start() {
    int in[2], out[2];
    OpenPipes(in, out);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int error =
        posix_spawn(&FPid, FProgram.c_str(), &actions, nullptr, FArgv.data(), FEnvp.data());
    posix_spawn_file_actions_destroy(&actions);
    KeepParentEnds(in, out);
    if (error != 0) {
      FPid = 0;
      throw std::runtime_error("posix_spawn " + FProgram + ": " + std::strerror(error));
    }
  }

  // Forks and runs `prepare` in the child before the program starts there. The child is the
  // one thread of a fork: `prepare` should only make system calls. When it returns false,
  // the child ends with its reason, and Skipped() gives that reason.
  void Start(const std::function<bool(std::string& why)>& prepare) {
    int in[2], out[2];
    OpenPipes(in, out);
    FPid = ::fork();
    if (FPid < 0) throw std::runtime_error(ErrnoText("fork"));
    if (FPid == 0) {
      std::string why;
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0) why = ErrnoText("dup2");
      if (why.empty() && prepare(why)) {
        ::execve(FProgram.c_str(), FArgv.data(), FEnvp.data());
        why = ErrnoText("execve");
      }
      const std::string line = SkipMark + why + "\n";
      ssize_t ignored = ::write(1, line.data(), line.size());
      (void)ignored;
      ::_exit(SkipCode);
    }
    KeepParentEnds(in, out);
  }

  // Reads the child's output until a line `line` has come (true), or it ended or the limit
  // ran out (false).
  bool WaitForLine(const std::string& line, TSeconds limit = TSeconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!HasLine(line))
      if (!ReadSome(deadline)) return HasLine(line);
    return true;
  }

  // Closes the child's input, reads its output to the end and reaps it; a child still
  // running after the limit is killed. Returns true when it exited by itself.
  bool Finish(TSeconds limit = TSeconds(60)) {
    CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    bool ended = false;
    while (FPid > 0) {
      const pid_t got = ::waitpid(FPid, &FStatus, WNOHANG);
      if (got == FPid || (got < 0 && errno != EINTR)) {
        FPid = 0;
        ended = got > 0;
      } else if (std::chrono::steady_clock::now() > deadline) {
        FText += "\n[killed after " + std::to_string(limit.count()) + " s]\n";
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &FStatus, 0);
        FPid = 0;
      } else {
        ::usleep(10000);
      }
    }
    return ended;
  }

  // After Finish: the child's test ran and passed (a filter that matched nothing passes too,
  // so the test's own report is looked for).
  bool Passed() const {
    return ExitedCleanly() && FText.find("[       OK ] " + FName + " (") != std::string::npos;
  }
  // After Finish: the child exited by itself with status 0.
  bool ExitedCleanly() const { return WIFEXITED(FStatus) && WEXITSTATUS(FStatus) == 0; }
  // After Finish: why the child's test skipped itself (GTEST_SKIP), or empty when it did not.
  std::string SkippedByTest() const {
    const auto mark = FText.find("[  SKIPPED ] " + FName + " (");
    if (mark == std::string::npos) return {};
    const std::string head = ": Skipped\n";
    const auto at = FText.rfind(head, mark);
    if (at == std::string::npos) return "skipped";
    std::string why = FText.substr(at + head.size(), mark - at - head.size());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return why.empty() ? "skipped" : why;
  }
  // After Finish: why `prepare` gave up, or empty when it did not.
  std::string Skipped() const {
    const auto at = FText.find(SkipMark);
    if (!(WIFEXITED(FStatus) && WEXITSTATUS(FStatus) == SkipCode) || at == std::string::npos)
      return {};
    return FText.substr(at + SkipMark.size(), FText.find('\n', at) - at - SkipMark.size());
  }
  // What the child's test printed, from its start to its result line.
  std::string TestOutput() const {
    const auto start = FText.find("[ RUN      ] " + FName + "\n");
    if (start == std::string::npos) return FText;
    const auto end = FText.find("\n[", FText.find('\n', start) + 1);
    const auto line = end == std::string::npos ? end : FText.find('\n', end + 1);
    return FText.substr(start, line == std::string::npos ? line : line + 1 - start);
  }
  // What it wrote on its standard output so far, with its exit status once reaped: the text
  // for a failure message.
  std::string Output() const {
    std::string status = "still running";
    if (FPid <= 0 && FStatus != -1)
      status = WIFEXITED(FStatus)     ? "exit " + std::to_string(WEXITSTATUS(FStatus))
               : WIFSIGNALED(FStatus) ? "signal " + std::to_string(WTERMSIG(FStatus))
                                      : "status " + std::to_string(FStatus);
    return "child " + FName + " (" + status + "), its output:\n" + FText;
  }

  void CloseInput() {
    if (FInput >= 0) ::close(FInput);
    FInput = -1;
  }

private:
  static inline const std::string SkipMark = "BORV-CHILD-SKIPPED: ";
  static constexpr int SkipCode = 77;

  static std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

  bool HasLine(const std::string& line) const {
    return FText.rfind(line + "\n", 0) == 0 || FText.find("\n" + line + "\n") != std::string::npos;
  }

  // One read of what the child has written, waiting until the deadline; false at its end.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (FOutput < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{FOutput, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::read(FOutput, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) return true;
    if (got <= 0) {
      ::close(FOutput);
      FOutput = -1;
      return false;
    }
    FText.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  static void OpenPipes(int (&in)[2], int (&out)[2]) {
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe2"));
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error(ErrnoText("pipe2"));
    }
  }
  void KeepParentEnds(const int (&in)[2], const int (&out)[2]) {
    ::close(in[0]);
    ::close(out[1]);
    FInput = in[1];
    FOutput = out[0];
  }

  const std::string FName;
  std::string FProgram;
  std::string FFilter;
  std::vector<std::string> FEnvironment;
  std::vector<char*> FArgv, FEnvp;
  pid_t FPid = 0;
  int FInput = -1, FOutput = -1;
  int FStatus = -1;
  std::string FText;
};

// The body of the running test in a child process: the test of the same name whose suite's
// name ends in "Child" ("Table/FullDisk.Writes/Row" runs "Table/FullDiskChild.Writes/Row"),
// with `environment` added. Prints what the child's test printed; a child that fails, dies or
// hangs fails the running test. Returns why the child skipped, or empty.
inline std::string RunChildOfThisTest(const std::vector<std::string>& environment,
                                      TChildTest::TSeconds limit = TChildTest::TSeconds(60)) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  TChildTest child(std::string(info->test_suite_name()) + "Child." + info->name(), environment);
  child.Start();
  const bool ended = child.Finish(limit);
  const std::string skipped = child.SkippedByTest();
  // A skip's reason comes once, from the running test's own skip.
  if (ended && !skipped.empty() && child.ExitedCleanly()) return skipped;
  if (ended && child.Passed()) {
    std::printf("%s", child.TestOutput().c_str());
    return {};
  }
  ADD_FAILURE() << child.Output();
  return {};
}

// As RunChildOfThisTest, in a folder of the parent's (ChildFolder() in the child), which
// outlives the child's mounts and is cleaned up here; a skip of the child's skips the test.
inline constexpr char kChildFolderVariable[] = "BORV_CHILD_FOLDER";
inline void RunChildOfThisTestInAFolder() {
  TTempFolder folder;
  if (const std::string skip =
          RunChildOfThisTest({std::string(kChildFolderVariable) + "=" + folder.Path()});
      !skip.empty())
    GTEST_SKIP() << skip;
}
// In the child of RunChildOfThisTestInAFolder: its folder; else null.
inline const char* ChildFolder() {
  return std::getenv(kChildFolderVariable);
}

} // namespace borvtest
