/*
 * Exercises the calls declared in Windows.h: heaps, critical sections and message boxes raised
 * from worker threads. The heap tests count live heaps and inject failures through win32test. The
 * message box tests install a host made of two callbacks, one that shows a box and an optional one
 * that wakes the host thread, and clear it again before they end. With a wake callback the host
 * thread has to keep calling Sleep, since waiting boxes are served there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Windows.h"

namespace {

TEST(Heap, BlocksLiveUntilTheHeapIsDestroyed) {
  const std::size_t live = win32test::LiveHeaps();
  HANDLE heap = HeapCreate(0, (16 + 4096) * 4, 0);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(win32test::LiveHeaps(), live + 1);
  std::vector<unsigned char*> blocks;
  // More than the initial size: the heap grows.
  for (int i = 0; i < 64; ++i) {
    // The sizes 1000 to 1063 add up to 66016 bytes, against an initial (16 + 4096) * 4 = 16448.
    auto* p = static_cast<unsigned char*>(HeapAlloc(heap, 0, 1000 + i));
    ASSERT_NE(p, nullptr);
    std::memset(p, i, 1000 + i);
    blocks.push_back(p);
  }
  // Checked only after the last block is filled, so a later block that overlapped an earlier one
  // would already have overwritten its value.
  for (int i = 0; i < 64; ++i)
    for (int j = 0; j < 1000 + i; ++j) ASSERT_EQ(blocks[i][j], i) << "blocks overlap";
  EXPECT_TRUE(HeapDestroy(heap));
  EXPECT_EQ(win32test::LiveHeaps(), live);
}

TEST(Heap, FailureSeams) {
  win32test::FailNextHeapCreate();
  EXPECT_EQ(HeapCreate(0, 100, 0), nullptr);
  HANDLE heap = HeapCreate(0, 100, 0);
  ASSERT_NE(heap, nullptr);
  win32test::FailHeapAllocAfter(2);
  EXPECT_NE(HeapAlloc(heap, 0, 8), nullptr);
  EXPECT_NE(HeapAlloc(heap, 0, 8), nullptr);
  EXPECT_EQ(HeapAlloc(heap, 0, 8), nullptr);
  EXPECT_NE(HeapAlloc(heap, 0, 8), nullptr) << "the seam fails one allocation only";
  EXPECT_EQ(HeapAlloc(nullptr, 0, 8), nullptr);
  HeapDestroy(heap);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&cs);
    entered = true;
    LeaveCriticalSection(&cs);
  });
  Sleep(20);
  EXPECT_FALSE(entered);
  LeaveCriticalSection(&cs);
  Sleep(20);
  EXPECT_FALSE(entered) << "still held once";
  LeaveCriticalSection(&cs);
  other.join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&cs);
}

// The host thread sleeps (as the GUI does in the engine's handshake) while a worker
// shows a box: the box must be shown on the host thread, inside that sleep.
TEST(MessageBoxBridge, WorkerBoxIsShownByTheSleepingHostThread) {
  std::vector<std::string> shown;
  std::thread::id shownOn;
  std::atomic<int> wakes{0};
  SetMessageBoxHost({[&](const std::string& text, const std::string& caption, UINT type) {
                       shown.push_back(caption + "|" + text + "|" + std::to_string(type));
                       shownOn = std::this_thread::get_id();
                       return IDOK;
                     },
                     [&] { ++wakes; }});
  std::atomic<int> result{0};
  std::thread worker(
      [&] { result = MessageBoxA(nullptr, "Wave デバイスを使用できません", "Error", MB_OK); });
  // IDOK is 1, so 0 means no answer yet. The loop gives up after 200 sleeps, about two seconds;
  // the box is served inside Sleep, not by a call made here.
  for (int i = 0; i < 200 && result == 0; ++i) Sleep(10);
  worker.join();
  ClearMessageBoxHost();
  EXPECT_EQ(result, IDOK);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Error|Wave デバイスを使用できません|0");
  EXPECT_EQ(shownOn, std::this_thread::get_id());
  EXPECT_GE(wakes, 1);
}

TEST(MessageBoxBridge, ServingIsNotNested) {
  // Plain ints are enough as long as the callback runs on the thread that sleeps below, which also
  // reads count.
  int depth = 0, maxDepth = 0, count = 0;
  SetMessageBoxHost({[&](const std::string&, const std::string&, UINT) {
                       ++depth, ++count;
                       maxDepth = std::max(maxDepth, depth);
                       // A modal box runs its own loop: it may be asked to serve again.
                       ServeMessageBoxRequests();
                       // Sleep serves requests too, so this is a second chance for the other
                       // worker's box to nest while depth is 1.
                       Sleep(5);
                       --depth;
                       return IDOK;
                     },
                     [] {}});
  std::thread a([] { MessageBoxA(nullptr, "a", "A", MB_OK); });
  std::thread b([] { MessageBoxA(nullptr, "b", "B", MB_OK); });
  while (count < 2) Sleep(5);
  a.join();
  b.join();
  ClearMessageBoxHost();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(maxDepth, 1);
}

TEST(MessageBoxBridge, HostWithoutWakeShowsOnTheCallingThread) {
  std::thread::id shownOn;
  SetMessageBoxHost({[&](const std::string&, const std::string&, UINT) {
                       shownOn = std::this_thread::get_id();
                       return 7;
                     },
                     nullptr});
  std::thread::id workerId;
  int result = 0;
  std::thread worker([&] {
    workerId = std::this_thread::get_id();
    result = MessageBoxA(nullptr, "x", "y", MB_OK);
  });
  // join serves no boxes, so a request handed to this thread would hang here; the worker has to
  // show the box itself. The 7 proves that the callback's result is passed through.
  worker.join();
  ClearMessageBoxHost();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(shownOn, workerId);
}

} // namespace
