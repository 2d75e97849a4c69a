#pragma once

// How many threads this process has and how many processes it started that
// are still there, as the system counts them, for tests and benchmarks that
// show nothing is left behind. For tests only.

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/paths.h"

namespace testing_support {

// This process's threads, as the system counts them, less those already on
// their way out. On Linux a thread that has been joined can still be listed
// for a moment (the join returns while the kernel takes it down, which waits
// for the address space's lock); it is marked as exiting (PF_EXITING) from
// before the join returns, so it is left out, and a count taken right after a
// join is exact.
inline std::size_t thread_count() {
#ifdef _WIN32
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  std::size_t count = 0;
  THREADENTRY32 entry{sizeof(entry)};
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
#else
  constexpr unsigned long PF_EXITING = 0x00000004;
  std::size_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    // Gone since the listing: not counted.
    if (!std::getline(stat, line)) continue;
    // tid (name) state ppid pgrp session tty_nr tpgid flags ...: the name may
    // hold spaces and parentheses.
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(line.substr(name_end + 1));
    std::string field;
    unsigned long flags = 0;
    for (int index = 3; index <= 9 && rest >> field; ++index) {
      if (index == 9) flags = std::stoul(field);
    }
    if ((flags & PF_EXITING) == 0) ++count;
  }
  return count;
#endif
}

// This process's threads once it has started and joined a thread of its own,
// for a count to come back to: what comes along with a process's first thread
// and stays (ThreadSanitizer's background thread) is counted already.
inline std::size_t idle_thread_count() {
  std::thread([] {}).join();
  return thread_count();
}

// The processes whose parent is this one, whatever state they are in.
inline std::size_t child_count() {
  std::size_t count = 0;
#ifdef _WIN32
  const DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{sizeof(entry)};
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == self && platform::process_exists(entry.th32ProcessID)) {
      ++count;
    }
  }
  CloseHandle(snapshot);
#else
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (name) state ppid ...: the name may hold spaces and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, parent;
    if (rest >> state >> parent && parent == self) ++count;
  }
#endif
  return count;
}

}  // namespace testing_support
