// The thread count from the system's snapshot of this process's threads,
// counting only those that start in the executable itself: the programs link
// statically, so every thread they start does, while the system's own
// workers (thread pools, Winsock) start in its DLLs and come and go on the
// system's schedule.
#include "internal/testutil/threads.h"

#include <windows.h>
// After windows.h.
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

namespace velto::testutil {

namespace {

// ThreadQuerySetWin32StartAddress of NtQueryInformationThread.
constexpr THREADINFOCLASS kStartAddressClass = static_cast<THREADINFOCLASS>(9);

using QueryThread = NTSTATUS(NTAPI*)(HANDLE, THREADINFOCLASS, PVOID, ULONG, PULONG);

bool startsIn(DWORD threadId, QueryThread query, const MODULEINFO& image) {
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (!thread) return false;
  void* start = nullptr;
  NTSTATUS status = query(thread, kStartAddressClass, &start, sizeof start, nullptr);
  CloseHandle(thread);
  if (status != 0) return false;
  auto* base = static_cast<char*>(image.lpBaseOfDll);
  return start >= base && start < base + image.SizeOfImage;
}

}  // namespace

int ThreadCount() {
  auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  MODULEINFO image{};
  bool known = query && GetModuleInformation(GetCurrentProcess(), GetModuleHandleW(nullptr), &image,
                                             sizeof image);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != self) continue;
    if (known && !startsIn(entry.th32ThreadID, query, image)) continue;
    ++count;
  }
  CloseHandle(snapshot);
  return count;
}

}  // namespace velto::testutil
