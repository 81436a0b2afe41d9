// Both writers on real full file systems (a small tmpfs, ext2 with 1 KiB blocks): a write that
// finds no room reports it and leaves every name as it was, an existing file byte for byte with
// its links, owner, mode and time, a new name not at all; once there is room the same write
// goes through, in place. Each row runs in a child with a mount namespace of its own.
#include <grp.h>
#include <sys/stat.h>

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

// An old time on every old file, so that a time the write changed and did not put back shows.
void MakeOld(const std::string& path) {
  const timespec old[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
  ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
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

TEST_P(FullDisk, AFailedWriteLeavesEveryNameAsItWas) {
  const TFullDiskRow& row = GetParam();
  TTempFolder folder;
  const TChildLines lines = InChildLines([&](std::ostream& out, std::string& skip) {
    const std::string disk = folder / "disk";
    if (!MountSmallFileSystem(row.fs, disk, folder / "ext2.img", skip)) return;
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
      if (::symlink("real.wav", target.c_str()) != 0) skip = ErrnoText("symlink");
      break;
    }
    if (row.kind == TCase::HardLink && ::link(target.c_str(), other.c_str()) != 0)
      skip = ErrnoText("link");
    const bool asGroupMember = row.kind == TCase::OwnerAndMode;
    // The group member must reach the file through the test's own folder.
    if (asGroupMember && (::chmod(folder.Path().c_str(), 0711) != 0 ||
                          ::chown(target.c_str(), OtherOwner, SharedGroup) != 0 ||
                          ::chmod(target.c_str(), 0660) != 0))
      skip = ErrnoText("another user's file (chown)");
    if (!skip.empty()) return;
    for (const std::string& name : {target, real}) MakeOld(name);
    std::string why;
    if (!FillFileSystem(disk + "/ballast", why)) {
      out << "FAIL: " << why << "\n";
      return;
    }

    // The file the name leads to: the link's target for a link.
    const bool isLink = row.kind == TCase::SymbolicLink || row.kind == TCase::DanglingLink;
    const std::string reached = isLink ? real : target;
    const std::vector<std::string> names = {target, other, real};
    std::vector<TFileState> before;
    for (const auto& name : names) before.push_back(StateOf(name));
    const auto freeBefore = FreeBlocks(disk);

    const TAttempt full = Attempt(*row.writer, target, asGroupMember);
    out << "on the full disk: " << (full.raised ? full.message : "written") << "; wave.wav "
        << StateOf(target) << "; reached " << StateOf(reached) << "\n";
    if (full.code == -1) {
      skip = full.message;
      return;
    }
    if (row.fits) {
      if (full.raised) out << "FAIL: raised " << full.message << ", but the image fits\n";
      if (ReadAll(reached) != image) out << "FAIL: the file does not hold the image\n";
    } else {
      if (!full.raised || full.code != 112 || std::string(full.message) != "I/O エラー (112)")
        out << "FAIL: expected \"I/O エラー (112)\", got "
            << (full.raised ? full.message : "no error") << "\n";
      for (std::size_t i = 0; i < names.size(); ++i) {
        const TFileState after = StateOf(names[i]);
        // Only the owner may set a file's time back.
        const bool same = asGroupMember
                              ? after.SameFile(before[i]) && after.size == before[i].size &&
                                    after.content == before[i].content
                              : after == before[i];
        if (!same) out << "FAIL: " << names[i] << " was " << before[i] << ", is " << after << "\n";
      }
      if (FreeBlocks(disk) != freeBefore)
        out << "FAIL: " << freeBefore << " blocks were free, now " << FreeBlocks(disk) << "\n";
    }

    // Room made: the same write goes through, over the same file.
    ::unlink((disk + "/ballast").c_str());
    const TAttempt roomy = Attempt(*row.writer, target, asGroupMember);
    out << "with room: " << (roomy.raised ? roomy.message : "written") << "; wave.wav "
        << StateOf(target) << "; reached " << StateOf(reached) << "\n";
    if (roomy.raised) out << "FAIL: raised " << roomy.message << " with room\n";
    if (ReadAll(reached) != image) out << "FAIL: the file does not hold the image\n";
    const TFileState afterTarget = StateOf(target);
    if (before[0].exists && !afterTarget.SameFile(before[0]))
      out << "FAIL: wave.wav was " << before[0] << ", is " << afterTarget << "\n";
    if (!isLink && !S_ISREG(afterTarget.mode)) out << "FAIL: wave.wav is no file\n";
    if (row.kind == TCase::HardLink && ReadAll(other) != image)
      out << "FAIL: the other name of the file does not hold the image\n";
  });
  if (lines.skipped) GTEST_SKIP() << lines.text;
  ReportChildLines(lines);
}

std::string RowName(const testing::TestParamInfo<TFullDiskRow>& info) {
  return std::string(FileSystemName(info.param.fs)) + "_" + info.param.writer->name + "_" +
         CaseName(info.param.kind);
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk, testing::ValuesIn(Rows()), RowName);

} // namespace
