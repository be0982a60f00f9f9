// Everything the archive layer and the program need from the operating
// system, behind one header: file access by descriptor, the CPUs the process
// may use, the console, aligned memory and the process entry. posix/ and
// windows/ implement it; nothing else includes an OS header.
//
// Descriptors are ints: POSIX file descriptors, or on Windows C runtime
// descriptors whose HANDLE (_get_osfhandle) does all the I/O, so that no
// text mode or CRT buffering ever touches the bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kardo::platform {

// ---- Files ----

// The standard streams' descriptors, the same numbers on every system.
inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Opens an existing file for reading (binary; others may read, write and
// remove it meanwhile). The name is UTF-8. -1 on failure.
int open_for_reading(const char* name) noexcept;
// The system's sink (/dev/null, NUL), open for writing. -1 on failure.
int open_discarding() noexcept;
// False when the close failed (which can mean lost data).
bool close_file(int fd) noexcept;

enum class FileKind { regular, directory, other };

// Two descriptors with equal FileIds are the same file: device and inode
// on POSIX, volume serial number and file index on Windows.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;  // regular files only
  FileId id;
  // The platform's own time stamps (nanoseconds since 1970 on POSIX, 100 ns
  // units since 1601 on Windows), for take_times.
  std::int64_t accessed = 0;
  std::int64_t modified = 0;
  bool read_only = false;  // no one may write it (Windows: the attribute)
};

bool file_info(int fd, FileInfo& info) noexcept;

// The file offset; -1 when fd cannot seek (a pipe, a terminal).
std::int64_t tell(int fd) noexcept;
bool seek_to(int fd, std::int64_t at) noexcept;
bool truncate_to(int fd, std::int64_t size) noexcept;
// Whether every write goes to the end of the file whatever the offset.
bool writes_append(int fd) noexcept;
// Whether the file lives in memory (tmpfs, ramfs): there writes into one
// file take turns in the kernel and are fastest made on one thread, where
// on a disk's file system several threads writing apart measure faster.
bool in_memory_file(int fd) noexcept;

// Asks for a pipe's buffer to hold a MiB, so that its reader and writer
// take turns seldom; nothing for anything but a pipe, or where the system
// refuses (or, as Windows, sets the size only when the pipe is made).
void widen_pipe(int fd) noexcept;

// Reads until n bytes arrived or the file ended; retries interrupted calls,
// and waits for a non-blocking descriptor. The count read, or -1 on error.
std::ptrdiff_t read_full(int fd, std::uint8_t* buf, std::size_t n) noexcept;
// The same from offset `at` of a regular file. Several threads may read
// one file so at once. POSIX leaves the file offset alone; on Windows it
// is left anywhere, so that a caller that reads this way seeks afterwards.
std::ptrdiff_t read_full_at(int fd, std::uint8_t* buf, std::size_t n, std::int64_t at) noexcept;
// The same for an input that may be a pipe: waits until data is readable in
// short steps and gives up (-1) once cancel is set, so that a run whose
// other side failed stops within a fraction of a second.
std::ptrdiff_t read_full_unless(int fd, std::uint8_t* buf, std::size_t n,
                                const std::atomic<bool>& cancel) noexcept;
// Waits until fd has data (or its end) to read, for at most timeout_ms
// milliseconds (-1: as long as it takes).
enum class Readiness { ready, timed_out, interrupted, failed };
Readiness wait_readable(int fd, int timeout_ms) noexcept;
// One read of up to n bytes: the count (0 at the end), -1 on an error, or
// kWouldBlock when a non-blocking descriptor has nothing now. Interrupted
// calls are retried.
inline constexpr std::ptrdiff_t kWouldBlock = -2;
std::ptrdiff_t read_some(int fd, std::uint8_t* buf, std::size_t n) noexcept;
// Writes all n bytes; retries short and interrupted writes. False on failure.
bool write_all(int fd, const std::uint8_t* buf, std::size_t n) noexcept;
// The same at offset `at`, leaving the file offset alone.
bool write_all_at(int fd, const std::uint8_t* buf, std::size_t n, std::int64_t at) noexcept;

// ---- Memory ----

// The size of a huge page where the system has them (x86-64, arm64 with 4 KiB
// pages: 2 MiB).
inline constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// size bytes aligned to align (a power of two); areas of HUGE_PAGE
// alignment are offered to the system for huge pages. Null on failure.
void* allocate_aligned(std::size_t align, std::size_t size) noexcept;
void free_aligned(void* p) noexcept;
// Has the system back the whole pages of [p, p + size) with memory now, as
// writing them would, without changing their bytes, so that a thread that
// writes them later takes no page faults. Best effort: nothing where the
// system cannot.
void prefault(void* p, std::size_t size) noexcept;

// ---- Process ----

// Blocks every signal but those a fault raises in the thread that caused it
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) in the calling
// thread for its lifetime; threads started meanwhile inherit the mask.
// Windows has no such signals: nothing to do there.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() noexcept;
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  alignas(8) unsigned char old_[128];  // the mask before (a sigset_t)
};

// When fd is a pipe (or socket) whose reader has gone, does what a write
// to it on the calling thread does: ends the process by SIGPIPE, unless
// that signal is ignored or blocked there. Returns in every other case, and
// always where the system has no SIGPIPE (Windows). For a write that failed
// on a thread that blocks the signal, so that the process ends as if the
// write had been made on its own thread.
void raise_broken_pipe(int fd) noexcept;

// The CPUs this process may run on (its affinity); 0 when unknown.
unsigned usable_cpus() noexcept;

// The CPUs a cgroup CPU quota allows this process (Linux: the tightest of
// cgroup v2 cpu.max and v1 cpu.cfs_quota_us on the way up from its cgroup,
// rounded up); 0 when none applies. Windows: always 0.
unsigned cpu_quota();

// Threads that must run at the same time, each kept on a CPU of its own.
// Some schedulers (virtual machines that pack work onto few virtual CPUs)
// leave a thread started by a busy one on that thread's CPU, and wake a
// sleeping thread on a CPU that is busy, so that two threads meant to run at
// once take turns on one CPU. Made on a thread, this saves that thread's
// CPUs (its affinity); place(i) then keeps the calling thread on the i-th of
// them (modulo their count), counted from the one the maker ran on, so that
// place(0) on the maker and place(1), place(2)... on the threads it starts
// put each on a CPU of its own. place_apart(i) instead keeps the calling
// thread off the i-th CPU only, free to go to any other: a thread fixed to
// one CPU cannot leave it when another process takes that CPU. The maker
// gets its CPUs back when this ends (it must end on the maker's thread);
// the threads keep theirs until they end. Does nothing with fewer than two
// CPUs or where the system has no such call (Windows spreads threads
// itself).
class ThreadPlaces {
 public:
  ThreadPlaces() noexcept;
  ~ThreadPlaces();
  ThreadPlaces(const ThreadPlaces&) = delete;
  ThreadPlaces& operator=(const ThreadPlaces&) = delete;

  unsigned count() const noexcept { return count_; }
  void place(unsigned i) noexcept;
  void place_apart(unsigned i) noexcept;

 private:
  alignas(8) unsigned char saved_[128];  // the maker's CPUs (a cpu_set_t)
  unsigned count_ = 0;                   // 0: places nothing
  unsigned first_ = 0;                   // the maker's CPU's rank among them
};

// Whether fd is a console or terminal (not a file or pipe).
bool is_console(int fd) noexcept;
// fd without newline translation, so that a redirected run writes the same
// bytes on every system (a console shows "\n" as a new line either way).
void set_binary_mode(int fd) noexcept;

// The process entry: runs job with the arguments as UTF-8 (on Windows taken
// from the wide command line, whatever the code page) and returns its exit
// status.
using Job = int (*)(int argc, const char* const* argv);
int run_main(int argc, char** argv, Job job);

}  // namespace kardo::platform
