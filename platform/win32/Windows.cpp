/*
 * Provides private heaps, critical sections, message boxes and sleeping on top of the standard
 * library and the shared clock. A heap handle is a THeap, which hands out memory from chunks until
 * HeapDestroy deletes it. A box raised off the host's thread is queued in one shared bridge; the
 * host's thread shows it, from ServeMessageBoxRequests or while it sleeps, and passes the result
 * back to the waiting caller. The bridge's lock is released around the host's callbacks.
 */
#include "Windows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "Clock.h"

// ---- Heaps ----

namespace {

class THeap {
public:
  explicit THeap(std::size_t initial) {
    if (initial) FChunks.emplace_back(initial);
  }
  // Sizes are rounded up to kAlign: if that is 16, 20 bytes take 32, and zero bytes still take 16.
  // Only the last chunk is tried, so space left in earlier ones stays unused. A new chunk is at
  // least as big as the last.
  void* Alloc(std::size_t bytes) {
    bytes = (bytes + kAlign - 1) / kAlign * kAlign;
    if (bytes == 0) bytes = kAlign;
    if (FChunks.empty() || FChunks.back().size - FChunks.back().used < bytes)
      FChunks.emplace_back(std::max(bytes, FChunks.empty() ? bytes : FChunks.back().size));
    auto& c = FChunks.back();
    void* p = c.data.get() + c.used;
    c.used += bytes;
    return p;
  }

private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  struct Chunk {
    explicit Chunk(std::size_t n) : data(new unsigned char[n]), size(n) {}
    std::unique_ptr<unsigned char[]> data;
    std::size_t size;
    std::size_t used = 0;
  };
  // Growing the vector moves the Chunk objects but not their buffers, so blocks already handed out
  // stay valid.
  std::vector<Chunk> FChunks;
};

std::atomic<bool> gFailHeapCreate{false};
std::atomic<int> gAllocsBeforeFailure{-1};
std::atomic<std::size_t> gLiveHeaps{0};

} // namespace

HANDLE HeapCreate(DWORD, SIZE_T initialSize, SIZE_T) {
  if (gFailHeapCreate.exchange(false)) return nullptr;
  THeap* heap;
  try {
    // Reserved up front, so that a playback allocates nothing while it runs.
    heap = new THeap(initialSize);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  ++gLiveHeaps;
  return heap;
}

LPVOID HeapAlloc(HANDLE heap, DWORD, SIZE_T bytes) {
  if (!heap) return nullptr;
  int left = gAllocsBeforeFailure.load();
  // From a count of 2, two calls lower it to 1 and 0; the third finds 0, leaves -1 and fails,
  // which turns the countdown off. A failed exchange reloads left.
  while (left >= 0) {
    if (gAllocsBeforeFailure.compare_exchange_weak(left, left - 1)) {
      if (left == 0) return nullptr;
      break;
    }
  }
  try {
    return static_cast<THeap*>(heap)->Alloc(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

BOOL HeapDestroy(HANDLE heap) {
  if (!heap) return 0;
  delete static_cast<THeap*>(heap);
  --gLiveHeaps;
  return 1;
}

namespace win32test {
void FailNextHeapCreate() {
  gFailHeapCreate = true;
}
void FailHeapAllocAfter(int successes) {
  gAllocsBeforeFailure = successes < 0 ? -1 : successes;
}
std::size_t LiveHeaps() {
  return gLiveHeaps.load();
}
} // namespace win32test

// ---- Critical sections ----

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  section->mutex = new std::recursive_mutex;
}
void EnterCriticalSection(CRITICAL_SECTION* section) {
  section->mutex->lock();
}
void LeaveCriticalSection(CRITICAL_SECTION* section) {
  section->mutex->unlock();
}
void DeleteCriticalSection(CRITICAL_SECTION* section) {
  delete section->mutex;
  section->mutex = nullptr;
}

// ---- Message boxes and Sleep ----

namespace {

// Lives on the stack of the thread waiting in MessageBoxA; the queue holds bare pointers, so that
// thread must not return before done is set.
struct TBoxRequest {
  std::string text, caption;
  UINT type = 0;
  int result = 0;
  bool done = false;
};

struct TBoxBridge {
  std::mutex lock;
  TCondition changed;
  TMessageBoxHost host;
  bool hasHost = false;
  std::thread::id hostThread;
  std::deque<TBoxRequest*> pending;
  bool serving = false; // GUI thread only
};

TBoxBridge& Bridge() {
  static TBoxBridge bridge;
  return bridge;
}

bool OnHostThread(TBoxBridge& b) {
  return b.hasHost && b.host.Wake && std::this_thread::get_id() == b.hostThread;
}

} // namespace

void SetMessageBoxHost(TMessageBoxHost host) {
  auto& b = Bridge();
  std::lock_guard guard(b.lock);
  b.host = std::move(host);
  b.hasHost = true;
  b.hostThread = std::this_thread::get_id();
}

void ClearMessageBoxHost() {
  auto& b = Bridge();
  std::lock_guard guard(b.lock);
  b.host = {};
  b.hasHost = false;
  // Nobody will show what is waiting: release the waiters as if OK were pressed.
  for (TBoxRequest* r : b.pending) r->result = IDOK, r->done = true;
  b.pending.clear();
  b.changed.NotifyAll();
}

void ServeMessageBoxRequests() {
  auto& b = Bridge();
  std::unique_lock guard(b.lock);
  if (!OnHostThread(b) || b.serving) return;
  b.serving = true;
  while (!b.pending.empty()) {
    TBoxRequest* r = b.pending.front();
    b.pending.pop_front();
    // Copied because the host may be replaced or cleared once the lock is released. Boxes queued
    // while this one is open are picked up by the same loop.
    auto show = b.host.Show;
    guard.unlock();
    int result = show ? show(r->text, r->caption, r->type) : IDOK;
    guard.lock();
    r->result = result;
    r->done = true;
    b.changed.NotifyAll();
  }
  b.serving = false;
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
  auto& b = Bridge();
  std::unique_lock guard(b.lock);
  std::string t = text ? text : "", c = caption ? caption : "";
  if (!b.hasHost || !b.host.Show) {
    guard.unlock();
    std::fprintf(stderr, "[%s] %s\n", c.c_str(), t.c_str());
    return IDOK;
  }
  if (!b.host.Wake || std::this_thread::get_id() == b.hostThread) {
    auto show = b.host.Show;
    guard.unlock();
    return show(t, c, type);
  }
  TBoxRequest request{t, c, type};
  b.pending.push_back(&request);
  b.changed.NotifyAll();
  auto wake = b.host.Wake;
  guard.unlock();
  wake();
  guard.lock();
  b.changed.Wait(guard, [&] { return request.done; });
  return request.result;
}

void Sleep(DWORD milliseconds) {
  auto& b = Bridge();
  {
    std::unique_lock guard(b.lock);
    // While a box is being shown, ServeMessageBoxRequests returns at once and this loop would spin
    // on a non-empty queue, so such a sleep takes the plain path below.
    if (OnHostThread(b) && !b.serving) {
      // Fixed once, so time spent in boxes counts: a 100 ms sleep whose box stays open for 300 ms
      // ends when it closes, if no other is waiting.
      const auto deadline = Clock().Now() + std::chrono::milliseconds(milliseconds);
      for (;;) {
        if (!b.pending.empty()) {
          guard.unlock();
          ServeMessageBoxRequests();
          guard.lock();
        }
        if (b.changed.WaitUntil(guard, deadline, [&] { return !b.pending.empty(); })) continue;
        return;
      }
    }
  }
  Clock().SleepFor(std::chrono::milliseconds(milliseconds));
}
