// The device thread's account of the blocks it was given: its own copies of their frames,
// which of them have gone to the device, and when the last frame of each is heard, from what
// the backend reports. The device thread alone uses it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "Clock.h"
#include "MMSystem.h"

class THeardFrames {
public:
  using TTime = TClock::TTime;
  struct TPiece {
    const BYTE* data = nullptr; // valid until the block is taken off or forgotten
    std::int64_t frames = 0;
  };

  THeardFrames(unsigned rate, WORD blockAlign) : FRate(rate ? rate : 1), FAlign(blockAlign) {}

  // A block of whole frames, kept until it is heard or forgotten.
  void Add(std::vector<BYTE> frames);
  bool Empty() const { return FBlocks.empty(); }
  std::size_t Count() const { return FBlocks.size(); }
  // Frames of a block still to go to the device.
  bool Unwritten() const { return FNext < FBlocks.size(); }
  // Blocks written out that wait to be heard.
  bool Waiting() const { return FNext > 0; }
  // Frames written since the stream began.
  std::int64_t Written() const { return FWritten; }

  // The next frames to go to the device, at most `most`.
  TPiece Next(std::int64_t most) const;
  void Wrote(std::int64_t frames);

  // What the backend reported: `stillToHear` of the frames written since the stream began are
  // still to be heard, and all but `waiting` of them have left the device.
  void Playing(std::int64_t stillToHear, std::int64_t waiting);
  // Every frame written out so far is heard at `when` (or at the time it was given already).
  void Drained(TTime when);
  // The stream began afresh: what was written is over now, and the count starts from 0.
  void Restarted(TTime now);

  // Takes the blocks heard by `now` off the front; how many.
  std::size_t TakeHeard(TTime now);
  // When the oldest block will have been heard, as far as the last report tells.
  std::optional<TTime> NextHeardAt(TTime now) const;
  // Whether the last report moved on from the one before: frames went to or left the device.
  bool Moved() { return std::exchange(FMoved, false); }

  // The stream is dropped to pause it: the blocks the device had taken are heard, the rest
  // goes out again from its first frame not taken; how many were taken off the front.
  std::size_t Rewind();
  // Forgets every block; how many.
  std::size_t Clear();

private:
  struct TBlock {
    std::vector<BYTE> data;
    std::int64_t frames;
    // Frames written since the stream began once its last frame went out; a block begun
    // before the stream began again starts below zero.
    std::int64_t end = 0;
    // Once its frames have all left the device: when the last of them is heard.
    std::optional<TTime> heardAt;
  };

  // Finishes the blocks at FNext whose frames have all gone out.
  void Settle();
  void NewStream();

  const unsigned FRate;
  const WORD FAlign;
  std::deque<TBlock> FBlocks;
  std::size_t FNext = 0;    // the blocks before it are written out
  std::int64_t FOffset = 0; // frames of FBlocks[FNext] already written
  std::int64_t FWritten = 0, FHeard = 0, FTaken = 0;
  bool FMoved = false;
};
