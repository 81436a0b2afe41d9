/*
 * Drives the two save calls into a table of failures and checks the error code, the message and
 * what is left under the target name. A row's prepare function sets up the obstacle inside a
 * child, AttemptWrite makes the single save there, and the child records what it saw in a
 * TChildReport. The gtest assertions run afterwards in the parent, on that report. Preparation has
 * to come before the first look at the target, so that its content before and after the save can
 * be compared.
 */
#include <gtest/gtest.h>

#include <cctype>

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
  // Runs in the child: prepares the case, returns the target, or sets skip and returns "".
  std::function<std::string(const TTempFolder&, std::string& skip)> prepare;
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

// Only joins the path; making the folder is left to the caller, which the missing-folder row
// relies on.
std::string InFolder(const TTempFolder& folder, const char* sub, const char* name) {
  return folder / sub + "/" + name;
}

// Neither image is 3000 bytes long, so a file that was replaced by one would differ in length as
// well as in content.
const std::vector<std::uint8_t> Before(3000, 0x5A);

const TFailureRow Rows[] = {
    {"read-only folder by permission bits",
     [](const TTempFolder& f, std::string& skip) {
       if (::geteuid() == 0) {
         skip = "permission bits do not stop root (the other read-only rows cover it)";
         return std::string();
       }
       ::mkdir((f / "ro").c_str(), 0555);
       return InFolder(f, "ro", "dummy.wav");
     },
     false, 5, AccessDenied, TAfter::Absent},
    {"read-only folder by a read-only mount",
     [](const TTempFolder& f, std::string& skip) {
       return MountTmpfs(f / "ro", MS_RDONLY, "size=64k", skip) ? InFolder(f, "ro", "dummy.wav")
                                                                : std::string();
     },
     false, 5, AccessDenied, TAfter::Absent},
    {"read-only folder by the immutable attribute",
     [](const TTempFolder& f, std::string& skip) {
       ::mkdir((f / "ro").c_str(), 0777);
       return MakeImmutable(f / "ro", skip) ? InFolder(f, "ro", "dummy.wav") : std::string();
     },
     false, 5, AccessDenied, TAfter::Absent},
    {"a folder of that name",
     [](const TTempFolder& f, std::string&) {
       ::mkdir((f / "dummy.wav").c_str(), 0777);
       return f / "dummy.wav";
     },
     false, 5, AccessDenied, TAfter::Unchecked},
    {"missing folder",
     [](const TTempFolder& f, std::string&) { return InFolder(f, "none", "x.wav"); }, true, 3,
     InvalidName, TAfter::Absent},
    {"a file where a folder should be",
     [](const TTempFolder& f, std::string&) {
       WriteAll(f / "plain", Before);
       // The path runs through a regular file, and the expected code is the same 3 as for a folder
       // that does not exist.
       return InFolder(f, "plain", "x.wav");
     },
     true, 3, InvalidName, TAfter::Absent},
    {"name too long",
     [](const TTempFolder& f, std::string&) { return f / (std::string(300, 'w') + ".wav"); }, true,
     3, InvalidName, TAfter::Absent},
    {"symbolic link loop",
     [](const TTempFolder& f, std::string&) {
       ::symlink("loop.wav", (f / "loop.wav").c_str());
       return f / "loop.wav";
     },
     true, 1921, "I/O エラー (1921)", TAfter::Unchecked},
    {"full device", [](const TTempFolder&, std::string&) { return std::string("/dev/full"); },
     false, 112, "I/O エラー (112)", TAfter::Unchecked},
    {"held by a deny-write reader",
     [](const TTempFolder& f, std::string& skip) {
       WriteAll(f / "dummy.wav", Before);
       // Held until the child ends.
       if (FileOpenDenyWrite(f / "dummy.wav") < 0) skip = "the reader could not open";
       return f / "dummy.wav";
     },
     true, 32, "I/O エラー (32)", TAfter::Untouched},
    {"too many open files",
     [](const TTempFolder& f, std::string& skip) {
       return ExhaustDescriptors(skip) ? f / "dummy.wav" : std::string();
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
__attribute__((no_sanitize("vptr"))) void AttemptWrite(const TFailureRow& row, TBorvWave& wave,
                                                       const std::string& target,
                                                       TChildReport& out) {
  try {
    row.exportFile ? wave.SaveAtsWave(target) : wave.SaveOneSecond(target);
    LiftDescriptorLimit();
  } catch (const EInOutError& e) {
    LiftDescriptorLimit();
    out.raised = true;
    out.code = e.ErrorCode;
    out.SetMessage(e.Message());
  }
  // Copied after success and failure alike. It tells whether the save got as far as changing the
  // header: a new record holds 0 here.
  out.dataSize = wave.Header.DataSize;
}

class WriterFailures : public testing::TestWithParam<TFailureRow> {};

TEST_P(WriterFailures, RaiseTheCodeAndLeaveTheFileAsStated) {
  const TFailureRow& row = GetParam();
  TTempFolder folder;
  // Used-up descriptors and a file held open would disturb later tests, so they are set up in the
  // child and end with it; the parent sees only the report.
  TChildReport report = InChild([&](TChildReport& out) {
    TBorvWave wave;
    Fill(wave, DistinctSteps(), 50);
    std::string skip;
    const std::string target = row.prepare(folder, skip);
    if (target.empty()) {
      out.skipped = true;
      out.SetNote(skip);
      return;
    }
    const auto before = IsRegularFile(target) ? ReadAll(target) : std::vector<std::uint8_t>();
    AttemptWrite(row, wave, target, out);
    out.exists = Exists(target);
    if (IsRegularFile(target)) {
      auto after = ReadAll(target);
      out.size = static_cast<long long>(after.size());
      out.matchesBefore = after == before;
    }
  });
  if (report.skipped) GTEST_SKIP() << report.note;
  // A note without a skip ends the test before the other fields are judged.
  ASSERT_EQ(report.note[0], '\0') << report.note;
  ASSERT_TRUE(report.raised) << "no EInOutError";
  EXPECT_EQ(report.code, row.code);
  EXPECT_STREQ(report.message, row.message);
  switch (row.after) {
  case TAfter::Absent:
    EXPECT_FALSE(report.exists);
    // The header changes only once the file is open.
    EXPECT_EQ(report.dataSize, 0u);
    break;
  case TAfter::Untouched:
    EXPECT_TRUE(report.exists);
    EXPECT_TRUE(report.matchesBefore) << "size now " << report.size;
    break;
  case TAfter::Unchecked:
    break;
  }
  // A write that fails comes after the header update, which stays.
  if (row.code == 112) {
    // The only row with code 112 uses SaveOneSecond, hence the preview's data size. A row for the
    // export with that code would need its own figure here.
    EXPECT_EQ(report.dataSize, PreviewFile.DataSize);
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

} // namespace
