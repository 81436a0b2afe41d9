// Formats and queued blocks for the waveOut API tests. Test thread.
#pragma once

#include <utility>
#include <vector>

#include "MMSystem.h"

inline WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
  return PcmWaveFormat(channels, rate, bits);
}

// A block of bytes with its header, as a client queues it.
struct TBlock {
  explicit TBlock(std::vector<BYTE> bytes) : data(std::move(bytes)) {
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    header.dwBufferLength = static_cast<DWORD>(data.size());
  }
  std::vector<BYTE> data;
  WAVEHDR header{};
};
