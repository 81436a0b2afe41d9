/*
 * Finds the running program's file through its /proc link and cuts file names at their last "/" or
 * ".". GetAppFolder hands ExeName's result to ExtractFilePath, so a link that cannot be read gives
 * an empty folder, not an error.
 */
#include "Paths.h"

#include <unistd.h>

#include <vector>

std::string ExeName() {
  // readlink does not say whether it truncated, so grow until the name fits with room left.
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    // A length equal to the buffer's may be a cut name, so a 256-byte name is read again into 512
    // bytes.
    if (static_cast<std::size_t>(length) < buffer.size())
      return {buffer.data(), buffer.data() + length};
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetAppFolder() {
  return ExtractFilePath(ExeName());
}

std::string ExtractFilePath(std::string_view fileName) {
  std::size_t slash = fileName.rfind('/');
  return slash == std::string_view::npos ? std::string()
                                         : std::string(fileName.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view fileName) {
  std::size_t slash = fileName.rfind('/');
  return std::string(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
}

std::string ChangeFileExt(std::string_view fileName, std::string_view extension) {
  std::size_t nameStart = fileName.rfind('/');
  nameStart = nameStart == std::string_view::npos ? 0 : nameStart + 1;
  std::size_t dot = fileName.rfind('.');
  // A dot before nameStart belongs to a folder: "a.b/c" with ".wav" gives "a.b/c.wav".
  std::size_t stem = dot != std::string_view::npos && dot >= nameStart ? dot : fileName.size();
  std::string result(fileName.substr(0, stem));
  result += extension;
  return result;
}
