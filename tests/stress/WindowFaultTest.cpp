// Faults met by the preview button on the real window: the simulated device failing to open,
// reset or close, or stalling; the program's folder full; the scratch file held by another
// program. Each shows its message, leaves no descriptor or heap behind, and the next preview
// plays. (A read-only program folder is covered with the commands themselves.)
#include <spawn.h>
#include <sys/statvfs.h>

#include <cstdlib>

#include "SoundFixture.h"
#include "StressSupport.h"

extern char** environ;

namespace soundtest {
namespace {

// What must be the same before a fault and after the preview that follows it.
struct TResources {
  int descriptors;
  std::size_t heaps;
  std::string targets;
};

class WindowFaults : public SoundTest {
protected:
  TResources Resources() const {
    return {stresstest::FileDescriptorCount(), win32test::LiveHeaps(),
            stresstest::DescriptorTargets()};
  }

  void ExpectSameResources(const TResources& before) {
    EXPECT_TRUE(WaitFor([&] { return stresstest::FileDescriptorCount() == before.descriptors; }))
        << "before:\n"
        << before.targets << "after:\n"
        << stresstest::DescriptorTargets();
    EXPECT_EQ(win32test::LiveHeaps(), before.heaps);
  }

  // A preview that plays whole, with no box, on a fresh device that finishes each block at
  // once; it has ended and let go of its file when this returns.
  void ExpectPreviewPlays() {
    const std::size_t boxes = watcher->seen.size();
    sim = std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Instant);
    SetWaveOutDriver(sim);
    Click(1);
    EXPECT_EQ(watcher->seen.size(), boxes) << "a box came up";
    ASSERT_TRUE(WaitClosed());
    const TBytes scratch = borvtest::ReadAll(Scratch());
    ASSERT_EQ(scratch.size(), PreviewFile.FileSize);
    EXPECT_EQ(sim->PlayedBytes(), TBytes(scratch.begin() + 44, scratch.end()));
    ExpectReleased(Scratch());
  }

  // The application's default error display showed text, as the last box.
  void ExpectErrorDisplay(const std::string& text) {
    ASSERT_FALSE(watcher->seen.empty());
    const TSeenModal& box = watcher->seen.back();
    EXPECT_EQ(box.className, "QMessageBox");
    EXPECT_EQ(box.title.toStdString(), Application->Title());
    EXPECT_EQ(box.text.toStdString(), text);
    EXPECT_EQ(box.icon, QMessageBox::Critical);
  }

  // A preview that is playing on the device given, which finishes blocks only when told.
  void StartLongPreview() {
    sim = std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Manual);
    SetWaveOutDriver(sim);
    Click(1);
    ASSERT_NE(Form1->LowLVPCM1->lhWaveOut(), 0);
  }
};

TEST_F(WindowFaults, DeviceThatCannotBeOpened) {
  ExpectPreviewPlays(); // the scratch file exists from here on, as in every later row
  const TResources before = Resources();
  sim->FailOpen();
  Click(1);
  EXPECT_EQ(Boxes(), TStrings{"Error|Wave デバイスを使用できません"});
  EXPECT_EQ(Form1->LowLVPCM1->lhWaveOut(), 0);
  ExpectReleased(Scratch());
  ExpectPreviewPlays();
  ExpectSameResources(before);
}

struct TDeviceFaultRow {
  const char* name;
  void (TSimWaveOutDriver::*arm)(int times);
  const char* message; // as the default error display shows it
};

class WindowDeviceFaults : public WindowFaults,
                           public ::testing::WithParamInterface<TDeviceFaultRow> {};

// The preview button stops the playing preview first; the failure comes out of that Stop.
TEST_P(WindowDeviceFaults, StopFailsWhenThePreviewIsPressedAgain) {
  ExpectPreviewPlays();
  const TResources before = Resources();
  StartLongPreview();
  ((*sim).*GetParam().arm)(1);
  Click(1);
  ASSERT_EQ(watcher->seen.size(), 1u);
  ExpectErrorDisplay(GetParam().message);
  EXPECT_EQ(Form1->LowLVPCM1->lhWaveOut(), 0);
  ExpectReleased(Scratch());
  // The device that would not let go still finishes what it holds; then the next preview
  // releases it and plays.
  sim->SetMode(TSimWaveOutDriver::TMode::Instant);
  ExpectPreviewPlays();
  ExpectSameResources(before);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowDeviceFaults,
                         ::testing::Values(TDeviceFaultRow{"Reset", &TSimWaveOutDriver::FailReset,
                                                           "演奏を終了できません。."},
                                           TDeviceFaultRow{"Close", &TSimWaveOutDriver::FailClose,
                                                           "Wave デバイスを開放できません。."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowFaults, StalledDevice) {
  ExpectPreviewPlays();
  const TResources before = Resources();
  sim = std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Instant);
  SetWaveOutDriver(sim);
  sim->Stall(true);
  Click(1);
  ASSERT_NE(Form1->LowLVPCM1->lhWaveOut(), 0);
  EXPECT_EQ(sim->Queued(), 4);
  // The window goes on answering: a step moved by the user shows in its label and the text.
  QScrollBar* bar = Find<QScrollBar>(window, "ScrollBar3");
  QTest::mouseClick(bar, Qt::LeftButton, {},
                    ScrollBarPart(bar, QStyle::SC_ScrollBarSubLine).center());
  EXPECT_EQ(Form1->Label(3)->Caption(), "01");
  // Pressing the preview again stops the stalled playback and starts anew, on the same
  // stalled device.
  Click(1);
  EXPECT_EQ(Count("reset"), 1u);
  EXPECT_EQ(Count("close"), 1u);
  EXPECT_NE(Form1->LowLVPCM1->lhWaveOut(), 0);
  EXPECT_TRUE(Boxes().empty());
  // Once the device moves again the preview plays out and ends by itself.
  sim->Stall(false);
  ASSERT_TRUE(WaitClosed(2));
  ExpectReleased(Scratch());
  ExpectPreviewPlays();
  ExpectSameResources(before);
}

// ---- The file layer ----

// A child process that holds a file as the feed does (read, deny write) until told to go.
class THolder {
public:
  explicit THolder(const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error(borvtest::ErrnoText("pipe2"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=WindowFaultsChild.HoldDenyingWrites";
    std::string hold = "BORV_HOLD_FILE=" + path;
    std::vector<char*> argv = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(hold.data());
    env.push_back(nullptr);
    const int error = posix_spawn(&FPid, exe.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    FRelease = in[1];
    FReport = out[0];
    if (error != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~THolder() { Release(); }

  // Waits until the child says it holds the file; false when it could not.
  bool Holding() {
    std::string said;
    char c;
    while (::read(FReport, &c, 1) == 1) {
      said += c;
      if (said.find("BORV-HOLDING\n") != std::string::npos) return true;
      if (said.find("BORV-REFUSED\n") != std::string::npos) return false;
    }
    return false;
  }

  // The child closes the file and exits; returns its exit status.
  int Release() {
    if (FPid <= 0) return FStatus;
    ::close(FRelease);
    // Read to the end: a child whose output goes nowhere would die of SIGPIPE.
    char rest[256];
    while (::read(FReport, rest, sizeof rest) > 0) {
    }
    ::close(FReport);
    ::waitpid(FPid, &FStatus, 0);
    FPid = 0;
    return FStatus;
  }

private:
  pid_t FPid = 0;
  int FRelease = -1, FReport = -1;
  int FStatus = -1;
};

TEST_F(WindowFaults, ScratchFileHeldByAnotherProgram) {
  ExpectPreviewPlays();
  const TBytes before = borvtest::ReadAll(Scratch());
  const TResources resources = Resources();
  {
    THolder holder(Scratch());
    ASSERT_TRUE(holder.Holding());
    Form1->ScrollBar(1)->SetPosition(0); // a new waveform that would change the file
    Click(1);
    ASSERT_EQ(watcher->seen.size(), 1u);
    ExpectErrorDisplay("I/O エラー (32)");
    EXPECT_EQ(borvtest::ReadAll(Scratch()), before) << "the held file was not touched";
    EXPECT_EQ(Form1->LowLVPCM1->lhWaveOut(), 0) << "nothing plays";
    EXPECT_EQ(holder.Release(), 0);
  }
  ExpectPreviewPlays();
  EXPECT_NE(borvtest::ReadAll(Scratch()), before);
  ExpectSameResources(resources);
}

// Runs in the holding child only.
TEST(WindowFaultsChild, HoldDenyingWrites) {
  const char* path = std::getenv("BORV_HOLD_FILE");
  if (!path) GTEST_SKIP() << "the child of ScratchFileHeldByAnotherProgram";
  const int file = FileOpenDenyWrite(path);
  std::printf(file >= 0 ? "BORV-HOLDING\n" : "BORV-REFUSED\n");
  std::fflush(stdout);
  ASSERT_GE(file, 0);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  FileClose(file);
}

// The program's folder on a file system that is full. The program is this test binary,
// bound into a small tmpfs in a mount namespace of a forked child, which then runs the
// DiskFullChild test below from there.
TEST_F(WindowFaults, ProgramFolderOnAFullDisk) {
  borvtest::TTempFolder home;
  const std::string folder = home / "full";
  const std::string program = folder + "/window_stress_tests";
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  // Everything the child needs is made here: between fork and exec it allocates nothing.
  std::string filter = "--gtest_filter=WindowFaults.DiskFullChild";
  // The child leaves this file behind once its test has run: a filter that matched nothing
  // would pass too.
  const std::string ran = home / "child-ran";
  std::string mark = "BORV_DISK_FULL_CHILD=" + ran;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), filter.data(), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(mark.data());
  env.push_back(nullptr);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The one thread left here makes a few system calls, then runs the copy.
    ::close(report[0]);
    std::string why;
    bool ok = borvtest::MountTmpfs(folder, 0, "size=256k", why);
    if (ok) {
      const int stub = ::open(program.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
      ok = stub >= 0 && ::close(stub) == 0 &&
           ::mount(exe.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) == 0;
      if (!ok) why = borvtest::ErrnoText("bind the program");
    }
    if (ok) {
      ::execve(program.c_str(), argv.data(), env.data());
      why = borvtest::ErrnoText("execve");
    }
    ssize_t ignored = ::write(report[1], why.data(), why.size());
    (void)ignored;
    ::_exit(77);
  }
  ::close(report[1]);
  std::string why(256, '\0');
  const ssize_t got = ::read(report[0], why.data(), why.size());
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << why.substr(0, got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's test failed";
  EXPECT_TRUE(borvtest::Exists(ran)) << "the child's test did not run";
}

TEST_F(WindowFaults, DiskFullChild) {
  const char* ran = std::getenv("BORV_DISK_FULL_CHILD");
  if (!ran) GTEST_SKIP() << "runs on a full disk only";
  borvtest::WriteAll(ran, {});
  // All but 8 kB of the file system taken, so the preview's 56 kB cannot be written.
  const std::string ballast = GetAppFolder() + "ballast";
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(GetAppFolder().c_str(), &fs), 0);
  const std::size_t room = static_cast<std::size_t>(fs.f_bavail) * fs.f_frsize;
  ASSERT_GT(room, 16384u);
  borvtest::WriteAll(ballast, TBytes(room - 8192, 0x5A));
  const TResources before = Resources();

  Click(1);
  ASSERT_EQ(watcher->seen.size(), 1u);
  ExpectErrorDisplay("I/O エラー (112)");
  EXPECT_EQ(sim->Calls(), TStrings{}) << "nothing plays";
  ExpectReleased(Scratch());
  ExpectSameResources(before);

  // Room made again: the next press plays.
  std::filesystem::remove(ballast);
  ExpectPreviewPlays();
  ExpectSameResources(before);
}

} // namespace
} // namespace soundtest
