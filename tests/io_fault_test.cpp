// Real file-system faults: a full disk, a file-size limit, files and folders
// that cannot be read or written, output names that are folders. Every one
// must end with status 255 and its message, and a failed run must leave
// neither a partial result nor a temporary file behind.
#include <cstdlib>
#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::RunResult;
using test::tail;
using test::TempDir;
using test::write_file;

const std::string kOpen = "\nCan't open file.\n";
const std::string kCompressWrite = "\nFunction error : compress\nCan't write file.\n";
const std::string kUncompressWrite = "\nFunction error : uncompress\nCan't write file.\n";
const std::string kUncompressRead = "\nFunction error : uncompress\nCan't read file.\n";

constexpr uid_t kNobody = 65534;
constexpr int kCannotRunAsNobody = 125;

struct RunOptions {
  std::optional<rlim_t> file_size_limit;  // bytes; SIGXFSZ is ignored
  bool unprivileged = false;              // as uid/gid 65534 when run by root
  std::string threads;                    // KARDO_THREADS, when not empty
  std::optional<rlim_t> process_limit;    // RLIMIT_NPROC (threads count too)
};

// Runs kardo in cwd with its standard output read through a pipe, so that
// nothing needs to be written to cwd, which may be full or read-only.
RunResult run(const fs::path& cwd, const std::vector<std::string>& args, const RunOptions& opt = {}) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (opt.file_size_limit) {
      const rlimit lim{*opt.file_size_limit, *opt.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
      // A write past the limit then fails with EFBIG instead of killing us.
      std::signal(SIGXFSZ, SIG_IGN);
    }
    if (opt.unprivileged && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
          ::access(KARDO_EXE, X_OK) != 0)
        ::_exit(kCannotRunAsNobody);
    }
    if (!opt.threads.empty()) ::setenv("KARDO_THREADS", opt.threads.c_str(), 1);
    if (opt.process_limit) {
      // A sanitizer build's leak check needs a thread of its own at exit,
      // which the limit refuses; only the program's own threads are tested.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
      ::setenv("ASAN_OPTIONS", options.c_str(), 1);
      const rlimit lim{*opt.process_limit, *opt.process_limit};
      if (::setrlimit(RLIMIT_NPROC, &lim) != 0) ::_exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(KARDO_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KARDO_EXE, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  RunResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A folder whose files an unprivileged run owns. Root bypasses permission
// bits, so as root the runs that test them drop to uid 65534.
struct UnprivilegedDir {
  TempDir dir;
  std::optional<std::string> skip_reason;

  UnprivilegedDir() {
    if (::geteuid() != 0) return;
    if (::chown(dir.path().c_str(), kNobody, kNobody) != 0)
      skip_reason = std::string("cannot hand the test folder to uid 65534: ") + std::strerror(errno);
  }
  void own(const fs::path& p) const {
    if (::geteuid() == 0 && ::lchown(p.c_str(), kNobody, kNobody) != 0)
      throw std::runtime_error("lchown failed: " + p.string());
  }
  RunResult run(const std::vector<std::string>& args, RunOptions opt = {}) const {
    opt.unprivileged = true;
    return kardo::run(dir.path(), args, opt);
  }
};

#define SKIP_IF_CANNOT_RUN_AS_NOBODY(result)                                                 \
  do {                                                                                       \
    if ((result).status == kCannotRunAsNobody) {                                             \
      GTEST_SKIP() << "uid 65534 cannot run " KARDO_EXE " (a folder on its path is closed)"; \
    }                                                                                        \
  } while (0)

// A 1 MiB tmpfs mounted on a folder for the life of the object.
class SmallDisk {
 public:
  SmallDisk() {
    fs::create_directory(dir_.path() / "disk");
    mount_point_ = dir_.path() / "disk";
    if (::geteuid() != 0) {
      skip_reason_ = "mounting a 1 MiB tmpfs needs root";
      return;
    }
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
      skip_reason_ = std::string("mount -t tmpfs -o size=1m failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_ && ::umount(mount_point_.c_str()) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::optional<std::string>& skip_reason() const { return skip_reason_; }
  const fs::path& path() const { return mount_point_; }
  const fs::path& scratch() const { return dir_.path(); }  // outside the disk

 private:
  TempDir dir_;
  fs::path mount_point_;
  bool mounted_ = false;
  std::optional<std::string> skip_reason_;
};

// An archive made by kardo itself, in folder dir.
Bytes make_archive(const fs::path& dir, const Bytes& data) {
  write_file(dir / "src", data);
  const RunResult r = run(dir, {"-c", "src"});
  if (r.status != 0) throw std::runtime_error("kardo -c failed: " + r.output);
  Bytes a = read_file(dir / "src.krd");
  fs::remove(dir / "src");
  fs::remove(dir / "src.krd");
  return a;
}

// size bytes of a 4 KiB text chunk over and over: every block after its
// first chunk is one long match, so the archive stays tiny.
Bytes repeated_text(std::size_t size) {
  const Bytes chunk = test::text_bytes(4096, 9);
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = chunk[i % chunk.size()];
  return b;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FullDisk, CompressFailsAndKeepsTheEarlierArchive) {
  SmallDisk disk;
  if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
  // Fits on its own; with its archive beside it the disk runs out.
  const Bytes data = test::random_bytes(700 << 10, 1);
  write_file(disk.path() / "f", data);
  const Bytes earlier = test::to_bytes("an earlier archive");
  write_file(disk.path() / "f.krd", earlier);
  const RunResult r = run(disk.path(), {"-c", "f"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(tail(r.output, kCompressWrite.size()), kCompressWrite);
  EXPECT_EQ(read_file(disk.path() / "f"), data);
  EXPECT_EQ(read_file(disk.path() / "f.krd"), earlier);
  EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{"f", "f.krd"}));  // no temporary file
}

TEST(FullDisk, RestoreFailsAndRemovesThePartialFile) {
  SmallDisk disk;
  if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
  // A small archive that restores to more than the disk holds, in one
  // block and in two.
  for (const std::size_t size : {std::size_t{4} << 20, (std::size_t{32} << 20) + 4096}) {
    SCOPED_TRACE(size);
    write_file(disk.path() / "x.krd", make_archive(disk.scratch(), repeated_text(size)));
    ASSERT_LT(fs::file_size(disk.path() / "x.krd"), std::uintmax_t{512} << 10);
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(threads);
      RunOptions opt;
      opt.threads = threads;
      const RunResult r = run(disk.path(), {"-u", "x.krd"}, opt);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(tail(r.output, kUncompressWrite.size()), kUncompressWrite);
      EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{"x.krd"});
    }
    fs::remove(disk.path() / "x.krd");
  }
}

TEST(FullDisk, DeviceThatIsAlwaysFull) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  write_file(dir / "f", test::text_bytes(100000, 3));
  fs::create_symlink("/dev/full", dir / "f.krd");
  RunResult r = run(dir.path(), {"-c", "f"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(tail(r.output, kCompressWrite.size()), kCompressWrite);

  write_file(dir / "x.krd", make_archive(dir.path(), test::text_bytes(100000, 3)));
  fs::create_symlink("/dev/full", dir / "x");
  r = run(dir.path(), {"-u", "x.krd"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(tail(r.output, kUncompressWrite.size()), kUncompressWrite);
  EXPECT_EQ(fs::read_symlink(dir / "x"), "/dev/full");
}

TEST(FileSizeLimit, RestoreFailsAndRemovesThePartialFile) {
  TempDir dir;
  // Two blocks: the limit falls inside the first, or after a whole first
  // block has already been written.
  const Bytes data = repeated_text((std::size_t{32} << 20) + (1 << 20));
  write_file(dir / "x.krd", make_archive(dir.path(), data));
  const struct {
    rlim_t limit;
    const char* threads;
  } cases[] = {
      {64 << 10, "1"}, {64 << 10, "4"}, {(rlim_t{32} << 20) + 4096, "1"}, {(rlim_t{32} << 20) + 4096, "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", threads " << c.threads);
    RunOptions opt;
    opt.file_size_limit = c.limit;
    opt.threads = c.threads;
    const RunResult r = run(dir.path(), {"-u", "x.krd"}, opt);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(tail(r.output, kUncompressWrite.size()), kUncompressWrite);
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
  // The same archive restores in full without the limit.
  ASSERT_EQ(run(dir.path(), {"-u", "x.krd"}).status, 0);
  EXPECT_TRUE(read_file(dir / "x") == data);
}

// Several blocks, where several workers may each write their own record:
// the limit falls inside the first record, or after it inside the second,
// which a worker then writes while the first is already out.
TEST(FileSizeLimit, CompressFailsAndLeavesNoArchive) {
  TempDir dir;
  const Bytes data = test::random_bytes((std::size_t{64} << 20) + 1000, 5);  // incompressible
  write_file(dir / "f", data);
  for (const rlim_t limit : {rlim_t{64} << 10, rlim_t{40} << 20})
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(testing::Message() << "limit " << limit << ", threads " << threads);
      RunOptions opt;
      opt.file_size_limit = limit;
      opt.threads = threads;
      const RunResult r = run(dir.path(), {"-c", "f"}, opt);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(tail(r.output, kCompressWrite.size()), kCompressWrite);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});  // no archive, no temporary file
    }
  EXPECT_TRUE(read_file(dir / "f") == data);
}

TEST(Unreadable, ArchiveThatIsAFolderCannotBeRead) {
  TempDir dir;
  fs::create_directory(dir / "d.krd");
  const RunResult r = run(dir.path(), {"-u", "d.krd"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(tail(r.output, kUncompressRead.size()), kUncompressRead);
  EXPECT_FALSE(fs::exists(dir / "d"));
}

// Compressing f and restoring x.krd in u both end with "Can't open file."
// and create nothing.
void expect_both_modes_refused(const UnprivilegedDir& u) {
  for (const auto& [args, output] : std::vector<std::pair<std::vector<std::string>, fs::path>>{
           {{"-c", "f"}, "f.krd"}, {{"-u", "x.krd"}, "x"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = u.run(args);
    SKIP_IF_CANNOT_RUN_AS_NOBODY(r);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, kOpen);
    EXPECT_FALSE(fs::exists(u.dir / output));
  }
}

TEST(Unreadable, FilesWithoutReadPermission) {
  UnprivilegedDir u;
  if (u.skip_reason) GTEST_SKIP() << *u.skip_reason;
  write_file(u.dir / "f", test::text_bytes(5000, 5));
  write_file(u.dir / "x.krd", make_archive(u.dir.path(), test::text_bytes(5000, 5)));
  for (const char* name : {"f", "x.krd"}) {
    u.own(u.dir / name);
    fs::permissions(u.dir / name, fs::perms::owner_write);
  }
  expect_both_modes_refused(u);
}

TEST(Unwritable, OutputInAFolderThatIsNotWritable) {
  UnprivilegedDir u;
  if (u.skip_reason) GTEST_SKIP() << *u.skip_reason;
  write_file(u.dir / "f", test::text_bytes(5000, 6));
  write_file(u.dir / "x.krd", make_archive(u.dir.path(), test::text_bytes(5000, 6)));
  fs::permissions(u.dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  expect_both_modes_refused(u);
}

TEST(Unwritable, OutputNameThatIsAFolder) {
  TempDir dir;
  write_file(dir / "f", test::text_bytes(5000, 7));
  write_file(dir / "d.krd", make_archive(dir.path(), test::text_bytes(5000, 7)));
  for (const auto& [args, output] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-c", "f"}, "f.krd"}, {{"-u", "d.krd"}, "d"}}) {
    SCOPED_TRACE(args[0]);
    fs::create_directory(dir / output);
    write_file(dir / output / "inside", test::to_bytes("kept"));
    const RunResult r = run(dir.path(), args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, kOpen);
    EXPECT_TRUE(fs::is_directory(dir / output));
    EXPECT_EQ(read_file(dir / output / "inside"), test::to_bytes("kept"));
  }
}

}  // namespace
}  // namespace kardo

namespace kardo {
namespace {

// A process limit that refuses every thread: the blocks are coded all the
// same, and the archive is the one a serial run writes.
TEST(ThreadsRefused, BlocksAreCodedWithoutThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process limit binds only an unprivileged run started by root";
  UnprivilegedDir u;
  if (u.skip_reason) GTEST_SKIP() << *u.skip_reason;
  const Bytes data = repeated_text(33554432 + 5000);
  write_file(u.dir / "f", data);
  u.own(u.dir / "f");
  RunOptions serial;
  serial.threads = "1";
  const RunResult first = u.run({"-c", "f"}, serial);
  SKIP_IF_CANNOT_RUN_AS_NOBODY(first);
  ASSERT_EQ(first.status, 0);
  const Bytes archive = read_file(u.dir / "f.krd");

  RunOptions refused;
  refused.threads = "4";
  refused.process_limit = 1;
  const RunResult r = u.run({"-c", "f"}, refused);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(read_file(u.dir / "f.krd") == archive);
  fs::remove(u.dir / "f");
  const RunResult back = u.run({"-u", "f.krd"}, refused);
  ASSERT_EQ(back.status, 0) << back.output;
  EXPECT_TRUE(read_file(u.dir / "f") == data);
}

}  // namespace
}  // namespace kardo
