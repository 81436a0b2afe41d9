/*
 * Checks how the path helpers cut a path string and how the running program finds its own folder.
 * The first two tests compare plain strings row by row; the last asks the live process and moves
 * its working folder between calls to show that the answer stays the same.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "Paths.h"

namespace {

TEST(ChangeFileExt, LastComponentOnly) {
  const struct {
    const char* name;
    const char* expected;
  } rows[] = {
      {"wave.WAV", "wave.wav"},
      {"wave", "wave.wav"},
      {"wave.txt", "wave.wav"},
      {"/home/u/wave.tar.gz", "/home/u/wave.tar.wav"},
      {"/home/u.d/wave", "/home/u.d/wave.wav"}, // a dot in a folder is no extension
      {"./wave", "./wave.wav"},
      {"wave.", "wave.wav"},
      {".wav", ".wav"}, // a leading dot starts the extension
      {"dir/.hidden", "dir/.wav"},
      {"波形.WAV", "波形.wav"},
      {"", ".wav"},
  };
  for (const auto& r : rows) EXPECT_EQ(ChangeFileExt(r.name, ".wav"), r.expected) << r.name;
  // An empty extension removes the old one together with its dot.
  EXPECT_EQ(ChangeFileExt("a/b.wav", ""), "a/b");
}

TEST(ExtractFilePathAndName, SplitAtTheLastDelimiter) {
  const struct {
    const char* name;
    const char* path;
    const char* file;
  } rows[] = {
      {"/usr/bin/borvwaved", "/usr/bin/", "borvwaved"},
      {"/borvwaved", "/", "borvwaved"},
      {"borvwaved", "", "borvwaved"},
      {"a.d/b/", "a.d/b/", ""},
      {"", "", ""},
  };
  // The folder part keeps its trailing slash, so path plus name gives the input back: "/usr/bin/"
  // + "borvwaved".
  for (const auto& r : rows) {
    EXPECT_EQ(ExtractFilePath(r.name), r.path) << r.name;
    EXPECT_EQ(ExtractFileName(r.name), r.file) << r.name;
  }
}

TEST(GetAppFolder, TheProgramsFolderWhateverTheWorkingFolder) {
  const std::string exe = ExeName();
  // Stops here on an empty name, because front() on an empty string is undefined.
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_EQ(ExtractFileName(exe), "files_tests");
  EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe"));

  const std::string folder = GetAppFolder();
  EXPECT_EQ(folder + "files_tests", exe);
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path("/");
  EXPECT_EQ(GetAppFolder(), folder);
  std::filesystem::current_path(::testing::TempDir());
  EXPECT_EQ(GetAppFolder(), folder);
  // The working folder belongs to the whole process, so later tests would inherit the change.
  std::filesystem::current_path(saved);
}

} // namespace
