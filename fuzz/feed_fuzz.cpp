// Fuzzes the playback feed: each input becomes a file that TForm1::PlayWaveFile plays on an
// offscreen main window through the simulated device (Instant mode), on virtual time, so
// that the engine's handshake and poll sleeps cost nothing. The window is created once and
// reused, as the program reuses it between previews; every input must leave the feed idle
// with its file released, so the next one starts clean. GUI thread (the fuzzer's).
//
// Input: the file's leading bytes, then a 4-byte little-endian count of bytes appended after
// them (modulo TailLimit + 1), each a function of its offset. Every short file is reachable
// verbatim, and files around the 16384-byte block boundaries stay small inputs.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Clock.h"
#include "SimWaveOut.h"
#include "Unit1.h"
#include "WindowTestSupport.h"

namespace {

using TBytes = std::vector<std::uint8_t>;

constexpr std::size_t HeaderBytes = 44;
constexpr std::size_t Block = FeedBufferSize;
constexpr std::uint32_t TailLimit = 6 * Block;
constexpr std::size_t MaxLiteral = 1024; // feed.options: -max_len
constexpr std::size_t TrailerBytes = 4;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "feed fuzz: %s\n", what.c_str());
  std::abort();
}

void Require(bool condition, const std::string& what) {
  if (!condition) Fail(what);
}

std::uint32_t Le(const TBytes& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

void PutLe(TBytes& b, std::size_t at, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = (v >> (8 * i)) & 0xFF;
}

std::uint8_t TailByte(std::size_t offset) {
  return static_cast<std::uint8_t>(offset * 7 + offset / 251);
}

// The input split into the literal bytes and the generated tail's length.
struct TLayout {
  TBytes literal;
  std::uint32_t tail = 0;
};

TLayout Split(const std::uint8_t* data, std::size_t size) {
  TLayout layout;
  if (size < TrailerBytes) {
    layout.literal.assign(data, data + size);
    return layout;
  }
  layout.literal.assign(data, data + size - TrailerBytes);
  TBytes trailer(data + size - TrailerBytes, data + size);
  layout.tail = Le(trailer, 0, 4) % (TailLimit + 1);
  return layout;
}

TBytes FileOf(const TLayout& layout) {
  // The tail is copied from bytes made once: made per input, byte by byte, it took a quarter
  // of every run (the coverage hooks trace each turn of the loop).
  static const TBytes pattern = [] {
    TBytes bytes(MaxLiteral + TailLimit);
    for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = TailByte(at);
    return bytes;
  }();
  const std::size_t literal = layout.literal.size(), end = literal + layout.tail;
  TBytes file;
  file.reserve(end);
  file.insert(file.end(), layout.literal.begin(), layout.literal.end());
  if (end <= pattern.size())
    file.insert(file.end(), pattern.begin() + static_cast<long>(literal),
                pattern.begin() + static_cast<long>(end));
  else
    for (std::size_t at = literal; at < end; ++at) file.push_back(TailByte(at));
  return file;
}

std::size_t Join(const TLayout& layout, std::uint8_t* data, std::size_t maxSize) {
  if (maxSize < TrailerBytes) return 0;
  const std::size_t literal = std::min(layout.literal.size(), maxSize - TrailerBytes);
  std::memcpy(data, layout.literal.data(), literal);
  TBytes trailer(TrailerBytes);
  PutLe(trailer, 0, layout.tail, 4);
  std::memcpy(data + literal, trailer.data(), TrailerBytes);
  return literal + TrailerBytes;
}

// What the feed must do with a file, worked out from its bytes alone.
struct TExpected {
  enum { Refused, FormatError, Plays } kind = Refused;
  std::string error;
  TBytes played;
};

bool TagAt(const TBytes& f, std::size_t at, const char* tag) {
  return std::memcmp(f.data() + at, tag, 4) == 0;
}

TExpected Expect(const TBytes& f) {
  TExpected e;
  if (f.size() < HeaderBytes || !TagAt(f, 0, "RIFF") || !TagAt(f, 8, "WAVE") ||
      !TagAt(f, 12, "fmt ") || !TagAt(f, 36, "data") || Le(f, 20, 2) != 1)
    return e;
  e.kind = TExpected::FormatError;
  const std::uint32_t channels = Le(f, 22, 2), rate = Le(f, 24, 4), bits = Le(f, 34, 2);
  if (channels != 1 && channels != 2) {
    e.error = "nChannel が範囲外です";
  } else if (rate < 1 || rate > 65535) {
    e.error = "nSamplesPerSec が範囲外です";
  } else if (bits != 8 && bits != 16) {
    e.error = "wBitsPerSample が範囲外です";
  } else {
    e.kind = TExpected::Plays;
    const std::size_t count = std::min<std::size_t>(Le(f, 40, 4), f.size() - HeaderBytes);
    e.played.assign(f.begin() + HeaderBytes, f.begin() + HeaderBytes + count);
  }
  return e;
}

// ---- The rig: one window, one folder, a fresh simulated device per input ----

struct TRig {
  std::string folder;
  std::string path;
  std::filesystem::path target; // as /proc/self/fd names it
  std::unique_ptr<TModalWatcher> watcher;
  std::shared_ptr<TSimWaveOutDriver> sim;
  // Per outcome (refused, format error, played): inputs run and the time they took.
  long runs[3] = {};
  double seconds[3] = {};
};

TRig* gRig = nullptr;

// At libFuzzer's exit the engine's threads must end before the statics they use go. The
// window is left to the process's end: Qt's statics made after this was registered are gone
// by then, and a widget's destructor would reach into them.
void TearDown() {
  if (!gRig) return;
  const char* names[] = {"refused", "format error", "played"};
  for (int k = 0; k < 3; ++k)
    if (gRig->runs[k])
      std::fprintf(stderr, "feed fuzz: %-12s %6ld inputs, %6.1f ms each\n", names[k], gRig->runs[k],
                   1000 * gRig->seconds[k] / static_cast<double>(gRig->runs[k]));
  delete Form1->LowLVPCM1;
  Form1->LowLVPCM1 = nullptr;
  SetWaveOutDriver(nullptr);
  gRig->sim.reset();
  std::error_code ignored;
  std::filesystem::remove_all(gRig->folder, ignored);
}

void WriteFile(const std::string& path, const TBytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Require(fd >= 0, "cannot write the input file");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    Require(n > 0, "cannot write the input file");
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

int DescriptorsOnFile() {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored))
    if (std::filesystem::read_symlink(entry.path(), ignored) == gRig->target) ++count;
  return count;
}

// Someone holds a lock on the file that would refuse a writer.
bool FileLocked() {
  const int fd = ::open(gRig->path.c_str(), O_RDONLY | O_CLOEXEC);
  Require(fd >= 0, "cannot reopen the input file");
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const int result = ::fcntl(fd, F_OFD_GETLK, &lock);
  ::close(fd);
  Require(result == 0, "F_OFD_GETLK failed");
  return lock.l_type != F_UNLCK;
}

void RequireReleased(const char* when) {
  Require(DescriptorsOnFile() == 0, std::string("a descriptor on the file is left ") + when);
  Require(!FileLocked(), std::string("the file is still locked ") + when);
  Require(Form1->LowLVPCM1->lhWaveOut() == 0, std::string("the device is still open ") + when);
}

std::vector<std::string> Boxes() {
  std::vector<std::string> boxes;
  for (const auto& seen : gRig->watcher->seen) {
    std::string box = seen.className.toStdString() + "|" + seen.title.toStdString() + "|" +
                      seen.text.toStdString();
    if (seen.icon != QMessageBox::NoIcon) box += "|icon";
    if (seen.buttons != QMessageBox::Ok) box += "|buttons";
    boxes.push_back(box);
  }
  return boxes;
}

std::string Count(std::size_t n) {
  return std::to_string(n);
}

void CheckPlayback(const TBytes& file, const TExpected& expected) {
  // The natural end comes from the worker; give it far longer than any poll takes. Looked
  // at once per (virtual) poll of the worker, which is at most 100 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (DescriptorsOnFile() != 0 || gRig->sim->IsOpen()) {
    Require(std::chrono::steady_clock::now() < deadline, "the playback never released its file");
    Clock().SleepFor(std::chrono::milliseconds(100));
  }
  RequireReleased("after the playback");

  const auto calls = gRig->sim->Calls();
  Require(std::count(calls.begin(), calls.end(), "open") == 1, "the device was not opened once");
  Require(std::count(calls.begin(), calls.end(), "close") == 1, "the device was not closed once");
  for (const auto& call : calls)
    if (call.rfind("write ", 0) == 0) {
      const long n = std::stol(call.substr(6));
      Require(n > 0 && n <= static_cast<long>(Block), "a write of " + call.substr(6) + " bytes");
    }
  const auto played = gRig->sim->PlayedBytes();
  Require(played.size() == expected.played.size(),
          "played " + Count(played.size()) + " bytes, not " + Count(expected.played.size()));
  Require(std::equal(played.begin(), played.end(), expected.played.begin()),
          "the bytes played are not the file's data");
  const WAVEFORMATEX format = gRig->sim->OpenFormat();
  Require(format.nChannels == Le(file, 22, 2) && format.nSamplesPerSec == Le(file, 24, 4) &&
              format.wBitsPerSample == Le(file, 34, 2),
          "the device's format is not the header's");
}

// ---- The structure-aware mutator ----

constexpr std::uint32_t Rates[] = {1, 8000, 11025, 22050, PreviewFile.SampleRate, 44100, 65535};

// The header of the one-second preview, used to fill a literal part too short for one.
TBytes PlainHeader() {
  TWaveHeader h;
  const auto bytes = WaveHeaderBytes(h);
  return TBytes(bytes.begin(), bytes.end());
}

// Mends whatever would keep the file from playing: tags, format tag and format values.
void MakePlayable(TLayout& layout, std::minstd_rand& rng) {
  TBytes& f = layout.literal;
  if (f.size() < HeaderBytes) {
    const TBytes plain = PlainHeader();
    f.insert(f.end(), plain.begin() + static_cast<long>(f.size()), plain.end());
  }
  std::memcpy(f.data() + 0, "RIFF", 4);
  std::memcpy(f.data() + 8, "WAVE", 4);
  std::memcpy(f.data() + 12, "fmt ", 4);
  std::memcpy(f.data() + 36, "data", 4);
  PutLe(f, 20, 1, 2);
  if (Le(f, 22, 2) != 1 && Le(f, 22, 2) != 2) PutLe(f, 22, 1 + rng() % 2, 2);
  if (Le(f, 24, 4) < 1 || Le(f, 24, 4) > 65535) PutLe(f, 24, Rates[rng() % 7], 4);
  if (Le(f, 34, 2) != 8 && Le(f, 34, 2) != 16) PutLe(f, 34, rng() % 2 ? 8 : 16, 2);
}

// A length near where the feed's reads change: block edges, the ring's four blocks, tiny.
std::uint32_t EdgeLength(std::minstd_rand& rng) {
  const std::uint32_t blocks = rng() % 6;
  const int delta = static_cast<int>(rng() % 5) - 2;
  return static_cast<std::uint32_t>(std::max<int>(0, static_cast<int>(blocks * Block) + delta));
}

void MutateField(TLayout& layout, std::minstd_rand& rng) {
  TBytes& f = layout.literal;
  if (f.size() < HeaderBytes) MakePlayable(layout, rng);
  const std::uint32_t data = static_cast<std::uint32_t>(f.size() - HeaderBytes) + layout.tail;
  switch (rng() % 4) {
  case 0: { // DataSize against the data present
    const std::uint32_t choices[] = {0,          1,          data,
                                     data + 1,   data - 1,   EdgeLength(rng),
                                     0xFFFFFFFF, 0x80000000, static_cast<std::uint32_t>(rng())};
    PutLe(f, 40, choices[rng() % 9], 4);
    break;
  }
  case 1: {
    const std::uint32_t choices[] = {1, 2, 1, 2, 0, 3, 0xFFFF};
    PutLe(f, 22, choices[rng() % 7], 2);
    break;
  }
  case 2: {
    const std::uint32_t choices[] = {8, 16, 8, 16, 0, 7, 24, 32};
    PutLe(f, 34, choices[rng() % 8], 2);
    break;
  }
  default: {
    const std::uint32_t choices[] = {0, 65536, 0xFFFFFFFF, Rates[rng() % 7], Rates[rng() % 7]};
    PutLe(f, 24, choices[rng() % 5], 4);
    break;
  }
  }
}

// The data ends near an edge, counted from the header; DataSize follows it half the time.
void MutateLength(TLayout& layout, std::minstd_rand& rng) {
  TBytes& f = layout.literal;
  if (f.size() < HeaderBytes) MakePlayable(layout, rng);
  const std::uint32_t length = EdgeLength(rng);
  const std::uint32_t literalData = static_cast<std::uint32_t>(f.size() - HeaderBytes);
  if (length < literalData) {
    f.resize(HeaderBytes + length);
    layout.tail = 0;
  } else {
    layout.tail = length - literalData;
  }
  if (rng() % 2) PutLe(f, 40, length, 4);
}

// One byte of a tag or of the format tag changed: a case flip, a neighbour or any byte.
void BreakHeader(TLayout& layout, std::minstd_rand& rng) {
  TBytes& f = layout.literal;
  if (f.size() < HeaderBytes) MakePlayable(layout, rng);
  const std::size_t offsets[] = {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 15, 36, 37, 38, 39, 20, 21};
  const std::size_t at = offsets[rng() % 18];
  switch (rng() % 3) {
  case 0:
    f[at] ^= 0x20;
    break;
  case 1:
    f[at] = static_cast<std::uint8_t>(f[at] + 1);
    break;
  default:
    f[at] = static_cast<std::uint8_t>(rng());
    break;
  }
}

} // namespace

// fontconfig keeps caches that it frees only when Qt's font database goes, which in a
// libFuzzer run it never does; run by hand, the fuzzer must not fail on them at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

// libFuzzer's own mutator; weak so that the replay, which never mutates, links without it.
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                                              std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  std::minstd_rand rng(seed);
  TLayout layout = Split(data, size);
  const unsigned choice = rng() % 8;
  if (choice < 3) {
    // Byte-level changes over the literal part, keeping the trailer's meaning.
    TBytes& f = layout.literal;
    const std::size_t room = maxSize > TrailerBytes ? maxSize - TrailerBytes : 0;
    const std::size_t used = std::min(f.size(), room);
    f.resize(std::max<std::size_t>(room, 1));
    f.resize(LLVMFuzzerMutate(f.data(), used, room));
  } else if (choice < 5) {
    MutateField(layout, rng);
  } else if (choice < 7) {
    MutateLength(layout, rng);
  } else {
    BreakHeader(layout, rng);
  }
  // Refusals are quick and few: most inputs should reach playback.
  if (choice != 7 && rng() % 4 != 0) MakePlayable(layout, rng);
  return Join(layout, data, maxSize);
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Lives to the end of the process: the window and the error display need it throughout.
  new QApplication(*argc, *argv);
  gRig = new TRig;

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/borv-feed-fuzz-XXXXXX";
  Require(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
  gRig->folder = pattern;
  gRig->path = gRig->folder + "/input.wav";
  WriteFile(gRig->path, {});
  gRig->target = std::filesystem::canonical(gRig->path);

  gRig->watcher = std::make_unique<TModalWatcher>(TModalWatcher::TWhileOpen{}, 0);
  gRig->sim = std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Instant);
  SetWaveOutDriver(gRig->sim);
  Application->Initialize();
  Application->CreateForm(Form1);
  Form1->Show();
  // Registered after every static TearDown uses was made, so it runs before they go.
  std::atexit(TearDown);
  return 0;
}

// The replay ends here, with Qt still whole: everything goes, so LeakSanitizer sees the rest.
extern "C" void FuzzTargetCleanup() {
  TearDown();
  delete Form1;
  gRig->watcher.reset();
  delete gRig;
  gRig = nullptr;
  delete qApp;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TBytes file = FileOf(Split(data, size));
  const TExpected expected = Expect(file);

  const auto start = std::chrono::steady_clock::now();
  gRig->sim = std::make_shared<TSimWaveOutDriver>(TSimWaveOutDriver::TMode::Instant);
  SetWaveOutDriver(gRig->sim);
  gRig->watcher->seen.clear();
  WriteFile(gRig->path, file);

  std::string error;
  try {
    Form1->PlayWaveFile(gRig->path);
  } catch (const EPropertyError& e) {
    error = e.Message();
  } catch (const std::exception& e) {
    Fail(std::string("PlayWaveFile raised: ") + e.what());
  }

  switch (expected.kind) {
  case TExpected::Refused:
    Require(Boxes() == std::vector<std::string>{"QMessageBox|ERROR|未対応のWAVEファイルです。"},
            "a refused header did not give exactly its one box");
    Require(error.empty(), "a refused header raised " + error);
    Require(gRig->sim->Calls().empty(), "a refused header reached the device");
    RequireReleased("after a refused header");
    break;
  case TExpected::FormatError:
    Require(error == expected.error, "expected \"" + expected.error + "\", got \"" + error + "\"");
    Require(Boxes().empty(), "a format error showed a box");
    Require(gRig->sim->Calls().empty(), "a format error reached the device");
    RequireReleased("after a format error");
    break;
  case TExpected::Plays:
    Require(error.empty(), "a playable file raised " + error);
    Require(Boxes().empty(), "a playable file showed a box");
    CheckPlayback(file, expected);
    break;
  }
  // Whatever the boxes left queued (activation, deferred deletes) is dealt with here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  ++gRig->runs[expected.kind];
  gRig->seconds[expected.kind] +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 0;
}
