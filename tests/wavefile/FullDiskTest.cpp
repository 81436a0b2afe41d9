// Both writers on real full file systems (a small tmpfs, ext2 with 1 KiB blocks): a write that
// finds no room reports it and leaves every name as it was, an existing file byte for byte with
// its links, owner, mode and time, a new name not at all; once there is room the same write
// goes through and the file keeps its links, owner and mode. Each row runs in a child with a
// mount namespace of its own.
#include <grp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "ChildTest.h"
#include "FullDisk.h"
#include "WaveImages.h"
#include "borvwave.h"

using namespace borvtest;

namespace {

enum class TCase {
  NewFile,         // nothing of that name yet
  ExistingSmaller, // 1,000 B: the image needs more room than the file has
  ExistingLarger,  // 1,000 B longer than the image: the image fits in the file's own blocks
  HardLink,        // 1,000 B under two names
  OwnerAndMode,    // 1,000 B of another user, written by a member of its group
  SymbolicLink,    // a link to a 1,000 B file
  DanglingLink,    // a link to a name that does not exist
};

const char* CaseName(TCase c) {
  switch (c) {
  case TCase::NewFile:
    return "NewFile";
  case TCase::ExistingSmaller:
    return "ExistingSmaller";
  case TCase::ExistingLarger:
    return "ExistingLarger";
  case TCase::HardLink:
    return "HardLink";
  case TCase::OwnerAndMode:
    return "OwnerAndMode";
  case TCase::SymbolicLink:
    return "SymbolicLink";
  case TCase::DanglingLink:
    return "DanglingLink";
  }
  return "?";
}

struct TFullDiskRow {
  TFileSystem fs;
  const TWriter* writer;
  TCase kind;
  bool fits; // the write needs no block the file does not already have, so it succeeds
};

void PrintTo(const TFullDiskRow& row, std::ostream* os) {
  *os << FileSystemName(row.fs) << " " << row.writer->name << " " << CaseName(row.kind);
}

// Every file system, writer and case. An existing file larger than the image always has the
// room; on tmpfs, whose blocks are 4 KiB pages, the export's 2,092 B fit in the one page that
// any non-empty file already holds.
std::vector<TFullDiskRow> Rows() {
  std::vector<TFullDiskRow> rows;
  for (TFileSystem fs : {TFileSystem::Tmpfs, TFileSystem::Ext2})
    for (const TWriter* writer : {&PreviewWriter, &ExportWriter})
      for (TCase kind :
           {TCase::NewFile, TCase::ExistingSmaller, TCase::ExistingLarger, TCase::HardLink,
            TCase::OwnerAndMode, TCase::SymbolicLink, TCase::DanglingLink}) {
        const bool oldFileHoldsIt = kind == TCase::ExistingLarger ||
                                    (fs == TFileSystem::Tmpfs && writer == &ExportWriter &&
                                     kind != TCase::NewFile && kind != TCase::DanglingLink);
        rows.push_back({fs, writer, kind, oldFileHoldsIt});
      }
  return rows;
}

// The owner of the other user's file, its group, and the member of that group who writes it.
constexpr uid_t OtherOwner = 4242;
constexpr gid_t SharedGroup = 4243;
constexpr uid_t GroupMember = 4244;

std::vector<std::uint8_t> OldBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  return bytes;
}

struct TAttempt {
  bool raised = false;
  int code = 0;
  char message[200] = {};
};

// One write by the row's writer, in a process of its own, as the group member when asked.
TAttempt Attempt(const TWriter& writer, const std::string& target, bool asGroupMember) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("pipe2"));
  const pid_t pid = ::fork();
  if (pid == 0) {
    TAttempt attempt;
    if (asGroupMember && (::setgroups(1, &SharedGroup) != 0 || ::setgid(GroupMember) != 0 ||
                          ::setuid(GroupMember) != 0)) {
      attempt.raised = true;
      attempt.code = -1;
      std::snprintf(attempt.message, sizeof attempt.message, "%s",
                    ErrnoText("becoming the group member").c_str());
    } else {
      TBorvWave wave;
      Fill(wave, DistinctSteps(), 50);
      try {
        (wave.*writer.save)(target);
      } catch (const EInOutError& e) {
        attempt.raised = true;
        attempt.code = e.ErrorCode;
        std::snprintf(attempt.message, sizeof attempt.message, "%s", e.Message().c_str());
      }
    }
    ssize_t ignored = ::write(pipeFds[1], &attempt, sizeof attempt);
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  TAttempt attempt;
  const bool got = ::read(pipeFds[0], &attempt, sizeof attempt) == sizeof attempt;
  ::close(pipeFds[0]);
  ::waitpid(pid, nullptr, 0);
  if (!got) throw std::runtime_error("the writing process died");
  return attempt;
}

class FullDisk : public testing::TestWithParam<TFullDiskRow> {};
class FullDiskChild : public testing::TestWithParam<TFullDiskRow> {};

TEST_P(FullDisk, AFailedWriteLeavesEveryNameAsItWas) {
  RunChildOfThisTestInAFolder();
}

// The row's body, in a child with a mount namespace of its own.
TEST_P(FullDiskChild, AFailedWriteLeavesEveryNameAsItWas) {
  const char* folderPath = ChildFolder();
  if (!folderPath) GTEST_SKIP() << "runs in a child of FullDisk only";
  const TFullDiskRow& row = GetParam();
  const std::string folder = folderPath;
  const std::string disk = folder + "/disk";
  std::string skip;
  if (!MountSmallFileSystem(row.fs, disk, folder + "/ext2.img", skip)) GTEST_SKIP() << skip;
  const std::string target = disk + "/wave.wav", other = disk + "/other.wav",
                    real = disk + "/real.wav";
  TBorvWave twin;
  Fill(twin, DistinctSteps(), 50);
  const std::vector<std::uint8_t> image = (twin.*row.writer->image)();

  switch (row.kind) {
  case TCase::NewFile:
    break;
  case TCase::ExistingLarger:
    WriteAll(target, OldBytes(image.size() + 1000));
    break;
  case TCase::ExistingSmaller:
  case TCase::HardLink:
  case TCase::OwnerAndMode:
    WriteAll(target, OldBytes(1000));
    break;
  case TCase::SymbolicLink:
    WriteAll(real, OldBytes(1000));
    [[fallthrough]];
  case TCase::DanglingLink:
    if (::symlink("real.wav", target.c_str()) != 0) GTEST_SKIP() << ErrnoText("symlink");
    break;
  }
  if (row.kind == TCase::HardLink && ::link(target.c_str(), other.c_str()) != 0)
    GTEST_SKIP() << ErrnoText("link");
  const bool asGroupMember = row.kind == TCase::OwnerAndMode;
  // The group member must reach the file through the test's own folder.
  if (asGroupMember &&
      (::chmod(folder.c_str(), 0711) != 0 ||
       ::chown(target.c_str(), OtherOwner, SharedGroup) != 0 || ::chmod(target.c_str(), 0660) != 0))
    GTEST_SKIP() << ErrnoText("another user's file (chown)");
  for (const std::string& name : {target, real}) MakeOld(name);
  std::string why;
  ASSERT_TRUE(FillFileSystem(disk + "/ballast", why)) << why;

  // The file the name leads to: the link's target for a link.
  const bool isLink = row.kind == TCase::SymbolicLink || row.kind == TCase::DanglingLink;
  const std::string reached = isLink ? real : target;
  const std::vector<std::string> names = {target, other, real};
  std::vector<TFileState> before;
  for (const auto& name : names) before.push_back(StateOf(name));
  const auto freeBefore = FreeBlocks(disk);

  const TAttempt full = Attempt(*row.writer, target, asGroupMember);
  std::cout << "on the full disk: " << (full.raised ? full.message : "written") << "; wave.wav "
            << StateOf(target) << "; reached " << StateOf(reached) << std::endl;
  if (full.code == -1) GTEST_SKIP() << full.message;
  if (row.fits) {
    EXPECT_FALSE(full.raised) << full.message << ", but the image fits";
    EXPECT_TRUE(ReadAll(reached) == image) << "the file does not hold the image";
  } else {
    EXPECT_TRUE(full.raised && full.code == 112) << (full.raised ? full.message : "no error");
    EXPECT_STREQ(full.message, "I/O エラー (112)");
    for (std::size_t i = 0; i < names.size(); ++i) {
      const TFileState after = StateOf(names[i]);
      // Only the owner may set a file's time back.
      const bool same = asGroupMember ? after.SameFile(before[i]) && after.size == before[i].size &&
                                            after.content == before[i].content
                                      : after == before[i];
      EXPECT_TRUE(same) << names[i] << " was " << before[i] << ", is " << after;
    }
    EXPECT_EQ(FreeBlocks(disk), freeBefore) << "blocks free";
  }

  // Room made: the same write goes through, over the same file.
  ::unlink((disk + "/ballast").c_str());
  const TAttempt roomy = Attempt(*row.writer, target, asGroupMember);
  std::cout << "with room: " << (roomy.raised ? roomy.message : "written") << "; wave.wav "
            << StateOf(target) << "; reached " << StateOf(reached) << std::endl;
  EXPECT_FALSE(roomy.raised) << roomy.message << " with room";
  EXPECT_TRUE(ReadAll(reached) == image) << "the file does not hold the image";
  const TFileState afterTarget = StateOf(target);
  if (before[0].exists) {
    EXPECT_TRUE(afterTarget.KeepsWhatTheFileHad(before[0]))
        << "wave.wav was " << before[0] << ", is " << afterTarget;
  }
  if (!isLink) {
    EXPECT_TRUE(S_ISREG(afterTarget.mode)) << "wave.wav is no file";
  }
  if (row.kind == TCase::HardLink) {
    EXPECT_TRUE(ReadAll(other) == image) << "the other name of the file does not hold the image";
  }
}

std::string RowName(const testing::TestParamInfo<TFullDiskRow>& info) {
  return std::string(FileSystemName(info.param.fs)) + "_" + info.param.writer->name + "_" +
         CaseName(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk, testing::ValuesIn(Rows()), RowName);
INSTANTIATE_TEST_SUITE_P(Table, FullDiskChild, testing::ValuesIn(Rows()), RowName);

} // namespace
