// The preview ("１秒視聴") and export ("ATS用WAVE") buttons, pressed on the real window with
// the simulated device and real files.
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <unistd.h>

#include <cstdlib>

#include "ChildTest.h"
#include "SoundFixture.h"
#include "VclQt.h"

namespace soundtest {
namespace {

class Commands : public SoundTest {
protected:
  void OnModal(QWidget* modal) override {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog) return;
    // What the dialog offers: its folder and the name in its file name box.
    auto* nameBox = dialog->findChild<QLineEdit*>("fileNameEdit");
    const std::string name = nameBox ? nameBox->text().toStdString() : "?";
    dialogShowed.push_back(
        name.empty() ? "" : dialog->directory().absolutePath().toStdString() + "/" + name);
    dialogHistory = dialog->history();
    if (takeAsOffered) {
      static_cast<QDialog*>(dialog)->accept();
      return;
    }
    if (nextName.empty()) return; // the watcher cancels it
    // The name as the file system's bytes, as the dialog lists and takes names.
    ChooseInFileDialog(dialog, QtPath(nextName));
  }

  // Sets the waveform as the user would leave it: step k at value values[k-1].
  void SetSteps(const std::vector<int>& values) {
    for (std::size_t k = 1; k <= values.size(); ++k)
      Form1->ScrollBar(static_cast<int>(k))->SetPosition(127 - values[k - 1]);
  }
  std::vector<int> RampValues() const {
    std::vector<int> values;
    for (int k = 1; k <= 32; ++k) values.push_back((k * 37) % 256 - 128);
    return values;
  }
  // The file the writers make for these steps and this level.
  static TBytes Expected(const std::vector<int>& values, int level, bool preview) {
    TBorvWave wave;
    wave.Level = static_cast<std::int16_t>(level);
    for (std::size_t k = 1; k <= values.size(); ++k)
      wave.SetSample(static_cast<std::int16_t>(k), static_cast<std::int16_t>(values[k - 1]));
    return preview ? wave.OneSecondImage() : wave.AtsWaveImage();
  }
  void Export(const std::string& name) {
    nextName = name;
    Click(2);
    nextName.clear();
  }
  // Finishes every block the device gets until the playback has closed its device.
  bool PlayOut(std::size_t closes) {
    return WaitFor([&] {
      sim->CompleteAll();
      return Count("close") >= closes;
    });
  }

  std::string nextName;
  bool takeAsOffered = false; // the name the dialog offers is taken as it stands
  std::vector<std::string> dialogShowed;
  QStringList dialogHistory; // the folders the dialog offered as its history
};

TEST_F(Commands, PreviewPlaysTheWaveformBesideTheProgram) {
  const auto values = RampValues();
  SetSteps(values);
  Form1->UpDown34->SetPosition(77);
  // Started from another folder, the scratch file still lands beside the program.
  const std::string before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(folder.Path().c_str()), 0);
  Click(1);
  ASSERT_EQ(::chdir(before.c_str()), 0);

  ASSERT_TRUE(PlayOut(1));
  EXPECT_FALSE(borvtest::Exists(folder / "dummy.wav"));
  const TBytes scratch = borvtest::ReadAll(Scratch());
  EXPECT_EQ(scratch, Expected(values, 77, true));
  EXPECT_EQ(sim->PlayedBytes(), TBytes(scratch.begin() + 44, scratch.end()));
  EXPECT_EQ(sim->OpenFormat().nSamplesPerSec, PreviewFile.SampleRate);
  EXPECT_TRUE(Boxes().empty());
  ExpectReleased(Scratch());
}

TEST_F(Commands, PreviewAgainRestartsFromTheBeginning) {
  SetSteps({100, -100});
  Click(1);
  ASSERT_TRUE(WaitFor([&] { return Count("restart") == 1; }));
  sim->Complete(1); // a little of the first tone has played

  const std::vector<int> second = {-5, 5, 6};
  SetSteps(second);
  Click(1);
  EXPECT_EQ(Count("close"), 1u) << "the first tone stopped";
  EXPECT_EQ(Count("open"), 2u);
  const std::size_t playedBefore = sim->PlayedBytes().size();
  ASSERT_TRUE(PlayOut(2));

  const TBytes scratch = borvtest::ReadAll(Scratch());
  EXPECT_EQ(scratch, Expected(second, 50, true));
  const TBytes played = sim->PlayedBytes();
  EXPECT_EQ(TBytes(played.begin() + static_cast<long>(playedBefore), played.end()),
            TBytes(scratch.begin() + 44, scratch.end()))
      << "the second tone plays whole, from its first sample";
  EXPECT_TRUE(Boxes().empty());
  ExpectReleased(Scratch());
}

TEST_F(Commands, LevelZeroPreviewIsSilence) {
  SetSteps(RampValues());
  Form1->UpDown34->SetPosition(0);
  Click(1);
  ASSERT_TRUE(PlayOut(1));
  const TBytes played = sim->PlayedBytes();
  ASSERT_EQ(played.size(), PreviewFile.DataSize);
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](auto b) { return b == 0; }));
}

TEST_F(Commands, ExportIsOnePeriodWhateverTheLevel) {
  const auto values = RampValues();
  SetSteps(values);
  for (int level : {0, 50, 100}) {
    Form1->UpDown34->SetPosition(level);
    const std::string name = folder / ("level" + std::to_string(level) + ".wav");
    Export(name);
    EXPECT_EQ(borvtest::ReadAll(name), Expected(values, 50, false)) << level;
  }
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(sim->Calls(), TStrings{}) << "an export plays nothing";
}

TEST_F(Commands, ExportNameAlwaysEndsInLowerCaseWav) {
  std::filesystem::create_directory(folder / "dotted.d");
  const std::pair<std::string, std::string> rows[] = {
      {"wave", "wave.wav"},
      {"upper.WAV", "upper.wav"},
      {"text.txt", "text.wav"},
      {"dotted.d/plain", "dotted.d/plain.wav"},
      {"two.dots.Wav", "two.dots.wav"},
  };
  for (const auto& [typed, written] : rows) {
    Export(folder / typed);
    EXPECT_TRUE(borvtest::Exists(folder / written)) << typed;
  }
  EXPECT_FALSE(borvtest::Exists(folder / "upper.WAV"));
  EXPECT_FALSE(borvtest::Exists(folder / "dotted.wav"));
  // The dialog opens empty, then on the full name chosen the time before.
  ASSERT_EQ(dialogShowed.size(), std::size(rows));
  EXPECT_EQ(dialogShowed[0], "");
  EXPECT_EQ(dialogShowed[1], folder / "wave");
  EXPECT_EQ(dialogShowed[4], folder / "dotted.d/plain");
}

// A file whose name is not UTF-8 (ISO 8859-1's "é", from an older system) is the one written,
// not a name that looks like it: chosen in the dialog, then taken as the dialog offers it again.
TEST_F(Commands, ExportOverAFileWhoseNameIsNotUtf8) {
  const std::string name = folder / "caf\xE9.wav";
  borvtest::WriteAll(name, TBytes(5000, 0x11));
  const auto values = RampValues();
  SetSteps(values);
  Export(name);
  EXPECT_EQ(borvtest::ReadAll(name), Expected(values, 50, false));

  std::vector<int> second = values;
  std::reverse(second.begin(), second.end());
  SetSteps(second);
  takeAsOffered = true;
  Click(2);
  takeAsOffered = false;
  EXPECT_EQ(borvtest::ReadAll(name), Expected(second, 50, false));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"caf\xE9.wav"}) << "no other name was written";
  EXPECT_TRUE(Boxes().empty());
}

// The program keeps nothing between runs: Qt's dialog would write its last folder and history
// to ~/.config/QtProject.conf and read them back the next time. An export and a cancelled
// dialog leave the home as it was, and a QtProject.conf already there is not read.
TEST_F(Commands, TheDialogLeavesTheHomeAsItWas) {
  const std::string home = std::getenv("HOME");
  const std::string remembered = folder / "remembered";
  std::filesystem::create_directories(remembered);
  std::filesystem::create_directories(home + "/.config");
  borvtest::WriteAll(home + "/.config/QtProject.conf", [&] {
    // As Qt 6.4 writes it.
    const std::string text = "[FileDialog]\nhistory=file://" + remembered +
                             "\nlastVisited=file://" + remembered +
                             "\nqtVersion=6.4.2\nshortcuts=file:, file://" + home +
                             "\nsidebarWidth=90\nviewMode=Detail\n";
    return TBytes(text.begin(), text.end());
  }());
  const auto tree = [&] {
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
      std::error_code ignored;
      entries.push_back(
          entry.path().string() + " " +
          std::to_string(entry.is_regular_file(ignored) ? entry.file_size(ignored) : 0) + " " +
          std::to_string(entry.last_write_time(ignored).time_since_epoch().count()));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const auto before = tree();
  Export(folder / "kept.wav");
  EXPECT_TRUE(borvtest::Exists(folder / "kept.wav"));
  Click(2); // cancelled
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(dialogHistory.contains(QString::fromStdString(remembered))) << "read from the home";
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(Commands, CancelledExportWritesNothing) {
  Click(2); // the watcher cancels the dialog
  ASSERT_EQ(dialogShowed.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(Commands, ExportWhilePreviewPlaysLeavesItPlaying) {
  SetSteps(RampValues());
  Click(1);
  ASSERT_TRUE(WaitFor([&] { return Count("restart") == 1; }));
  Export(folder / "during.wav");
  EXPECT_TRUE(borvtest::Exists(folder / "during.wav"));
  EXPECT_EQ(Count("reset"), 0u);
  EXPECT_NE(Form1->LowLVPCM1->lhWaveOut(), 0);
  ASSERT_TRUE(PlayOut(1));
}

TEST_F(Commands, ExportOntoThePlayingScratchFileFails) {
  SetSteps(RampValues());
  Click(1);
  ASSERT_TRUE(WaitFor([&] { return Count("restart") == 1; }));
  const TBytes before = borvtest::ReadAll(Scratch());

  Export(Scratch());

  ASSERT_EQ(watcher->seen.size(), 2u); // the dialog, then the error display
  const TSeenModal& box = watcher->seen[1];
  EXPECT_EQ(box.title.toStdString(), Application->Title());
  EXPECT_EQ(box.text.toStdString(), "I/O エラー (32)") << "no '.' after a closing parenthesis";
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(borvtest::ReadAll(Scratch()), before) << "the playing file was not touched";
  EXPECT_NE(Form1->LowLVPCM1->lhWaveOut(), 0) << "the preview goes on";
  ASSERT_TRUE(PlayOut(1));

  // The window carries on: the next preview works, without a box.
  Click(1);
  ASSERT_TRUE(PlayOut(2));
  EXPECT_EQ(watcher->seen.size(), 2u);
}

// A preview where the program's folder cannot be written. The program is this test binary,
// copied into a folder made read-only; that copy runs the ReadOnlyFolderChild test below.
TEST_F(Commands, ReadOnlyProgramFolderGivesAccessDenied) {
  borvtest::TTempFolder home;
  const std::string program = home / "sound_tests";
  std::filesystem::copy_file("/proc/self/exe", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::string why;
  if (::geteuid() == 0) {
    // Permission bits do not stop root; the immutable attribute does.
    if (!borvtest::MakeImmutable(home.Path(), why)) GTEST_SKIP() << why;
  } else {
    std::filesystem::permissions(home.Path(), std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_exec);
  }
  borvtest::TChildTest child("Commands.ReadOnlyProgramFolderChild", {"BORV_READ_ONLY_CHILD=1"},
                             program);
  child.Start();
  child.Finish();
  borvtest::ClearImmutable(home.Path());
  std::filesystem::permissions(home.Path(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(child.Passed()) << child.Output();
  EXPECT_FALSE(borvtest::Exists(home / "dummy.wav"));
}

TEST_F(Commands, ReadOnlyProgramFolderChild) {
  if (!std::getenv("BORV_READ_ONLY_CHILD")) GTEST_SKIP() << "runs in a read-only copy only";
  SetSteps(RampValues());
  Click(1);
  ASSERT_EQ(watcher->seen.size(), 1u);
  EXPECT_EQ(watcher->seen[0].title.toStdString(), Application->Title());
  EXPECT_EQ(watcher->seen[0].text.toStdString(), "ファイルへのアクセスが拒否されました.");
  EXPECT_EQ(sim->Calls(), TStrings{}) << "nothing plays";
}

} // namespace
} // namespace soundtest
