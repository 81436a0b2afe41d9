// Faults met by the preview button on the real window: the simulated device failing to open,
// reset or close, or stalling; the scratch file held by another program; and the preview's
// and the export's file on a full disk. Each shows its message, leaves no descriptor or heap
// behind, and the next preview plays. (A read-only program folder is covered with the commands
// themselves.)
#include <QFileDialog>
#include <QMimeDatabase>

#include <cstdlib>
#include <sstream>

#include "ChildTest.h"
#include "FullDisk.h"
#include "RowName.h"
#include "SoundFixture.h"
#include "StressSupport.h"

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
  // The device that would not let go is gone with the refusal; the next preview plays.
  EXPECT_FALSE(sim->IsOpen());
  sim->SetMode(TSimWaveOutDriver::TMode::Instant);
  ExpectPreviewPlays();
  ExpectSameResources(before);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowDeviceFaults,
                         ::testing::Values(TDeviceFaultRow{"Reset", &TSimWaveOutDriver::FailReset,
                                                           "演奏を終了できません。."},
                                           TDeviceFaultRow{"Close", &TSimWaveOutDriver::FailClose,
                                                           "Wave デバイスを開放できません。."}),
                         borvtest::RowName);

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

TEST_F(WindowFaults, ScratchFileHeldByAnotherProgram) {
  ExpectPreviewPlays();
  const TBytes before = borvtest::ReadAll(Scratch());
  const TResources resources = Resources();
  {
    // Another program that holds the file as the feed does (read, deny write).
    borvtest::TChildTest holder("WindowFaultsChild.HoldDenyingWrites",
                                {"BORV_HOLD_FILE=" + Scratch()});
    holder.Start();
    ASSERT_TRUE(holder.WaitForLine("BORV-HOLDING")) << holder.Output();
    Form1->ScrollBar(1)->SetPosition(0); // a new waveform that would change the file
    Click(1);
    ASSERT_EQ(watcher->seen.size(), 1u);
    ExpectErrorDisplay("I/O エラー (32)");
    EXPECT_EQ(borvtest::ReadAll(Scratch()), before) << "the held file was not touched";
    EXPECT_EQ(Form1->LowLVPCM1->lhWaveOut(), 0) << "nothing plays";
    holder.Finish();
    EXPECT_TRUE(holder.Passed()) << holder.Output();
  }
  ExpectPreviewPlays();
  EXPECT_NE(borvtest::ReadAll(Scratch()), before);
  ExpectSameResources(resources);
}

// Runs in the holding child only, until its input is closed.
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

// ---- A full disk ----

// The preview's scratch file or an exported file on a file system that is full: the box says
// so, and the file is as it was (a new name stays absent); once room is made the command
// works. The program is this test binary, bound into a small file system mounted in a mount
// namespace of a forked child, which then runs the DiskFullChild test below from there.
enum class TFullDiskCase {
  PreviewFirstTime,     // no scratch file yet
  PreviewOverAShortOne, // a scratch file of 1,000 B (as an older program's failure left it)
  ExportNewName,
  ExportOverASmallFile, // 1,000 B
};

struct TFullDiskRow {
  borvtest::TFileSystem fs;
  TFullDiskCase kind;
  const char* name;
};

// On tmpfs the export's 2,092 B fit in the 4 KiB page a 1,000 B file already has: no row.
const TFullDiskRow FullDiskRows[] = {
    {borvtest::TFileSystem::Tmpfs, TFullDiskCase::PreviewFirstTime, "Tmpfs_PreviewFirstTime"},
    {borvtest::TFileSystem::Tmpfs, TFullDiskCase::PreviewOverAShortOne,
     "Tmpfs_PreviewOverAShortOne"},
    {borvtest::TFileSystem::Tmpfs, TFullDiskCase::ExportNewName, "Tmpfs_ExportNewName"},
    {borvtest::TFileSystem::Ext2, TFullDiskCase::PreviewFirstTime, "Ext2_PreviewFirstTime"},
    {borvtest::TFileSystem::Ext2, TFullDiskCase::PreviewOverAShortOne, "Ext2_PreviewOverAShortOne"},
    {borvtest::TFileSystem::Ext2, TFullDiskCase::ExportNewName, "Ext2_ExportNewName"},
    {borvtest::TFileSystem::Ext2, TFullDiskCase::ExportOverASmallFile, "Ext2_ExportOverASmallFile"},
};

void PrintTo(const TFullDiskRow& row, std::ostream* os) {
  *os << row.name;
}

class WindowFullDisk : public ::testing::TestWithParam<TFullDiskRow> {};

TEST_P(WindowFullDisk, BoxAndFileAsTheyWere) {
  const TFullDiskRow& row = GetParam();
  borvtest::TTempFolder home;
  const std::string folder = home / "full";
  const std::string program = folder + "/window_stress_tests";
  const std::string image = home / "ext2.img";
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string why;
  if (row.fs == borvtest::TFileSystem::Ext2 && !borvtest::MakeExt2Image(image, why))
    GTEST_SKIP() << why;
  borvtest::TChildTest child("WindowFaultsOnAFullDisk.DiskFullChild",
                             {std::string("BORV_DISK_FULL_CHILD=") + row.name}, program);
  child.Start([&](std::string& why) {
    const bool mounted = row.fs == borvtest::TFileSystem::Tmpfs
                             ? borvtest::MountTmpfs(folder, 0, borvtest::TmpfsOptions, why)
                             : borvtest::MountExt2Image(image, folder, why);
    if (!mounted) return false;
    const int stub = ::open(program.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    if (stub < 0 || ::close(stub) != 0 ||
        ::mount(exe.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = borvtest::ErrnoText("bind the program");
      return false;
    }
    return true;
  });
  child.Finish();
  if (!child.Skipped().empty()) GTEST_SKIP() << child.Skipped();
  std::printf("%s", child.Output().c_str());
  EXPECT_TRUE(child.Passed());
}

INSTANTIATE_TEST_SUITE_P(Table, WindowFullDisk, ::testing::ValuesIn(FullDiskRows),
                         borvtest::RowName);

class WindowFaultsOnAFullDisk : public WindowFaults {
protected:
  void OnModal(QWidget* modal) override {
    if (auto* dialog = qobject_cast<QFileDialog*>(modal))
      ChooseInFileDialog(dialog, QString::fromStdString(exportName));
  }
  std::string exportName;
};

TEST_F(WindowFaultsOnAFullDisk, DiskFullChild) {
  const char* rowName = std::getenv("BORV_DISK_FULL_CHILD");
  if (!rowName) GTEST_SKIP() << "runs on a full disk only";
  const auto row = std::find_if(std::begin(FullDiskRows), std::end(FullDiskRows),
                                [&](const auto& r) { return std::string(r.name) == rowName; });
  ASSERT_NE(row, std::end(FullDiskRows)) << rowName;
  const bool preview = row->kind == TFullDiskCase::PreviewFirstTime ||
                       row->kind == TFullDiskCase::PreviewOverAShortOne;
  exportName = GetAppFolder() + "export.wav";
  const std::string target = preview ? Scratch() : exportName;
  if (!preview) {
    // The save dialog keeps descriptors of its own once it has been shown; Qt's mime
    // database, which its file list opens for good from a thread of its own, is opened here.
    Click(2);
    ASSERT_TRUE(Boxes().empty());
    std::filesystem::remove(exportName);
    QMimeDatabase().mimeTypeForFile(QString::fromStdString(exportName));
  }
  if (row->kind == TFullDiskCase::PreviewOverAShortOne ||
      row->kind == TFullDiskCase::ExportOverASmallFile)
    borvtest::WriteAll(target, TBytes(1000, 0x33));
  std::string why;
  ASSERT_TRUE(borvtest::FillFileSystem(GetAppFolder() + "ballast", why)) << why;
  const borvtest::TFileState before = borvtest::StateOf(target);
  const TResources resources = Resources();

  Form1->ScrollBar(1)->SetPosition(0);
  Click(preview ? 1 : 2);
  const borvtest::TFileState after = borvtest::StateOf(target);
  std::printf("%s: the box \"%s\"; the file was %s, is %s\n", row->name,
              watcher->seen.empty() ? "" : watcher->seen.back().text.toStdString().c_str(),
              (std::ostringstream() << before).str().c_str(),
              (std::ostringstream() << after).str().c_str());
  ASSERT_EQ(Boxes().size(), 1u);
  ExpectErrorDisplay("I/O エラー (112)");
  EXPECT_TRUE(after == before) << "the file was " << before << ", is " << after;
  EXPECT_EQ(sim->Calls(), TStrings{}) << "nothing plays";
  if (after.exists) ExpectReleased(target);
  ExpectSameResources(resources);

  // Room made again: the same command works.
  std::filesystem::remove(GetAppFolder() + "ballast");
  if (preview) {
    ExpectPreviewPlays();
  } else {
    Click(2);
    EXPECT_EQ(Boxes().size(), 1u) << "no second box";
    auto wave = std::make_unique<TBorvWave>();
    wave->SetSample(1, 127);
    EXPECT_EQ(borvtest::ReadAll(target), wave->AtsWaveImage());
    if (before.exists) {
      EXPECT_TRUE(borvtest::StateOf(target).KeepsWhatTheFileHad(before))
          << "keeps its links, owner and mode";
    }
  }
  ExpectSameResources(resources);
}

} // namespace
} // namespace soundtest
