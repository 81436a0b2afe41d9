/*
 * Exercises the file helpers on real files: error texts, the share rules between readers and
 * writers, counted reads, and a writer that changes a file in place or puts it back. Each file
 * test works in its own TTempFolder, and expects a refusal as -1 from the reader's side and as an
 * EInOutError with a code from the writer's. The undo tests need disks that run full, so they
 * mount small file systems inside InChildLines and hand their findings back as lines of text. They
 * are skipped when that helper says so.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "FileTestSupport.h"
#include "FileUtils.h"
#include "FullDisk.h"

using borvtest::ReadAll;
using borvtest::TTempFolder;
using borvtest::WriteAll;

namespace {

// Ten bytes long, which the read test relies on: with a buffer of 4 it expects the counts 4, 4, 2
// and 0.
const std::vector<std::uint8_t> Before = {'o', 'l', 'd', ' ', 'd', 'a', 't', 'a', '!', '\n'};

// Codes without a text of their own fall back to the generic one with the number. That includes
// 112, so the failed writes further down expect "I/O エラー (112)" and not the text of 101.
TEST(InOutErrorMessage, TextsByCode) {
  const struct {
    int code;
    const char* text;
  } rows[] = {
      {2, "ファイルが見つかりません"},
      {3, "不正なファイル名です"},
      {4, "オープンしたファイルが多すぎます"},
      {5, "ファイルへのアクセスが拒否されました"},
      {100, "ファイルの末尾以降を読み込みました"},
      {101, "ディスクがいっぱいです"},
      {106, "入力値が数値ではありません"},
      {32, "I/O エラー (32)"},
      {112, "I/O エラー (112)"},
      {1, "I/O エラー (1)"},
  };
  for (const auto& r : rows) EXPECT_EQ(InOutErrorMessage(r.code), r.text) << r.code;
}

enum class TOpener { Reader, Writer };

// One opener of a file: a deny-write reader's handle or a writer.
class THeld {
public:
  // Returns 0 when the open succeeded, else the writer's code or -1 for a refused reader.
  int Open(TOpener kind, const std::string& path) {
    // The new handle simply overwrites FReader, so an object that holds a reader must be released
    // before it is opened again.
    if (kind == TOpener::Reader) {
      FReader = FileOpenDenyWrite(path);
      return FReader >= 0 ? 0 : -1;
    }
    try {
      // A refusal leaves the constructor as an exception, so FWriter is not assigned and the code
      // becomes the result.
      FWriter = std::make_unique<TFileWriter>(path);
      return 0;
    } catch (const EInOutError& e) {
      return e.ErrorCode;
    }
  }
  void Release() {
    // The exchange leaves -1 behind, so the destructor after an explicit Release does not close a
    // descriptor number that may meanwhile belong to another file. The writer is dropped without
    // Close, which leaves an existing file as it was.
    FileClose(std::exchange(FReader, -1));
    FWriter.reset();
  }
  ~THeld() { Release(); }

private:
  int FReader = -1;
  std::unique_ptr<TFileWriter> FWriter;
};

TEST(ShareModes, SecondOpenerWhileTheFirstHoldsTheFile) {
  const struct {
    const char* name;
    TOpener first, second;
    int secondResult; // 0 opens; -1 reader refused; 32 writer refused
  } rows[] = {
      {"reader then reader", TOpener::Reader, TOpener::Reader, 0},
      {"reader then writer", TOpener::Reader, TOpener::Writer, 32},
      {"writer then reader", TOpener::Writer, TOpener::Reader, -1},
      {"writer then writer", TOpener::Writer, TOpener::Writer, 32},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TTempFolder folder;
    const std::string path = folder / "held.wav";
    WriteAll(path, Before);
    THeld first, second;
    // The first open must succeed, or the result of the second would say nothing about sharing.
    ASSERT_EQ(first.Open(r.first, path), 0);
    EXPECT_EQ(second.Open(r.second, path), r.secondResult);
    if (r.first == TOpener::Reader) {
      EXPECT_EQ(ReadAll(path), Before) << "a refused writer empties nothing";
    }
    // Both let go before the last open, since in the row with two readers the second holds the
    // file as well.
    second.Release();
    first.Release();
    EXPECT_EQ(second.Open(r.second, path), 0) << "once the first has closed";
  }
}

// Another process holds the file: the locks belong to open files, not to one process.
TEST(ShareModes, HeldByAnotherProcess) {
  const struct {
    const char* name;
    TOpener holder, other;
    int otherResult;
  } rows[] = {
      {"reader in another process", TOpener::Reader, TOpener::Writer, 32},
      {"writer in another process", TOpener::Writer, TOpener::Reader, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TTempFolder folder;
    const std::string path = folder / "held.wav";
    WriteAll(path, Before);
    // The child sends one byte through ready once it has tried to open the file. Nothing is ever
    // sent through release: the child waits there for the end of file that comes when the parent
    // closes its end.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child first closes its own copy of the write end of release; otherwise its read below
    // would never see the end of file and both processes would hang.
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // Opened after the fork, so the open file belongs to the child alone and its lock is not
      // shared with the parent.
      THeld held;
      // The result travels as a byte, because a gtest failure recorded in the child would not
      // reach the parent.
      char opened = held.Open(r.holder, path) == 0 ? 'y' : 'n';
      ssize_t ignored = ::write(ready[1], &opened, 1);
      ignored = ::read(release[0], &opened, 1); // until the parent closes its end
      (void)ignored;
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char opened = 0;
    // Blocks until the child has made its attempt, so the parent cannot try the file too early. If
    // the child died first, the read would return 0 and the assertion would fail instead of
    // waiting for ever.
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    EXPECT_EQ(opened, 'y');
    THeld other;
    EXPECT_EQ(other.Open(r.other, path), r.otherResult);
    if (r.holder == TOpener::Reader) {
      EXPECT_EQ(ReadAll(path), Before);
    }
    ::close(release[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    // The child has been waited for by now, so its descriptors are closed and the next open meets
    // no other holder.
    other.Release();
    EXPECT_EQ(other.Open(r.other, path), 0) << "once the other process has ended";
  }
}

TEST(FileOpenDenyWrite, RefusesWhatIsNotAnExistingRegularFile) {
  TTempFolder folder;
  ASSERT_EQ(::mkdir((folder / "sub").c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0); // would block an ordinary open
  const struct {
    const char* name;
    std::string path;
  } rows[] = {
      {"missing file", folder / "none.wav"},
      {"missing folder", folder / "none/x.wav"},
      {"a folder", folder / "sub"},
      {"a FIFO", folder / "fifo"},
      {"empty name", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(FileOpenDenyWrite(r.path), -1) << r.name;
}

TEST(FileRead, CountsThenZeroAtTheEndAndMinusOneOnFailure) {
  TTempFolder folder;
  const std::string path = folder / "ten";
  WriteAll(path, Before);
  int h = FileOpenDenyWrite(path);
  ASSERT_GE(h, 0);
  std::uint8_t buffer[4];
  std::vector<std::uint8_t> got;
  std::vector<int> counts;
  // One read more than the data needs, to see the 0 at the end of the file.
  for (int i = 0; i < 4; ++i) {
    int n = FileRead(h, buffer, sizeof buffer);
    counts.push_back(n);
    if (n > 0) got.insert(got.end(), buffer, buffer + n);
  }
  FileClose(h);
  EXPECT_EQ(counts, (std::vector<int>{4, 4, 2, 0}));
  EXPECT_EQ(got, Before);
  // Nothing is opened after FileClose, so the number of h still stands for no open file here.
  EXPECT_EQ(FileRead(h, buffer, sizeof buffer), -1) << "a closed handle";
  EXPECT_EQ(FileRead(-1, buffer, sizeof buffer), -1);
}

// In place: an existing file keeps its inode and links and is untouched until the first
// write; the whole file is then what was written. A missing file is created.
TEST(TFileWriter, ReplacesAnExistingFileInPlaceAndCreatesAMissingOne) {
  TTempFolder folder;
  const std::string existing = folder / "old.wav";
  // Much longer than the three bytes written later, so an old tail left in place would show.
  WriteAll(existing, std::vector<std::uint8_t>(5000, 0xAA));
  // The second name leads to the same inode. A writer that built a new file and renamed it over
  // the first name would leave the old bytes here.
  ASSERT_EQ(::link(existing.c_str(), (folder / "second name").c_str()), 0);
  const borvtest::TFileState before = borvtest::StateOf(existing);
  {
    TFileWriter writer(existing);
    EXPECT_EQ(borvtest::StateOf(existing), before) << "opening changes nothing";
    writer.Write("abc", 3);
    writer.Close();
  }
  EXPECT_EQ(ReadAll(existing), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // Only the identity is compared, because the contents have changed by now.
  EXPECT_TRUE(borvtest::StateOf(existing).SameFile(before));
  EXPECT_EQ(ReadAll(folder / "second name"), ReadAll(existing));

  const std::string fresh = folder / "new.wav";
  {
    TFileWriter writer(fresh);
    // Close without a Write is enough to keep a newly created file, which is then empty.
    writer.Close();
  }
  EXPECT_TRUE(borvtest::Exists(fresh));
  EXPECT_TRUE(ReadAll(fresh).empty());
}

// Where a write fails, on real file systems, or a writer is dropped before Close: an existing
// file is left as it was (bytes, length, time), a new one is removed.
enum class TPlace {
  Folder,   // the test's own folder
  FullExt2, // ext2 with 1 KiB blocks, every block taken: a write stops part way
  ThinExt2, // ext2 on a sparse image whose own disk is full: the sync finds no room
};

struct TUndoRow {
  const char* name;
  TPlace place;
  std::size_t oldSize; // 0: no file before
  bool close;          // Close is called; else the writer is dropped after its write
  const char* raised;  // the message expected, or nullptr
};

void PrintTo(const TUndoRow& row, std::ostream* os) {
  *os << row.name;
}

// The old 6000 bytes occupy six blocks of 1 KiB, so a longer write has some room before it stops.
// On the thin image the inner file system still counts free blocks and accepts the data; the lack
// of room appears when the data is synced, so a writer that skipped the sync would report success.
// The last two rows raise nothing and test only the drop.
const TUndoRow UndoRows[] = {
    {"WriteStopsPartWay", TPlace::FullExt2, 6000, true, "I/O エラー (112)"},
    {"SyncFindsNoRoom", TPlace::ThinExt2, 1000, true, "I/O エラー (112)"},
    {"SyncFindsNoRoomForANewFile", TPlace::ThinExt2, 0, true, "I/O エラー (112)"},
    {"NeverClosed", TPlace::Folder, 1000, false, nullptr},
    {"NewFileNeverClosed", TPlace::Folder, 0, false, nullptr},
};

class TFileWriterUndo : public testing::TestWithParam<TUndoRow> {};

TEST_P(TFileWriterUndo, LeavesTheFileAsItWas) {
  const TUndoRow& row = GetParam();
  TTempFolder folder;
  // No gtest assertion is made inside this body: a mismatch is written as a line that starts with
  // FAIL:, and the lines are reported after it returns.
  const borvtest::TChildLines lines =
      borvtest::InChildLines([&](std::ostream& out, std::string& skip) {
        std::string disk = folder.Path();
        if (row.place == TPlace::FullExt2) {
          disk = folder / "disk";
          if (!borvtest::MountSmallFileSystem(borvtest::TFileSystem::Ext2, disk,
                                              folder / "ext2.img", skip))
            return;
        } else if (row.place == TPlace::ThinExt2) {
          disk = folder / "disk";
          if (!borvtest::MountThinExt2(folder / "backing", disk, skip)) return;
        }
        // The probe has the same size and bytes as x.wav, so the disk's behaviour can be tried on
        // it without touching the file under test.
        const std::string path = disk + "/x.wav", probe = disk + "/probe.wav";
        std::vector<std::uint8_t> old(row.oldSize);
        // The byte is i * 7 modulo 256, so index 37 holds 259 - 256 = 3. A varied pattern shows
        // blocks that were zeroed or put back in the wrong place.
        for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7);
        if (row.oldSize > 0) {
          WriteAll(path, old);
          WriteAll(probe, old);
          // A fixed time in the past makes a changed modification time visible even when the whole
          // test runs within one clock tick. It is set after WriteAll, which would overwrite it.
          const timespec past[2] = {{1000000000, 5}, {1000000000, 5}};
          ::utimensat(AT_FDCWD, path.c_str(), past, 0);
        }
        std::string why;
        bool full = true;
        if (row.place == TPlace::ThinExt2) {
          // The old files must reach the image before its disk is filled; otherwise their own
          // pages would find no room later and the starting state would be lost.
          borvtest::TFdCloser fs{::open(disk.c_str(), O_RDONLY | O_CLOEXEC)};
          ::syncfs(fs.fd);
          full = borvtest::FillFileSystem(folder / "backing/ballast", why);
        } else if (row.place == TPlace::FullExt2) {
          // Filled only after the old files exist, since there would be no room left to create
          // them.
          full = borvtest::FillFileSystem(disk + "/ballast", why);
        }
        // With room left the write would succeed and the row would test nothing.
        if (!full) {
          out << "FAIL: " << why << "\n";
          return;
        }
        // Longer than any old file in the table, so the write needs blocks beyond those the file
        // already has.
        const std::vector<std::uint8_t> image(56364, 0x5A);
        if (row.place == TPlace::FullExt2) {
          // The file's own blocks take the first page, so a plain write gets that far and stops.
          borvtest::TFdCloser plain{::open(probe.c_str(), O_WRONLY | O_CLOEXEC)};
          // Confirms the premise of the row: a short write returns a count above 0 and below the
          // 56364 bytes asked for.
          const ssize_t got = ::write(plain.fd, image.data(), image.size());
          out << "a plain write of " << image.size() << " B over the same file wrote " << got
              << " B\n";
          if (got <= 0 || got >= static_cast<ssize_t>(image.size()))
            out << "FAIL: the file system does not stop a write part way\n";
        }
        const borvtest::TFileState before = borvtest::StateOf(path);
        std::string raised;
        try {
          // The writer lives inside the try block, so it is destroyed, and its undo has run,
          // before the state is read again. That holds for a throw from Write or Close as well as
          // for a plain drop.
          TFileWriter writer(path);
          writer.Write(image.data(), image.size());
          if (row.close) writer.Close();
        } catch (const EInOutError& e) {
          raised = e.Message();
        }
        const borvtest::TFileState after = borvtest::StateOf(path);
        out << "raised \"" << raised << "\"; x.wav was " << before << ", is " << after << "\n";
        // A row without a message compares with the empty string, so an unexpected exception fails
        // too.
        if (raised != (row.raised ? row.raised : ""))
          out << "FAIL: expected \"" << (row.raised ? row.raised : "") << "\"\n";
        if (!(after == before)) out << "FAIL: x.wav is not as it was\n";
      });
  if (lines.skipped) GTEST_SKIP() << lines.text;
  borvtest::ReportChildLines(lines);
}

INSTANTIATE_TEST_SUITE_P(Table, TFileWriterUndo, testing::ValuesIn(UndoRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the writer made is removed only while its name still leads to it.
TEST(TFileWriter, LeavesAFileThatTookTheNameOfOneItMade) {
  TTempFolder folder;
  const std::string path = folder / "x.wav";
  {
    TFileWriter writer(path);
    writer.Write("new", 3);
    // Made under another name and then renamed over x.wav, so the name leads to a different inode
    // while the writer still has its own file open. Removing by name alone would delete this one.
    WriteAll(folder / "other", Before);
    ASSERT_EQ(::rename((folder / "other").c_str(), path.c_str()), 0);
  }
  EXPECT_EQ(ReadAll(path), Before);
}

// The handle is released on every failure path, and a failure never passes as success.
TEST(TFileWriter, ReleasesItsHandleOnEveryFailure) {
  TTempFolder folder;
  const std::string held = folder / "held.wav";
  WriteAll(held, Before);
  // Stays open through the loop, so it keeps the second row refused and is part of each descriptor
  // count taken before.
  int reader = FileOpenDenyWrite(held);
  ASSERT_GE(reader, 0);
  const struct {
    const char* name;
    std::string path;
    bool writes;
    int code;
  } rows[] = {
      {"create refused", folder / "none/x.wav", false, 3},
      {"held by a reader", held, false, 32},
      {"write fails", "/dev/full", true, 112},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int before = borvtest::OpenDescriptorCount();
    // Stays empty when nothing is raised, so a failure that passes as success does not equal the
    // expected code.
    std::optional<int> code;
    try {
      TFileWriter writer(r.path);
      if (r.writes) writer.Write(Before.data(), Before.size());
      writer.Close();
    } catch (const EInOutError& e) {
      code = e.ErrorCode;
    }
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(borvtest::OpenDescriptorCount(), before);
  }
  FileClose(reader);
}

TEST(TFileWriter, DevicesTakeAnyNumberOfWriters) {
  // Two writers on one regular file would end in code 32; a device is not held exclusively, so
  // both open and close here.
  TFileWriter first("/dev/null");
  TFileWriter second("/dev/null");
  first.Write("a", 1);
  second.Write("b", 1);
  second.Close();
  first.Close();
}

TEST(TFileWriter, WriteAfterCloseRaises) {
  TTempFolder folder;
  TFileWriter writer(folder / "x");
  writer.Close();
  // A closed writer reports the misuse instead of dropping the data silently, and a second Close
  // raises as well.
  EXPECT_THROW(writer.Write("a", 1), EInOutError);
  EXPECT_THROW(writer.Close(), EInOutError);
}

} // namespace
