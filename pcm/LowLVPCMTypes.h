// What the engine's three classes share: its error class, the format and handler records the
// component hands its worker at each start, and the state, command and slot codes.
#pragma once

#include <cstdint>

#include "Classes.h"
#include "SysUtils.h"

class ELowLVPCMError : public Exception {
public:
  using Exception::Exception;
};

struct TLowLVPCMFormat {
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint16_t wBitsPerSample;
  std::uint32_t BufferSize;
  std::uint16_t NumOfBuffers;
};

struct TLowLVPCMEvents {
  TNotifyEvent OnBufferEmpty;
  TNotifyEvent OnPlayStart;
  TNotifyEvent OnPlayStop;
  TNotifyEvent OnPlayEnd;
};

// Playback states.
constexpr std::uint8_t psPlaying = 0;
constexpr std::uint8_t psIdle = 1;
constexpr std::uint8_t psPaused = 2;
// Commands of the handshake; 3 is not one.
constexpr std::uint8_t pcNone = 0;
constexpr std::uint8_t pcStart = 1;
constexpr std::uint8_t pcStop = 2;
constexpr std::uint8_t pcTogglePause = 4;
constexpr std::uint8_t pcPause = 5;
constexpr std::uint8_t pcResume = 6;
// Ring slot states.
constexpr std::uint8_t bsFree = 1;
constexpr std::uint8_t bsQueued = 2;
constexpr std::uint8_t bsFilled = 3;

constexpr int kLowLVPCMRingCapacity = 1024;
