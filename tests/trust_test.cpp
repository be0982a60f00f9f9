// What a run leaves in its folder when it fails, is interrupted or meets an
// unusual output name: the result replaces an earlier file only when it is
// complete, an earlier file is otherwise intact byte for byte, and no
// temporary file is ever left behind. Every case runs the real program and
// compares the whole folder before and after.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "archive/file_io.h"
#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::tail;
using test::TempDir;
using test::write_file;

constexpr uid_t kNobody = 65534;
constexpr int kCannotRunAsNobody = 125;

// ---- the folder, listed so that two listings are equal only if every name,
// kind, link target and content is.

std::uint64_t fnv1a(const Bytes& b) {
  std::uint64_t h = 14695981039346656037ull;
  for (const std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string describe(const Bytes& content) {
  std::ostringstream s;
  s << content.size() << " bytes, fnv " << std::hex << fnv1a(content);
  return s.str();
}

using Listing = std::map<std::string, std::string>;  // relative name -> what it is

Listing list(const fs::path& dir) {
  Listing l;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    const auto st = e.symlink_status();
    if (fs::is_symlink(st))
      l[name] = "link to " + fs::read_symlink(e.path()).string();
    else if (fs::is_directory(st))
      l[name] = "folder";
    else if (fs::is_fifo(st))
      l[name] = "fifo";
    else
      l[name] = "file, " + describe(read_file(e.path()));
  }
  return l;
}

std::string show(const Listing& l) {
  std::string s;
  for (const auto& [name, what] : l) s += name + ": " + what + "\n";
  return s;
}

// ---- a kardo process

struct Launch {
  explicit Launch(std::vector<std::string> a) : args(std::move(a)) {}
  Launch& limit_file_size(rlim_t bytes) {
    file_size_limit = bytes;
    return *this;
  }
  // As `ulimit -S -s`, or with hard also as `ulimit -s`, which no process
  // can raise again.
  Launch& limit_stack(rlim_t bytes, bool hard) {
    stack_limit = bytes;
    stack_limit_hard = hard;
    return *this;
  }
  Launch& as_nobody() {
    unprivileged = true;
    return *this;
  }
  Launch& closing_stdout() {
    stdout_closed = true;
    return *this;
  }

  std::vector<std::string> args;
  std::optional<rlim_t> file_size_limit;  // bytes; SIGXFSZ keeps its default action
  std::optional<rlim_t> stack_limit;      // bytes
  bool stack_limit_hard = false;
  bool unprivileged = false;   // as uid/gid 65534 when run by root
  bool stdout_closed = false;  // standard output: a pipe nobody reads
  int ignored_signal = 0;      // ignored when kardo starts, as under nohup
};

struct End {
  int status = -1;  // exit status, or -1 when killed
  int signal = 0;   // the signal that ended it, or 0
  std::string output;
};

class Child {
 public:
  Child(const fs::path& cwd, const Launch& l) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) exec_kardo(cwd, l, fds);
    ::close(fds[1]);
    out_ = fds[0];
    if (l.stdout_closed) {
      ::close(out_);
      out_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // False once the process has been reaped (its id may be reused).
  bool send(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  bool running() {
    int st = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) == 0) return pid_ > 0;
    end_from(st);
    return false;
  }
  End wait() {
    if (out_ >= 0) {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        end_.output.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (pid_ > 0) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      end_from(st);
    }
    return end_;
  }

 private:
  [[noreturn]] static void exec_kardo(const fs::path& cwd, const Launch& l, const int fds[2]) {
    ::close(fds[0]);
    if (::dup2(fds[1], STDOUT_FILENO) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Whatever the test runner did, kardo starts with default dispositions
    // and nothing blocked.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (l.ignored_signal != 0) std::signal(l.ignored_signal, SIG_IGN);
    if (l.file_size_limit) {
      const rlimit lim{*l.file_size_limit, *l.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
    }
    if (l.stack_limit) {
      rlimit lim{};
      if (::getrlimit(RLIMIT_STACK, &lim) != 0) ::_exit(126);
      lim.rlim_cur = *l.stack_limit;
      if (l.stack_limit_hard) lim.rlim_max = *l.stack_limit;
      if (::setrlimit(RLIMIT_STACK, &lim) != 0) ::_exit(126);
    }
    if (l.unprivileged && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
          ::access(KARDO_EXE, X_OK) != 0)
        ::_exit(kCannotRunAsNobody);
    }
    std::vector<char*> argv{const_cast<char*>(KARDO_EXE)};
    for (const auto& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KARDO_EXE, argv.data());
    ::_exit(127);
  }
  void end_from(int st) {
    pid_ = -1;
    if (WIFEXITED(st)) end_.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) end_.signal = WTERMSIG(st);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  End end_;
};

// Hands the folder and everything in it to uid 65534, so that a run that
// drops to it meets the permission bits root would bypass.
void give_to_nobody(const fs::path& dir) {
  if (::geteuid() != 0) return;
  if (::lchown(dir.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown failed");
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown failed");
}

// ---- fixtures, made once by kardo itself

// Text that codes quickly and compresses to a sizeable archive.
const Bytes& data() {
  static const Bytes d = test::text_bytes(3 << 20, 11);
  return d;
}

Bytes compress_with_kardo(const Bytes& original) {
  TempDir dir;
  write_file(dir / "f", original);
  Child c(dir.path(), Launch({"-c", "f"}));
  const End e = c.wait();
  if (e.status != 0) throw std::runtime_error("kardo -c failed: " + e.output);
  return read_file(dir / "f.krd");
}

const Bytes& archive() {
  static const Bytes a = compress_with_kardo(data());
  return a;
}

// More than one block of a 4 KiB text chunk repeated: codes fast, tiny archive.
const Bytes& two_blocks() {
  static const Bytes d = [] {
    const Bytes chunk = test::text_bytes(4096, 12);
    Bytes b((std::size_t{33} << 20) + 12345);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = chunk[i % chunk.size()];
    return b;
  }();
  return d;
}

const Bytes& two_blocks_archive() {
  static const Bytes a = compress_with_kardo(two_blocks());
  return a;
}

Bytes damaged_archive() {
  Bytes a = archive();
  for (int i = 0; i < 4; ++i) a.push_back(0xFF);  // a record longer than any block
  return a;
}

Bytes truncated_archive() { return Bytes(archive().begin(), archive().end() - 3); }

const Bytes kOld = test::to_bytes("the earlier file, which must survive\n");

const std::string kDamaged = "\nFunction error : uncompress\nFile is damaged.\n";
const std::string kTruncated = "\nFunction error : uncompress\nFile is truncated.\n";
const std::string kUncompressWrite = "\nFunction error : uncompress\nCan't write file.\n";
const std::string kCompressWrite = "\nFunction error : compress\nCan't write file.\n";

// ---- runs to the end

struct Case {
  const char* name;
  void (*setup)(const fs::path& dir);
  Launch launch;
  enum { plain, read_only, sticky } folder;  // made so after setup
  int status;
  std::string message;  // the end of the output; empty: not looked at
  // Files whose content the run changes; everything else stays as it was.
  std::vector<std::pair<std::string, Bytes>> changed;
};

void old_x(const fs::path& d) { write_file(d / "x", kOld); }

TEST(Trust, FailuresAndOddOutputNamesLeaveTheFolderAsPromised) {
  const Case cases[] = {
      {"damaged archive over an existing file",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", damaged_archive());
       },
       Launch({"-u", "x.krd"}),
       Case::plain,
       255,
       kDamaged,
       {}},
      {"truncated archive over an existing file",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", truncated_archive());
       },
       Launch({"-u", "x.krd"}),
       Case::plain,
       255,
       kTruncated,
       {}},
      {"-u under a file-size limit, SIGXFSZ at its default",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", archive());
       },
       Launch({"-u", "x.krd"}).limit_file_size(64 << 10),
       Case::plain,
       255,
       kUncompressWrite,
       {}},
      {"-c under a file-size limit, SIGXFSZ at its default",
       [](const fs::path& d) {
         write_file(d / "f", data());
         write_file(d / "f.krd", kOld);
       },
       Launch({"-c", "f"}).limit_file_size(64 << 10),
       Case::plain,
       255,
       kCompressWrite,
       {}},
      // Small stacks, on the main thread and (their default size) on the
      // others: nothing large lives on a stack.
      {"-c under a soft 512 KiB stack limit",
       [](const fs::path& d) {
         write_file(d / "f", data());
         write_file(d / "f.krd", kOld);
       },
       Launch({"-c", "f"}).limit_stack(512 << 10, false),
       Case::plain,
       0,
       "",
       {{"f.krd", archive()}}},
      {"-c under a hard 512 KiB stack limit",
       [](const fs::path& d) {
         write_file(d / "f", data());
         write_file(d / "f.krd", kOld);
       },
       Launch({"-c", "f"}).limit_stack(512 << 10, true),
       Case::plain,
       0,
       "",
       {{"f.krd", archive()}}},
      {"-u under a hard 512 KiB stack limit",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", archive());
       },
       Launch({"-u", "x.krd"}).limit_stack(512 << 10, true),
       Case::plain,
       0,
       "",
       {{"x", data()}}},
      {"-u with standard output a closed pipe",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", archive());
       },
       Launch({"-u", "x.krd"}).closing_stdout(),
       Case::plain,
       0,
       "",
       {{"x", data()}}},
      {"output name a symbolic link: the target is replaced, the link kept",
       [](const fs::path& d) {
         fs::create_directory(d / "t");
         // Longer than the result: writing through the link without
         // replacing the target would leave its tail.
         write_file(d / "t" / "target", Bytes(data().size() + 1000, 'o'));
         fs::create_symlink("t/target", d / "x");
         write_file(d / "x.krd", archive());
       },
       Launch({"-u", "x.krd"}),
       Case::plain,
       0,
       "",
       {{"t/target", data()}}},
      {"output name a hard link: a new file, the other name keeps the old one",
       [](const fs::path& d) {
         old_x(d);
         fs::create_hard_link(d / "x", d / "other");
         write_file(d / "x.krd", archive());
       },
       Launch({"-u", "x.krd"}),
       Case::plain,
       0,
       "",
       {{"x", data()}}},
      {"-u into a link to /dev/null",
       [](const fs::path& d) {
         fs::create_symlink("/dev/null", d / "x");
         write_file(d / "x.krd", archive());
       },
       Launch({"-u", "x.krd"}),
       Case::plain,
       0,
       "",
       {}},
      {"read-only folder, writable existing file: written in place",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", archive());
       },
       Launch({"-u", "x.krd"}).as_nobody(),
       Case::read_only,
       0,
       "",
       {{"x", data()}}},
      {"read-only folder, failed restore: the file written in place is emptied",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", damaged_archive());
       },
       Launch({"-u", "x.krd"}).as_nobody(),
       Case::read_only,
       255,
       kDamaged,
       {{"x", {}}}},
      {"sticky folder, another user's writable file: written in place",
       [](const fs::path& d) {
         old_x(d);
         fs::permissions(d / "x", fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                      ~fs::perms::others_exec);
         write_file(d / "x.krd", archive());
       },
       Launch({"-u", "x.krd"}).as_nobody(),
       Case::sticky,
       0,
       "",
       {{"x", data()}}},
  };
  std::vector<std::string> not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir.path());
    if (c.folder == Case::sticky) {
      // Like /tmp: anyone may create files, only the owner replace them.
      fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    } else if (c.launch.unprivileged) {
      give_to_nobody(dir.path());
    }
    if (c.folder == Case::read_only)
      fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    Listing expected = list(dir.path());
    for (const auto& [name, content] : c.changed) expected[name] = "file, " + describe(content);

    Child child(dir.path(), c.launch);
    const End e = child.wait();
    if (e.status == kCannotRunAsNobody) {
      not_run.push_back(c.name);
      continue;
    }
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, c.status) << e.output;
    if (!c.message.empty()) {
      EXPECT_EQ(tail(e.output, c.message.size()), c.message);
    }
    EXPECT_EQ(show(list(dir.path())), show(expected));
  }
  if (!not_run.empty()) {
    GTEST_SKIP() << not_run.size() << " case(s) not run: uid 65534 cannot run " KARDO_EXE
                 << " (a folder on its path is closed), first: " << not_run.front();
  }
}

// A device is written as it is in both directions; /dev/null reports every
// seek as landing at offset 0.
TEST(Trust, CompressIntoALinkToDevNull) {
  TempDir dir;
  write_file(dir / "f", data());
  fs::create_symlink("/dev/null", dir / "f.krd");
  const Listing before = list(dir.path());
  Child child(dir.path(), Launch({"-c", "f"}));
  const End e = child.wait();
  EXPECT_EQ(e.status, 0) << e.output;
  EXPECT_EQ(show(list(dir.path())), show(before));
}

// ---- an output name that is a pipe

// A pipe is written as it is, but only while someone reads it: a reader that
// goes away ends the run with a write error, and with no reader at all the
// run stops at once, where it would otherwise wait for ever.
TEST(Trust, OutputPipeWithoutReaderFailsTheRun) {
  std::signal(SIGPIPE, SIG_IGN);
  struct Pipe {
    const char* name;
    bool reader;  // a reader that takes a few bytes and closes its end
    std::string message;
  } cases[] = {
      {"the reader quits after a few bytes", true, kUncompressWrite},
      {"nobody reads", false, "\nCan't open file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "x.krd", archive());
    ASSERT_EQ(::mkfifo((dir / "x").c_str(), 0600), 0);
    const Listing before = list(dir.path());
    // Open before kardo starts (without waiting for a writer), so kardo
    // always finds a reader; it takes a little once data comes, and leaves.
    FileHandle r;
    std::jthread reader;
    if (c.reader) {
      r = FileHandle(::open((dir / "x").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(r.valid());
      reader = std::jthread([&](std::stop_token stop) {
        pollfd p{r.get(), POLLIN, 0};
        std::uint8_t buf[16];
        while (!stop.stop_requested())
          if (::poll(&p, 1, 100) == 1) {
            if (::read(r.get(), buf, sizeof buf) >= 0) r.close();
            return;
          }
      });
    }
    Child child(dir.path(), Launch({"-u", "x.krd"}));
    // Not a timing: a run that blocks for ever is killed so the suite
    // reports it instead of hanging.
    for (int i = 0; i < 600 && child.running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool hung = child.send(SIGKILL);
    const End e = child.wait();
    reader = {};  // stops and joins it
    ASSERT_FALSE(hung) << "kardo was still running after 60 s";
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, 255) << e.output;
    EXPECT_EQ(tail(e.output, c.message.size()), c.message);
    EXPECT_EQ(show(list(dir.path())), show(before));
  }
}

// ---- interrupted runs

// A name in dir that the listing before the run did not have (the
// temporary file), or empty.
std::string new_name(const fs::path& dir, const Listing& before) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!before.count(name)) return name;
  }
  return {};
}

struct Interrupt {
  const char* mode;
  int sig;
  bool ignored_on_entry;
  bool small_stack = false;  // under a hard 512 KiB stack limit
};

// The input is a pipe that the test feeds and never closes, so a run cannot
// end on its own: it has written a whole block to its temporary file when
// the signal comes, and is waiting for more input.
void interrupt_run(const Interrupt& c) {
  const bool compress = std::string(c.mode) == "-c";
  const std::string input = compress ? "in" : "in.krd";
  const std::string output = compress ? "in.krd" : "in";
  const Bytes& feed = compress ? two_blocks() : two_blocks_archive();
  // Fed up to here, the run has written its first block: a 32 MiB block,
  // or the first record of the archive.
  const std::size_t fed = compress ? (std::size_t{32} << 20) + 4096 : feed.size() - 64;
  const std::uintmax_t written = compress ? 1 : std::uintmax_t{32} << 20;

  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / input).c_str(), 0600), 0);
  write_file(dir / output, kOld);
  const Listing before = list(dir.path());

  Launch l({c.mode, input});
  if (c.ignored_on_entry) l.ignored_signal = c.sig;
  if (c.small_stack) l.limit_stack(512 << 10, true);
  Child child(dir.path(), l);
  FileHandle fifo;
  while (!fifo.valid()) {
    fifo = FileHandle(::open((dir / input).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fifo.valid()) break;
    ASSERT_EQ(errno, ENXIO);
    ASSERT_TRUE(child.running()) << "kardo ended before opening its input";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::fcntl(fifo.get(), F_SETFL, 0), 0);
  // Ends by itself once kardo has read all of it or is gone.
  std::jthread feeder([&] {
    for (std::size_t at = 0; at < fed;) {
      const ssize_t n = ::write(fifo.get(), feed.data() + at, std::min<std::size_t>(fed - at, 1 << 20));
      if (n <= 0) return;  // kardo is gone
      at += static_cast<std::size_t>(n);
    }
  });

  // Wait for the temporary file to hold the first block. Not timed: the
  // run cannot finish while the pipe stays open.
  std::string temp;
  for (;;) {
    temp = new_name(dir.path(), before);
    std::error_code ec;
    if (!temp.empty() && fs::file_size(dir / temp, ec) >= written && !ec) break;
    if (!child.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(temp.empty()) << "no temporary file appeared";
  // Never more readable than the 0600 source, whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat((dir / temp).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << temp;
  EXPECT_TRUE(read_file(dir / output) == kOld);

  ASSERT_TRUE(child.running()) << "kardo ended on its own";
  ASSERT_TRUE(child.send(c.sig));
  if (c.ignored_on_entry) {
    feeder.join();
    // The rest of the input, then its end.
    ASSERT_TRUE(write_all(fifo.get(), feed.data() + fed, feed.size() - fed));
    fifo.close();
    const End e = child.wait();
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, 0) << e.output;
    Listing expected = before;
    expected[output] = "file, " + describe(compress ? two_blocks_archive() : two_blocks());
    EXPECT_EQ(show(list(dir.path())), show(expected));
    return;
  }
  const End e = child.wait();
  EXPECT_EQ(e.signal, c.sig) << "status " << e.status << ", output " << e.output;
  EXPECT_EQ(show(list(dir.path())), show(before));
}

TEST(Trust, InterruptedRunsRemoveTheTemporaryFileAndDieByTheSignal) {
  std::signal(SIGPIPE, SIG_IGN);  // feeding a kardo that has died
  const mode_t old_umask = ::umask(0);
  const Interrupt cases[] = {
      {"-c", SIGINT, false},
      {"-c", SIGTERM, false},
      {"-c", SIGHUP, false},
      {"-u", SIGINT, false},
      {"-u", SIGTERM, false},
      {"-u", SIGHUP, false},
      // Ignored when kardo started: the run goes on and completes.
      {"-c", SIGHUP, true},
      {"-u", SIGINT, true},
      {"-c", SIGTERM, false, true},
      {"-u", SIGINT, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << strsignal(c.sig)
                                    << (c.ignored_on_entry ? ", ignored on entry" : "")
                                    << (c.small_stack ? ", small stack" : ""));
    interrupt_run(c);
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace kardo
