/*
 * Tracks blocks through one queue: those before FNext are written out and await being heard, and
 * the one at FNext is partly written up to FOffset. Next and Wrote move blocks across that line,
 * Playing and Drained say how far the device got, and TakeHeard and Rewind remove finished blocks
 * from the front.
 */
#include "HeardFrames.h"

#include <algorithm>

void THeardFrames::Add(std::vector<BYTE> frames) {
  const auto count = static_cast<std::int64_t>(frames.size() / FAlign);
  FBlocks.push_back({std::move(frames), count, 0, std::nullopt});
  // A block of zero frames must settle here, as no Wrote would follow for it.
  Settle();
}

// Call only while Unwritten() holds; a piece never crosses a block's end, so Settle can record
// FWritten as that end.
THeardFrames::TPiece THeardFrames::Next(std::int64_t most) const {
  const TBlock& block = FBlocks[FNext];
  return {block.data.data() + FOffset * FAlign, std::min(block.frames - FOffset, most)};
}

void THeardFrames::Wrote(std::int64_t frames) {
  FOffset += frames;
  FWritten += frames;
  FMoved = true;
  Settle();
}

void THeardFrames::Settle() {
  while (FNext < FBlocks.size() && FOffset >= FBlocks[FNext].frames) {
    FBlocks[FNext].end = FWritten;
    ++FNext;
    FOffset = 0;
  }
}

void THeardFrames::Playing(std::int64_t stillToHear, std::int64_t waiting) {
  const std::int64_t heard = FWritten - std::clamp<std::int64_t>(stillToHear, 0, FWritten);
  const std::int64_t taken = FWritten - std::clamp<std::int64_t>(waiting, 0, FWritten);
  if (heard != FHeard || taken != FTaken) FMoved = true;
  FHeard = heard;
  FTaken = taken;
}

void THeardFrames::Drained(TTime when) {
  for (std::size_t i = 0; i < FNext; ++i)
    if (!FBlocks[i].heardAt) FBlocks[i].heardAt = when;
}

void THeardFrames::Restarted(TTime now) {
  Drained(now);
  NewStream();
}

void THeardFrames::NewStream() {
  FWritten = FHeard = FTaken = 0;
}

std::size_t THeardFrames::TakeHeard(TTime now) {
  std::size_t taken = 0;
  while (FNext > 0) {
    const TBlock& front = FBlocks.front();
    // A set time wins, because after a restart `end` still counts from the old stream.
    if (front.heardAt ? now < *front.heardAt : front.end > FHeard) break;
    FBlocks.pop_front();
    --FNext;
    ++taken;
  }
  if (taken) FMoved = true;
  return taken;
}

std::optional<THeardFrames::TTime> THeardFrames::NextHeardAt(TTime now) const {
  if (FNext == 0) return std::nullopt;
  const TBlock& front = FBlocks.front();
  if (front.heardAt) return front.heardAt;
  const std::int64_t left = std::max<std::int64_t>(front.end - FHeard, 0);
  // With 400 frames left at rate 8000 this adds 50000000 ns, or 50 ms.
  return now + TTime(left * 1000000000 / FRate);
}

std::size_t THeardFrames::Rewind() {
  std::size_t taken = 0;
  while (FNext > 0 && (FBlocks.front().heardAt || FBlocks.front().end <= FTaken)) {
    FBlocks.pop_front();
    --FNext;
    ++taken;
  }
  if (FBlocks.empty()) {
    FOffset = 0;
  } else {
    const TBlock& front = FBlocks.front();
    // With 100-frame blocks, 150 written and 80 taken, the first block starts at 0 and resumes at
    // frame 80.
    const std::int64_t start = FNext > 0 ? front.end - front.frames : FWritten - FOffset;
    FOffset = std::clamp<std::int64_t>(FTaken - start, 0, front.frames);
  }
  FNext = 0;
  NewStream();
  return taken;
}

std::size_t THeardFrames::Clear() {
  const std::size_t count = FBlocks.size();
  FBlocks.clear();
  FNext = 0;
  FOffset = 0;
  NewStream();
  return count;
}
