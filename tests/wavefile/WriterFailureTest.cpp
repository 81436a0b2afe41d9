#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "ChildTest.h"
#include "FileTestSupport.h"
#include "FileUtils.h"
#include "WaveImages.h"
#include "borvwave.h"

using namespace borvtest;

namespace {

enum class TAfter {
  Absent,    // nothing was created
  Untouched, // what was there before is still there, byte for byte
  Unchecked, // not a file of ours (a device, a folder)
};

struct TFailureRow {
  const char* name;
  // Runs in the child: prepares the case in the folder, returns the target, or sets skip and
  // returns "".
  std::function<std::string(const std::string& folder, std::string& skip)> prepare;
  bool exportFile; // SaveAtsWave instead of SaveOneSecond
  int code;
  const char* message;
  TAfter after;
};

// gtest finds this by argument-dependent lookup and prints the name in place of a dump of the
// row's bytes.
void PrintTo(const TFailureRow& row, std::ostream* os) {
  *os << row.name;
}

const char* const AccessDenied = "ファイルへのアクセスが拒否されました";
const char* const InvalidName = "不正なファイル名です";

std::string InFolder(const std::string& folder, const char* sub, const char* name) {
  return folder + "/" + sub + "/" + name;
}

// Neither image is 3000 bytes long, so a file that was replaced by one would differ in length as
// well as in content.
const std::vector<std::uint8_t> Before(3000, 0x5A);

const TFailureRow Rows[] = {
    {"read-only folder by permission bits",
     [](const std::string& f, std::string& skip) {
       if (::geteuid() == 0) {
         skip = "permission bits do not stop root (the other read-only rows cover it)";
         return std::string();
       }
       ::mkdir((f + "/ro").c_str(), 0555);
       return InFolder(f, "ro", "dummy.wav");
     },
     false, 5, AccessDenied, TAfter::Absent},
    {"read-only folder by a read-only mount",
     [](const std::string& f, std::string& skip) {
       return MountTmpfs(f + "/ro", MS_RDONLY, "size=64k", skip) ? InFolder(f, "ro", "dummy.wav")
                                                                 : std::string();
     },
     false, 5, AccessDenied, TAfter::Absent},
    {"read-only folder by the immutable attribute",
     [](const std::string& f, std::string& skip) {
       ::mkdir((f + "/ro").c_str(), 0777);
       return MakeImmutable(f + "/ro", skip) ? InFolder(f, "ro", "dummy.wav") : std::string();
     },
     false, 5, AccessDenied, TAfter::Absent},
    {"a folder of that name",
     [](const std::string& f, std::string&) {
       ::mkdir((f + "/dummy.wav").c_str(), 0777);
       return f + "/dummy.wav";
     },
     false, 5, AccessDenied, TAfter::Unchecked},
    {"missing folder",
     [](const std::string& f, std::string&) { return InFolder(f, "none", "x.wav"); }, true, 3,
     InvalidName, TAfter::Absent},
    {"a file where a folder should be",
     [](const std::string& f, std::string&) {
       WriteAll(f + "/plain", Before);
       return InFolder(f, "plain", "x.wav");
     },
     true, 3, InvalidName, TAfter::Absent},
    {"name too long",
     [](const std::string& f, std::string&) { return f + "/" + std::string(300, 'w') + ".wav"; },
     true, 3, InvalidName, TAfter::Absent},
    {"symbolic link loop",
     [](const std::string& f, std::string&) {
       ::symlink("loop.wav", (f + "/loop.wav").c_str());
       return f + "/loop.wav";
     },
     true, 1921, "I/O エラー (1921)", TAfter::Unchecked},
    {"full device", [](const std::string&, std::string&) { return std::string("/dev/full"); },
     false, 112, "I/O エラー (112)", TAfter::Unchecked},
    {"held by a deny-write reader",
     [](const std::string& f, std::string& skip) {
       WriteAll(f + "/dummy.wav", Before);
       // Held until the child ends.
       if (FileOpenDenyWrite(f + "/dummy.wav") < 0) skip = "the reader could not open";
       return f + "/dummy.wav";
     },
     true, 32, "I/O エラー (32)", TAfter::Untouched},
    {"a FIFO, which would drop the bytes unread",
     [](const std::string& f, std::string& skip) {
       if (::mkfifo((f + "/dummy.wav").c_str(), 0666) != 0) skip = ErrnoText("mkfifo");
       return f + "/dummy.wav";
     },
     true, 50, "I/O エラー (50)", TAfter::Unchecked},
    {"a device that takes every byte",
     [](const std::string&, std::string&) { return std::string("/dev/null"); }, true, 50,
     "I/O エラー (50)", TAfter::Unchecked},
    {"too many open files",
     [](const std::string& f, std::string& skip) {
       return ExhaustDescriptors(skip) ? f + "/dummy.wav" : std::string();
     },
     false, 4, "オープンしたファイルが多すぎます", TAfter::Absent},
};

// stat follows symbolic links, and a failed stat counts as no. Devices are excluded, which matters
// for /dev/full: reading it yields zeros without end, so it must not reach ReadAll.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The write itself, in the child. UBSan's vptr check needs a descriptor of its own, which the
// "too many open files" case has used up: the check is off here, and the limit is lifted again
// before the exception's message is read.
struct TAttempt {
  bool raised = false;
  int code = 0;
  std::string message;
};

__attribute__((no_sanitize("vptr"))) TAttempt AttemptWrite(const TFailureRow& row, TBorvWave& wave,
                                                           const std::string& target) {
  TAttempt attempt;
  try {
    row.exportFile ? wave.SaveAtsWave(target) : wave.SaveOneSecond(target);
    LiftDescriptorLimit();
  } catch (const EInOutError& e) {
    LiftDescriptorLimit();
    attempt.raised = true;
    attempt.code = e.ErrorCode;
    attempt.message = e.Message();
  }
  return attempt;
}

class WriterFailures : public testing::TestWithParam<TFailureRow> {};
class WriterFailuresChild : public testing::TestWithParam<TFailureRow> {};

// Each row in a child of its own: the cases change process-wide state (mounts, the descriptor
// limit) or hold the file until the process ends.
TEST_P(WriterFailures, RaiseTheCodeAndLeaveTheFileAsStated) {
  RunChildOfThisTestInAFolder();
}

TEST_P(WriterFailuresChild, RaiseTheCodeAndLeaveTheFileAsStated) {
  const char* folder = ChildFolder();
  if (!folder) GTEST_SKIP() << "runs in a child of WriterFailures only";
  const TFailureRow& row = GetParam();
  TBorvWave wave;
  Fill(wave, DistinctSteps(), 50);
  std::string skip;
  const std::string target = row.prepare(folder, skip);
  if (target.empty() || !skip.empty()) GTEST_SKIP() << skip;
  const auto before = IsRegularFile(target) ? ReadAll(target) : std::vector<std::uint8_t>();
  const TAttempt attempt = AttemptWrite(row, wave, target);
  ASSERT_TRUE(attempt.raised) << "no EInOutError";
  EXPECT_EQ(attempt.code, row.code);
  EXPECT_EQ(attempt.message, row.message);
  switch (row.after) {
  case TAfter::Absent:
    EXPECT_FALSE(Exists(target));
    // The header changes only once the file is found and checked.
    EXPECT_EQ(wave.Header.DataSize, 0u);
    break;
  case TAfter::Untouched:
    EXPECT_TRUE(IsRegularFile(target));
    EXPECT_TRUE(ReadAll(target) == before) << "size now " << ReadAll(target).size();
    break;
  case TAfter::Unchecked:
    break;
  }
  // A write that fails comes after the header update, which stays.
  if (row.code == 112) {
    EXPECT_EQ(wave.Header.DataSize, PreviewFile.DataSize);
  }
}

// gtest accepts only letters, digits and underscores in these names, so other characters are
// dropped and the letter after them is raised: "a folder of that name" becomes
// "AFolderOfThatName". Row names that differ only in punctuation would collide, and gtest requires
// them to be unique.
std::string RowName(const testing::TestParamInfo<TFailureRow>& info) {
  std::string name;
  bool wordStart = true;
  for (const char* c = info.param.name; *c; ++c) {
    // isalnum and toupper are undefined for negative char values other than EOF, hence the
    // unsigned type.
    auto ch = static_cast<unsigned char>(*c);
    if (!std::isalnum(ch)) {
      wordStart = true;
      continue;
    }
    name += static_cast<char>(wordStart ? std::toupper(ch) : ch);
    wordStart = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, WriterFailures, testing::ValuesIn(Rows), RowName);
INSTANTIATE_TEST_SUITE_P(Table, WriterFailuresChild, testing::ValuesIn(Rows), RowName);

} // namespace
