// The handful of kernel32/user32 services the engine calls: private heaps, critical
// sections, Sleep and MessageBoxA. Any thread; MessageBoxA is bridged to the GUI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

using BOOL = int;
using UINT = unsigned int;
using DWORD = std::uint32_t;
using SIZE_T = std::size_t;
using HANDLE = void*;
using HWND = void*;
using LPVOID = void*;
using LPCSTR = const char*;

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr int IDOK = 1;

constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_HIGHEST = 2;

// A private heap: blocks are never freed one by one; HeapDestroy releases all at once.
// HeapCreate returns nullptr when the heap cannot be made, HeapAlloc nullptr when the
// block cannot be had. A maximum size of 0 lets the heap grow.
HANDLE HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapDestroy(HANDLE heap);

// Recursive for its owning thread, as the Windows one is.
struct CRITICAL_SECTION {
  std::recursive_mutex* mutex = nullptr;
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

// Sleep(0) yields. On the GUI thread a sleep also serves message boxes that other threads
// are waiting on, so a worker's box can appear while the GUI thread waits for that worker.
void Sleep(DWORD milliseconds);

// Shows a modal box and returns the button pressed. From a thread other than the GUI
// thread it waits until the GUI thread has shown and closed the box. Without a host it
// writes the box to stderr and returns IDOK.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// Test seams for the heap: the next HeapCreate fails, or the allocation after `successes`
// more good ones fails (a negative count turns it off).
namespace win32test {
void FailNextHeapCreate();
void FailHeapAllocAfter(int successes);
std::size_t LiveHeaps();
} // namespace win32test

// Who shows MessageBoxA's boxes. Show runs on the thread that installed the host; Wake may
// be called from any thread and must make that thread call ServeMessageBoxRequests soon
// (the GUI posts itself a queued call). A host without Wake shows boxes on the calling
// thread, which is what engine tests want.
struct TMessageBoxHost {
  std::function<int(const std::string& text, const std::string& caption, UINT type)> Show;
  std::function<void()> Wake;
};
void SetMessageBoxHost(TMessageBoxHost host);
void ClearMessageBoxHost();
// GUI thread: shows every box that is waiting. Does nothing when called again from inside
// a box it is already showing.
void ServeMessageBoxRequests();
