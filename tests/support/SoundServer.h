// A private PulseAudio or PipeWire for a test, started and ended through scripts/sound-server
// (its own HOME, XDG_RUNTIME_DIR and ALSA configuration), with what it played and the life of
// each of its playback streams. The test's thread drives it.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Eventually.h"

namespace borvtest {

enum class TServerKind { Pulse, PipeWire };

inline const char* ServerName(TServerKind kind) {
  return kind == TServerKind::Pulse ? "pulse" : "pipewire";
}

// s16le bytes (a string or a byte vector) as samples; an odd last byte is none.
template <class TBytes> std::vector<std::int16_t> SamplesOfS16(const TBytes& bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                           static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return samples;
}

class TSoundServer {
public:
  // Seconds since the epoch, as the stream log has them.
  using TTime = double;
  struct TStream {
    TTime created = 0;
    std::optional<TTime> removed;
  };

  // Its sink runs at `rate` Hz, so that a client at that rate has its samples recorded exactly.
  TSoundServer(TServerKind kind, std::string folder, unsigned rate)
      : FKind(kind), FFolder(std::move(folder)), FRate(rate) {}
  ~TSoundServer() { Run("stop " + FFolder); }
  TSoundServer(const TSoundServer&) = delete;
  TSoundServer& operator=(const TSoundServer&) = delete;

  // Starts it, or again after Kill; false with what the script and the server said.
  bool Start(std::string& log) {
    const auto started = std::chrono::steady_clock::now();
    const bool ok =
        Run(std::string("start ") + ServerName(FKind) + " " + FFolder + " " + std::to_string(FRate),
            &log);
    FStartTime = std::chrono::steady_clock::now() - started;
    return ok;
  }
  // As a crash does: the server (and its session manager) end with SIGKILL.
  void Kill() { Run("kill " + FFolder); }
  // The server process alone (SIGSTOP as a hung or swapped-out server behaves, SIGCONT after
  // it), checked by its name first; false when it is not the one running.
  bool Signal(int signal) const {
    pid_t pid = 0;
    std::ifstream(FFolder + "/server.pid") >> pid;
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return pid > 0 && name == (FKind == TServerKind::Pulse ? "pulseaudio" : "pipewire") &&
           ::kill(pid, signal) == 0;
  }
  void Stop() { Run("stop " + FFolder); }

  // Points this process's ALSA configuration and server variables at this server. libasound
  // reads the configuration again when ALSA_CONFIG_PATH names other files.
  void UseFromThisProcess() const {
    std::ifstream env(FFolder + "/env");
    std::string line;
    while (std::getline(env, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos)
        setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
  }
  // KEY=value lines for a child process.
  std::string Environment() const { return ReadText(FFolder + "/env"); }

  // What the server's sink has played since it started: s16le mono samples at its rate.
  std::vector<std::int16_t> Record() const {
    return SamplesOfS16(ReadText(FFolder + "/record.raw"));
  }

  // The record once `holds` is true of it, or as it stands at the wait's limit: a reader of
  // its own copies it out of the sink, and under load that copy lags behind what was played.
  std::vector<std::int16_t>
  RecordOnce(const std::function<bool(const std::vector<std::int16_t>&)>& holds) const {
    std::vector<std::int16_t> record;
    Eventually([&] { return holds(record = Record()); });
    return record;
  }

  // Every playback stream the server has had since it started, in the order they came.
  std::vector<TStream> Streams() const {
    std::vector<TStream> streams;
    std::vector<std::string> ids;
    std::istringstream log(ReadText(FFolder + "/streams.log"));
    TTime when;
    std::string event, id;
    while (log >> when >> event >> id) {
      if (event == "new") {
        streams.push_back({when, std::nullopt});
        ids.push_back(id);
      } else {
        for (std::size_t i = streams.size(); i-- > 0;)
          if (ids[i] == id && !streams[i].removed) {
            streams[i].removed = when;
            break;
          }
      }
    }
    return streams;
  }
  static TTime Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  TServerKind Kind() const { return FKind; }
  const std::string& Folder() const { return FFolder; }
  std::chrono::duration<double> StartTime() const { return FStartTime; }

private:
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static bool Run(const std::string& args, std::string* output = nullptr) {
    const std::string command = BORV_SOURCE_DIR "/scripts/sound-server " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
      if (output) output->append(chunk, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  const TServerKind FKind;
  const std::string FFolder;
  const unsigned FRate;
  std::chrono::duration<double> FStartTime{0};
};

// Where `wanted` starts in `record`, the server's output with silence around what it played.
inline std::optional<std::size_t> FindPlayed(const std::vector<std::int16_t>& record,
                                             const std::vector<std::int16_t>& wanted) {
  if (wanted.empty() || record.size() < wanted.size()) return std::nullopt;
  for (std::size_t i = 0; i + wanted.size() <= record.size(); ++i)
    if (record[i] == wanted[0] && std::equal(wanted.begin(), wanted.end(), record.begin() + i))
      return i;
  return std::nullopt;
}

// How much of `wanted` `record` holds from its first sample on: the most samples of it that
// follow one another where its start (its first 32 samples, or all of a shorter one) is; 0
// where the start is nowhere. A tone cut at its end, or one that lost samples on the way,
// shows here by how much.
inline std::size_t HeardOf(const std::vector<std::int16_t>& record,
                           const std::vector<std::int16_t>& wanted) {
  const std::size_t start = std::min<std::size_t>(wanted.size(), 32);
  if (start == 0) return 0;
  std::size_t most = 0;
  for (auto at = record.begin();
       (at = std::search(at, record.end(), wanted.begin(),
                         wanted.begin() + static_cast<long>(start))) != record.end();
       ++at) {
    const auto end = std::mismatch(at, record.end(), wanted.begin(), wanted.end()).second;
    most = std::max(most, static_cast<std::size_t>(end - wanted.begin()));
    if (most == wanted.size()) break;
  }
  return most;
}

// The line in which a test says how much of something it wanted a server played, whole or
// not, for scripts/soak-servers to count the ones that ran short and by how much.
inline void PrintHeard(const std::string& what, std::size_t heard, std::size_t wanted,
                       unsigned rate) {
  std::printf("heard %s: %zu of %zu samples at %u Hz\n", what.c_str(), heard, wanted, rate);
  std::fflush(stdout);
}

} // namespace borvtest
