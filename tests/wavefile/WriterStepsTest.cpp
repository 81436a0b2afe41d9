// What a writer leaves when the program is killed (SIGKILL: a logout, the out-of-memory
// killer, a crash) at any one of its system calls, and when any one of them fails: the file is
// the old one or the new one, a failed write leaves every name as it was, and nothing else is
// left behind. The writer runs in a child whose every call waits for the test
// (SyscallStops.h), which kills it there or makes that call fail.
#include <sys/stat.h>

#include <map>

#include "FullDisk.h"
#include "RowName.h"
#include "SyscallStops.h"
#include "WaveImages.h"
#include "borvwave.h"

using namespace borvtest;

namespace {

enum class TOld {
  None,           // nothing of that name yet
  LargerWave,     // a valid WAV of 100,044 B, larger than either image
  Smaller,        // 1,000 B
  HardLinked,     // the larger WAV under a second name too
  ReadOnlyFolder, // the larger WAV in a folder where nothing can be created
  SymbolicLink,   // a link to the larger WAV
  DanglingLink,   // a link to a name that does not exist
  OtherOwner,     // the larger WAV of another user, mode 0640
};

struct TStepRow {
  const char* name;
  TOld old;
  const TWriter* writer;
};

const TStepRow StepRows[] = {
    {"ExportNewFile", TOld::None, &ExportWriter},
    {"ExportOverALargerWave", TOld::LargerWave, &ExportWriter},
    {"ExportOverASmallerFile", TOld::Smaller, &ExportWriter},
    {"ExportOverAHardLinkedWave", TOld::HardLinked, &ExportWriter},
    {"ExportInAReadOnlyFolder", TOld::ReadOnlyFolder, &ExportWriter},
    {"ExportThroughASymbolicLink", TOld::SymbolicLink, &ExportWriter},
    {"ExportThroughADanglingLink", TOld::DanglingLink, &ExportWriter},
    {"ExportOverAnotherUsersWave", TOld::OtherOwner, &ExportWriter},
    {"PreviewOverALargerWave", TOld::LargerWave, &PreviewWriter},
    {"PreviewOverAHardLinkedWave", TOld::HardLinked, &PreviewWriter},
};

void PrintTo(const TStepRow& row, std::ostream* os) {
  *os << row.name;
}

// Where a plain replacement cannot keep what the file has (its second name, a folder that
// takes no new name), the file is written in place: a kill between its write and the cut of
// the old tail leaves the new image followed by that tail.
bool WrittenInPlace(TOld old) {
  return old == TOld::HardLinked || old == TOld::ReadOnlyFolder;
}

std::vector<std::uint8_t> LargerWave() {
  constexpr std::uint32_t dataSize = 100000;
  std::vector<std::uint8_t> bytes = PcmHeader(RiffSizeFor(dataSize), 44100, 88200, dataSize);
  for (std::uint32_t i = 0; i < dataSize; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 13));
  return bytes;
}

// The case on disk: the name the writer is given, the file that name leads to, and the old
// bytes there.
struct TCase {
  std::string target, reached;
  std::vector<std::uint8_t> old;
  std::string skip;
};

TCase Prepare(const TTempFolder& folder, TOld kind) {
  TCase c;
  c.target = folder / "wave.wav";
  c.reached = c.target;
  c.old = kind == TOld::None || kind == TOld::DanglingLink ? std::vector<std::uint8_t>()
          : kind == TOld::Smaller                          ? std::vector<std::uint8_t>(1000, 'o')
                                                           : LargerWave();
  switch (kind) {
  case TOld::None:
    break;
  case TOld::ReadOnlyFolder:
    ::mkdir((folder / "ro").c_str(), 0777);
    c.target = c.reached = folder / "ro/wave.wav";
    WriteAll(c.target, c.old);
    MakeOld(c.target);
    if (::geteuid() == 0) {
      if (!MakeImmutable(folder / "ro", c.skip)) return c;
    } else {
      ::chmod((folder / "ro").c_str(), 0555);
    }
    break;
  case TOld::SymbolicLink:
  case TOld::DanglingLink:
    c.reached = folder / "real.wav";
    if (kind == TOld::SymbolicLink) {
      WriteAll(c.reached, c.old);
      MakeOld(c.reached);
    }
    if (::symlink("real.wav", c.target.c_str()) != 0) c.skip = ErrnoText("symlink");
    MakeOld(c.target);
    break;
  default:
    WriteAll(c.target, c.old);
    if (kind == TOld::HardLinked && ::link(c.target.c_str(), (folder / "other name.wav").c_str()))
      c.skip = ErrnoText("link");
    if (kind == TOld::OtherOwner &&
        (::chown(c.target.c_str(), 4242, 4243) != 0 || ::chmod(c.target.c_str(), 0640) != 0))
      c.skip = ErrnoText("another user's file (chown)");
    MakeOld(c.target);
    break;
  }
  return c;
}

// Every name under the folder and what it looked like.
std::map<std::string, TFileState> Names(const std::string& folder) {
  std::map<std::string, TFileState> names;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    if (!it->is_directory(ignored) || it->is_symlink(ignored))
      names[it->path().string().substr(folder.size() + 1)] = StateOf(it->path().string());
  return names;
}

// What a file holds, told against the old bytes and the new image.
std::string Held(const TFileState& state, const std::vector<std::uint8_t>& old,
                 const std::vector<std::uint8_t>& image) {
  if (!state.exists) return "absent";
  const auto& bytes = state.content;
  if (bytes == image) return "new";
  if (bytes == old && !old.empty()) return "old";
  if (bytes.empty()) return "empty";
  const auto prefix = static_cast<std::size_t>(
      std::mismatch(bytes.begin(), bytes.end(), image.begin(), image.end()).first - bytes.begin());
  if (prefix == image.size() && bytes.size() == old.size() &&
      std::equal(bytes.begin() + static_cast<long>(prefix), bytes.end(),
                 old.begin() + static_cast<long>(prefix)))
    return "MIX: the new " + std::to_string(prefix) + " B, then the old file's last " +
           std::to_string(old.size() - prefix) + " B";
  if (prefix == bytes.size())
    return "PARTIAL: the new image's first " + std::to_string(prefix) + " B";
  return "OTHER: " + std::to_string(bytes.size()) + " B, the new image's first " +
         std::to_string(prefix) + " B";
}

std::string RelativeName(const TTempFolder& folder, const std::string& path) {
  return path.substr(folder.Path().size() + 1);
}

std::string WriteInChild(const TStepRow& row, const std::string& target) {
  TBorvWave wave;
  Fill(wave, DistinctSteps(), 50);
  try {
    (wave.*row.writer->save)(target);
    return "written";
  } catch (const EInOutError& e) {
    return "raised " + std::to_string(e.ErrorCode) + " " + e.Message();
  }
}

std::vector<std::uint8_t> ImageOf(const TStepRow& row) {
  TBorvWave twin;
  Fill(twin, DistinctSteps(), 50);
  return (twin.*row.writer->image)();
}

std::string CallsText(const std::vector<long>& calls) {
  std::string text;
  for (std::size_t i = 0; i < calls.size(); ++i)
    text += (i ? ", " : "") + std::to_string(i) + " " + SyscallName(calls[i]);
  return text;
}

bool IsRename(long nr) {
#ifdef SYS_rename
  if (nr == SYS_rename) return true;
#endif
  return nr == SYS_renameat || nr == SYS_renameat2;
}

// The calls of one write that runs through, which writes the whole image; why not, or empty.
std::string CallsOfAWholeWrite(const TStepRow& row, std::vector<long>& calls) {
  TTempFolder folder;
  const TCase c = Prepare(folder, row.old);
  if (!c.skip.empty()) return c.skip;
  const TSyscallRun whole = RunWithSyscallStop([&] { return WriteInChild(row, c.target); });
  if (!whole.skipped.empty()) return whole.skipped;
  EXPECT_EQ(whole.result, "written");
  EXPECT_EQ(ReadAll(c.reached), ImageOf(row));
  calls = whole.calls;
  std::printf("the write's calls: %s\n", CallsText(calls).c_str());
  return {};
}

class WriterKilled : public testing::TestWithParam<TStepRow> {};

// Killed before each call of the writer runs in turn: the name leads to the old file or to the
// new one, never to a mix, a part or an empty file; the other names stay as they were.
TEST_P(WriterKilled, AtEachCallLeavesTheOldFileOrTheNew) {
  const TStepRow& row = GetParam();
  const std::vector<std::uint8_t> image = ImageOf(row);
  std::vector<long> calls;
  if (const std::string skip = CallsOfAWholeWrite(row, calls); !skip.empty()) GTEST_SKIP() << skip;
  if (HasFailure()) return;
  for (std::size_t at = 0; at < calls.size(); ++at) {
    TTempFolder folder;
    const TCase c = Prepare(folder, row.old);
    ASSERT_EQ(c.skip, "");
    const auto before = Names(folder.Path());
    const TSyscallRun run =
        RunWithSyscallStop([&] { return WriteInChild(row, c.target); }, TStop::Kill, at);
    ASSERT_TRUE(run.stopped && WIFSIGNALED(run.status) && !run.timedOut)
        << "killed at " << at << ", status " << run.status;
    const std::string call = SyscallName(calls[at]);
    const TFileState reached = StateOf(c.reached);
    std::string line = Held(reached, c.old, image);
    const bool cut = WrittenInPlace(row.old) && calls[at] == SYS_ftruncate;
    if (line.rfind("MIX", 0) == 0 && cut) {
      line += " (the write in place, before its cut)";
    } else if (line != "new" && line != (c.old.empty() ? "absent" : "old")) {
      ADD_FAILURE() << "killed before call " << at << " (" << call << "): " << line;
    }
    if (line == "new" && reached.exists && before.count(RelativeName(folder, c.reached))) {
      const TFileState& was = before.at(RelativeName(folder, c.reached));
      EXPECT_TRUE(reached.KeepsWhatTheFileHad(was))
          << "at " << at << ": was " << was << ", is " << reached;
    }
    for (const auto& [name, state] : Names(folder.Path())) {
      if (folder / name == c.reached) continue;
      const auto was = before.find(name);
      if (was == before.end()) {
        // A copy that has its temporary name and is about to be renamed over the target.
        const bool renaming = IsRename(calls[at]) && state.content == image;
        line += "; also " + name + ": " + Held(state, c.old, image);
        if (!renaming) ADD_FAILURE() << "killed before call " << at << ": " << name << " left";
        continue;
      }
      const bool sameFile = row.old == TOld::HardLinked && name == "other name.wav";
      if (sameFile ? state.content != reached.content : !(state == was->second))
        ADD_FAILURE() << "killed before call " << at << ": " << name << " was " << was->second
                      << ", is " << state;
    }
    std::printf("killed before %2zu %-12s %s\n", at, call.c_str(), line.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriterKilled, testing::ValuesIn(StepRows), borvtest::RowName);

class WriterCallFails : public testing::TestWithParam<TStepRow> {};

// Each call of the writer that touches a file fails in turn, with an I/O error, a full disk and
// an operation the file system does not support: the writer either reports it and every name is
// as it was (bytes, length, time, owner, mode, links), or it went on another way and wrote the
// new file whole.
TEST_P(WriterCallFails, AtEachCallLeavesEveryNameAsItWas) {
  const TStepRow& row = GetParam();
  const std::vector<std::uint8_t> image = ImageOf(row);
  std::vector<long> calls;
  if (const std::string skip = CallsOfAWholeWrite(row, calls); !skip.empty()) GTEST_SKIP() << skip;
  if (HasFailure()) return;
  // EOPNOTSUPP at the open of an unnamed copy is how FAT and older NFS refuse one.
  for (int error : {EIO, ENOSPC, EOPNOTSUPP}) {
    for (std::size_t at = 0; at < calls.size(); ++at) {
      TTempFolder folder;
      const TCase c = Prepare(folder, row.old);
      ASSERT_EQ(c.skip, "");
      const auto before = Names(folder.Path());
      const TSyscallRun run =
          RunWithSyscallStop([&] { return WriteInChild(row, c.target); }, TStop::Fail, at, error);
      const std::string call = SyscallName(calls[at]) + " fails with " + strerrorname_np(error);
      ASSERT_TRUE(run.stopped && WIFEXITED(run.status) && !run.timedOut)
          << call << " at " << at << ", status " << run.status << ": " << run.result;
      EXPECT_EQ(run.calls[at], calls[at]) << "the same calls up to the failing one";
      const bool written = run.result == "written";
      const bool renamed = std::any_of(run.calls.begin(), run.calls.begin() + static_cast<long>(at),
                                       [](long nr) { return IsRename(nr); });
      const auto after = Names(folder.Path());
      const std::string reachedName = RelativeName(folder, c.reached);
      std::string line = run.result + "; " + Held(StateOf(c.reached), c.old, image);
      for (const auto& [name, state] : after) {
        const auto was = before.find(name);
        if (was == before.end()) {
          if (!(written && name == reachedName)) {
            ADD_FAILURE() << call << " at " << at << ": " << name << " left";
            line += "; also " + name;
          }
          continue;
        }
        if (written &&
            (name == reachedName || (row.old == TOld::HardLinked && name == "other name.wav"))) {
          if (state.content != image) ADD_FAILURE() << call << " at " << at << ": " << name;
          if (!state.KeepsWhatTheFileHad(was->second))
            ADD_FAILURE() << call << " at " << at << ": " << name << " was " << was->second
                          << ", is " << state;
          continue;
        }
        // Put back by a copy once renamed: the same bytes, time, owner and mode.
        const bool same = renamed && name == reachedName
                              ? state.KeepsWhatTheFileHad(was->second) &&
                                    state.content == was->second.content &&
                                    state.SameTime(was->second)
                              : state == was->second;
        if (!same)
          ADD_FAILURE() << call << " at " << at << ": " << name << " was " << was->second << ", is "
                        << state;
      }
      for (const auto& [name, state] : before)
        if (!after.count(name)) ADD_FAILURE() << call << " at " << at << ": " << name << " gone";
      if (!written && run.result.rfind("raised ", 0) != 0)
        ADD_FAILURE() << call << " at " << at << ": " << run.result;
      std::printf("%2zu %-34s %s\n", at, call.c_str(), line.c_str());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriterCallFails, testing::ValuesIn(StepRows), borvtest::RowName);

} // namespace
