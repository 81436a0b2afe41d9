#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "ChildTest.h"
#include "FileTestSupport.h"
#include "FileUtils.h"
#include "FullDisk.h"
#include "RowName.h"
#include "SyscallStops.h"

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

// An existing file is replaced by a copy that keeps its owner, mode and extended attributes;
// one with a second name is written in place, so both names keep leading to one file; a link
// stays a link to the file it names; a missing name is created. Finding the file changes
// nothing, and no other name is left in the folder.
TEST(TFileWriter, WhatTheWrittenFileKeeps) {
  enum class TKind { File, SecondName, Link, Missing };
  const struct {
    const char* name;
    TKind kind;
  } rows[] = {
      {"a file", TKind::File},
      {"a file with a second name", TKind::SecondName},
      {"a symbolic link to a file", TKind::Link},
      {"a missing name", TKind::Missing},
  };
  const std::vector<std::uint8_t> image = {'n', 'e', 'w', '!'};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TTempFolder folder;
    const std::string name = folder / "x.wav", real = folder / "real.wav";
    const std::string file = r.kind == TKind::Link ? real : name;
    if (r.kind != TKind::Missing) {
      WriteAll(file, std::vector<std::uint8_t>(5000, 0xAA));
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
      ASSERT_EQ(::setxattr(file.c_str(), "user.borv", "kept", 4, 0), 0) << std::strerror(errno);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 4242, 4243), 0);
      }
    }
    if (r.kind == TKind::SecondName) {
      ASSERT_EQ(::link(file.c_str(), (folder / "second name").c_str()), 0);
    }
    if (r.kind == TKind::Link) {
      ASSERT_EQ(::symlink("real.wav", name.c_str()), 0);
    }
    const auto names = [&] {
      std::vector<std::string> listed;
      for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        listed.push_back(entry.path().filename());
      std::sort(listed.begin(), listed.end());
      return listed;
    };
    const borvtest::TFileState before = borvtest::StateOf(file);
    const borvtest::TFileState link = borvtest::StateOf(name);
    const auto namesBefore = names();
    {
      TFileWriter writer(name);
      EXPECT_EQ(borvtest::StateOf(file), before) << "finding the file changes nothing";
      EXPECT_EQ(names(), namesBefore);
      writer.Write(image.data(), image.size());
    }
    const borvtest::TFileState after = borvtest::StateOf(file);
    EXPECT_EQ(after.content, image);
    EXPECT_EQ(borvtest::StateOf(name).linkTarget, link.linkTarget) << "a link stays a link";
    if (r.kind == TKind::Missing) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      EXPECT_EQ(after.mode & 07777, 0666 & ~mask);
      EXPECT_EQ(names(), std::vector<std::string>{"x.wav"});
      continue;
    }
    EXPECT_TRUE(after.KeepsWhatTheFileHad(before)) << "was " << before << ", is " << after;
    char value[16] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.borv", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(names(), namesBefore) << "no other name is left";
    if (r.kind == TKind::SecondName) {
      EXPECT_EQ(after.inode, before.inode) << "written in place";
      EXPECT_EQ(ReadAll(folder / "second name"), image);
    } else {
      EXPECT_NE(after.inode, before.inode) << "replaced";
    }
  }
}

// Where a write fails, on real file systems, or a writer is dropped before it writes: an
// existing file is left as it was (bytes, length, time), a new one is not made.
enum class TPlace {
  Folder,   // the test's own folder
  FullExt2, // ext2 with 1 KiB blocks, every block taken: a write stops part way
  ThinExt2, // ext2 on a sparse image whose own disk is full: the sync finds no room
};

struct TUndoRow {
  const char* name;
  TPlace place;
  std::size_t oldSize; // 0: no file before
  bool write;          // Write is called; else the writer is dropped unwritten
  const char* raised;  // the message expected, or nullptr
};

void PrintTo(const TUndoRow& row, std::ostream* os) {
  *os << row.name;
}

const TUndoRow UndoRows[] = {
    {"WriteStopsPartWay", TPlace::FullExt2, 6000, true, "I/O エラー (112)"},
    {"SyncFindsNoRoom", TPlace::ThinExt2, 1000, true, "I/O エラー (112)"},
    {"SyncFindsNoRoomForANewFile", TPlace::ThinExt2, 0, true, "I/O エラー (112)"},
    {"NeverWritten", TPlace::Folder, 1000, false, nullptr},
    {"NewFileNeverWritten", TPlace::Folder, 0, false, nullptr},
};

class TFileWriterUndo : public testing::TestWithParam<TUndoRow> {};
class TFileWriterUndoChild : public testing::TestWithParam<TUndoRow> {};

// Each row in a child with a mount namespace of its own.
TEST_P(TFileWriterUndo, LeavesTheFileAsItWas) {
  borvtest::RunChildOfThisTestInAFolder();
}

TEST_P(TFileWriterUndoChild, LeavesTheFileAsItWas) {
  const char* folderPath = borvtest::ChildFolder();
  if (!folderPath) GTEST_SKIP() << "runs in a child of TFileWriterUndo only";
  const TUndoRow& row = GetParam();
  const std::string folder = folderPath;
  std::string disk = folder, skip;
  if (row.place == TPlace::FullExt2) {
    disk = folder + "/disk";
    if (!borvtest::MountSmallFileSystem(borvtest::TFileSystem::Ext2, disk, folder + "/ext2.img",
                                        skip))
      GTEST_SKIP() << skip;
  } else if (row.place == TPlace::ThinExt2) {
    disk = folder + "/disk";
    if (!borvtest::MountThinExt2(folder + "/backing", disk, skip)) GTEST_SKIP() << skip;
  }
  const std::string path = disk + "/x.wav", probe = disk + "/probe.wav";
  std::vector<std::uint8_t> old(row.oldSize);
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 7);
  if (row.oldSize > 0) {
    WriteAll(path, old);
    WriteAll(probe, old);
    const timespec past[2] = {{1000000000, 5}, {1000000000, 5}};
    ::utimensat(AT_FDCWD, path.c_str(), past, 0);
  }
  std::string why;
  if (row.place == TPlace::ThinExt2) {
    borvtest::TFdCloser fs{::open(disk.c_str(), O_RDONLY | O_CLOEXEC)};
    ::syncfs(fs.fd);
    ASSERT_TRUE(borvtest::FillFileSystem(folder + "/backing/ballast", why)) << why;
  } else if (row.place == TPlace::FullExt2) {
    ASSERT_TRUE(borvtest::FillFileSystem(disk + "/ballast", why)) << why;
  }
  const std::vector<std::uint8_t> image(56364, 0x5A);
  if (row.place == TPlace::FullExt2) {
    // The file's own blocks take the first page, so a plain write gets that far and stops.
    borvtest::TFdCloser plain{::open(probe.c_str(), O_WRONLY | O_CLOEXEC)};
    const ssize_t got = ::write(plain.fd, image.data(), image.size());
    std::printf("a plain write of %zu B over the same file wrote %zd B\n", image.size(), got);
    EXPECT_TRUE(got > 0 && got < static_cast<ssize_t>(image.size()))
        << "the file system does not stop a write part way";
  }
  const borvtest::TFileState before = borvtest::StateOf(path);
  const auto freeBefore = borvtest::FreeBlocks(disk);
  std::string raised;
  try {
    TFileWriter writer(path);
    if (row.write) writer.Write(image.data(), image.size());
  } catch (const EInOutError& e) {
    raised = e.Message();
  }
  const borvtest::TFileState after = borvtest::StateOf(path);
  std::cout << "raised \"" << raised << "\"; x.wav was " << before << ", is " << after << std::endl;
  EXPECT_EQ(raised, row.raised ? row.raised : "");
  EXPECT_EQ(after, before) << "x.wav is not as it was";
  // (The test's own folder shares its file system with everyone.)
  if (row.place != TPlace::Folder) {
    EXPECT_EQ(borvtest::FreeBlocks(disk), freeBefore) << "blocks free";
  }
  std::vector<std::string> others;
  for (const auto& entry : std::filesystem::directory_iterator(disk))
    if (entry.path().filename().string().rfind(".x.wav", 0) == 0)
      others.push_back(entry.path().filename());
  EXPECT_EQ(others, std::vector<std::string>{}) << "nothing left beside it";
}

INSTANTIATE_TEST_SUITE_P(Table, TFileWriterUndo, testing::ValuesIn(UndoRows), borvtest::RowName);
INSTANTIATE_TEST_SUITE_P(Table, TFileWriterUndoChild, testing::ValuesIn(UndoRows),
                         borvtest::RowName);

// A name that another program takes while the writer makes the file stays theirs.
TEST(TFileWriter, LeavesAFileThatTookTheNameMeanwhile) {
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "then written" : "then dropped");
    TTempFolder folder;
    const std::string path = folder / "x.wav";
    std::optional<int> code;
    try {
      TFileWriter writer(path);
      WriteAll(folder / "other", Before);
      ASSERT_EQ(::rename((folder / "other").c_str(), path.c_str()), 0);
      if (write) writer.Write("new", 3);
    } catch (const EInOutError& e) {
      code = e.ErrorCode;
    }
    EXPECT_EQ(ReadAll(path), Before);
    if (write) {
      EXPECT_EQ(code, 32);
    }
  }
}

// The handle is released on every failure path, and a failure never passes as success.
TEST(TFileWriter, ReleasesItsHandleOnEveryFailure) {
  TTempFolder folder;
  const std::string held = folder / "held.wav";
  WriteAll(held, Before);
  int reader = FileOpenDenyWrite(held);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0666), 0);
  const struct {
    const char* name;
    std::string path;
    bool writes;
    int code;
  } rows[] = {
      {"create refused", folder / "none/x.wav", false, 3},
      {"held by a reader", held, false, 32},
      {"a FIFO", folder / "fifo", false, 50},
      {"write fails", "/dev/full", true, 112},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const int before = borvtest::OpenDescriptorCount();
    std::optional<int> code;
    try {
      TFileWriter writer(r.path);
      if (r.writes) writer.Write(Before.data(), Before.size());
    } catch (const EInOutError& e) {
      code = e.ErrorCode;
    }
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(borvtest::OpenDescriptorCount(), before);
  }
  FileClose(reader);
}

// A FIFO would take the bytes and drop them at the close, unread; a socket or a device would
// hand them on: none of them is a file, and each is refused before it is opened, so no open
// blocks or sets a device going, and no byte reaches it. /dev/full alone is written, and fails
// by itself as a full disk does.
TEST(TFileWriter, NamesThatAreNoFileAreRefusedBeforeTheyAreOpened) {
  TTempFolder folder;
  const std::string fifo = folder / "fifo.wav", lonely = folder / "lonely.wav",
                    socketName = folder / "socket.wav", link = folder / "link.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(lonely.c_str(), 0666), 0);
  ASSERT_EQ(::symlink("fifo.wav", link.c_str()), 0);
  borvtest::TFdCloser listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketName.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.fd, 1), 0);
  // A reader waiting on the FIFO: a write there would succeed.
  borvtest::TFdCloser reader{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  ASSERT_GE(reader.fd, 0);
  const struct {
    const char* name;
    std::string path;
    const char* result;
  } rows[] = {
      {"a FIFO with a reader", fifo, "raised 50 I/O エラー (50)"},
      {"a FIFO without one", lonely, "raised 50 I/O エラー (50)"},
      {"a link to a FIFO", link, "raised 50 I/O エラー (50)"},
      {"a socket", socketName, "raised 50 I/O エラー (50)"},
      {"a device that takes every byte", "/dev/null", "raised 50 I/O エラー (50)"},
      {"a device that gives zeros", "/dev/zero", "raised 50 I/O エラー (50)"},
      {"a device that takes none", "/dev/full", "raised 112 I/O エラー (112)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // In a child whose calls are watched, within 10 s: an open that blocked would end it.
    const borvtest::TSyscallRun run = borvtest::RunWithSyscallStop(
        [&] {
          try {
            TFileWriter writer(r.path);
            writer.Write(Before.data(), Before.size());
            return std::string("written");
          } catch (const EInOutError& e) {
            return "raised " + std::to_string(e.ErrorCode) + " " + e.Message();
          }
        },
        borvtest::TStop::None, 0, 0, 10);
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.result, r.result);
    const bool opened = std::any_of(run.calls.begin(), run.calls.end(), borvtest::IsOpenCall);
    EXPECT_EQ(opened, std::string(r.path) == "/dev/full");
    char byte = 0;
    EXPECT_LE(::read(reader.fd, &byte, 1), 0) << "a byte reached the FIFO's reader";
  }
}

TEST(TFileWriter, WritesOnce) {
  TTempFolder folder;
  TFileWriter writer(folder / "x");
  writer.Write("a", 1);
  EXPECT_THROW(writer.Write("b", 1), EInOutError);
  EXPECT_EQ(ReadAll(folder / "x"), std::vector<std::uint8_t>{'a'});
}

} // namespace
