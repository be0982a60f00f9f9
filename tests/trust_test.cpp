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
#include <fstream>
#include <grp.h>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "archive/file_io.h"
#include "platform/interrupts.h"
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
    // Lexically: fs::relative would follow a link to its target's name.
    const std::string name = e.path().lexically_relative(dir).string();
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
  Launch& with_threads(std::string n) {
    env.emplace_back("KARDO_THREADS", std::move(n));
    return *this;
  }
  // With a system call failing as on some file systems (fault_shim.cpp:
  // KARDO_FAULT_FCHMOD, KARDO_FAULT_ACL).
  Launch& with_fault(const char* variable) {
    env.emplace_back("LD_PRELOAD", KARDO_FAULT_SHIM);
    // A sanitizer runtime otherwise insists on being loaded first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    env.emplace_back(variable, "1");
    return *this;
  }

  std::vector<std::string> args;
  std::optional<rlim_t> file_size_limit;  // bytes; SIGXFSZ keeps its default action
  std::optional<rlim_t> stack_limit;      // bytes
  bool stack_limit_hard = false;
  bool unprivileged = false;                             // as uid/gid 65534 when run by root
  bool stdout_closed = false;                            // standard output: a pipe nobody reads
  int ignored_signal = 0;                                // ignored when kardo starts, as under nohup
  std::vector<std::pair<std::string, std::string>> env;  // set for kardo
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
  pid_t pid() const { return pid_; }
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
    // and nothing blocked; and a signal that dumps core leaves no core file
    // in the folder looked at.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) std::signal(sig, SIG_DFL);
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) ::_exit(126);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (l.ignored_signal != 0) std::signal(l.ignored_signal, SIG_IGN);
    for (const auto& [name, value] : l.env) ::setenv(name.c_str(), value.c_str(), 1);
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

// An archive of another writer (no content check) whose records restore to
// 32, 24, 32, 32, 32 and 1 MiB: blocks after the short one are not where a
// restore that writes ahead first guesses, and the guess for the fifth lies
// past the end of the result. The short block is varied text,
// which decodes slowly; the others repeat one chunk and decode fast, so
// they are written ahead while it decodes.
struct ShortMiddle {
  Bytes content, archive;
};
const ShortMiddle& short_middle_block() {
  static const ShortMiddle m = [] {
    ShortMiddle r;
    const Bytes chunk = test::text_bytes(4096, 13);
    for (const std::size_t mib : {32, 24, 32, 32, 32, 1}) {
      Bytes part(mib << 20);
      for (std::size_t i = 0; i < part.size(); ++i) part[i] = chunk[(i + mib) % chunk.size()];
      if (mib == 24) part = test::text_bytes(part.size(), 15);
      const Bytes one = compress_with_kardo(part);
      if (r.archive.empty()) r.archive.assign(one.begin(), one.begin() + 16);
      r.archive.insert(r.archive.end(), one.begin() + 16, one.end());
      r.content.insert(r.content.end(), part.begin(), part.end());
    }
    r.archive[3] = r.archive[14] = r.archive[15] = 0;  // no content check
    return r;
  }();
  return m;
}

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
  bool root_only;                            // links and files of another user: made with lchown
  int status;
  std::string message;  // the end of the output; empty: not looked at
  // Files whose content the run changes; everything else stays as it was.
  std::vector<std::pair<std::string, Bytes>> changed;
};

void old_x(const fs::path& d) { write_file(d / "x", kOld); }

void own_by_nobody(const fs::path& p) {
  if (::lchown(p.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("lchown failed: " + p.string());
}

// uid 1's file of kOld in group gid: read and written by its owner, and
// as `more` adds.
void third_users_file(const fs::path& p, gid_t gid, fs::perms more) {
  write_file(p, kOld);
  if (::lchown(p.c_str(), 1, gid) != 0) throw std::runtime_error("lchown failed: " + p.string());
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | more);
}

// uid 65534's, readable by it and its group (which uid 1 is not in).
void for_nobodys_group(const fs::path& p) {
  own_by_nobody(p);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// P/victim, which only root may replace (P is root's), and the input f.
void victim_and_input(const fs::path& d) {
  fs::create_directory(d / "P");
  fs::permissions(d / "P", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  write_file(d / "P" / "victim", kOld);
  fs::permissions(d / "P" / "victim", fs::perms::owner_read | fs::perms::owner_write);
  write_file(d / "f", data());
}

const std::string kOpen = "\nCan't open file.\n";

TEST(Trust, FailuresAndOddOutputNamesLeaveTheFolderAsPromised) {
  const Case cases[] = {
      {"damaged archive over an existing file",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", damaged_archive());
       },
       Launch({"-u", "x.krd"}),
       Case::plain,
       false,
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
       false,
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
       false,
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
       false,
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
       false,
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
       false,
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
       false,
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
       false,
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
       false,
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
       false,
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
       false,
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
       false,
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
       false,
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
       false,
       0,
       "",
       {{"x", data()}}},
      // A third user (uid 1) planted a file under the output name that uid
      // 65534 may write but not replace (a sticky folder): written in place,
      // its owner reads it whatever its bits say.
      {"sticky folder, a third user's file shared with 65534's group, -u of an archive for that group: "
       "refused",
       [](const fs::path& d) {
         third_users_file(d / "x", kNobody, fs::perms::group_read | fs::perms::group_write);
         write_file(d / "x.krd", archive());
         for_nobodys_group(d / "x.krd");
       },
       Launch({"-u", "x.krd"}).as_nobody(),
       Case::sticky,
       true,
       255,
       kOpen,
       {}},
      {"sticky folder, a third user's file shared with 65534's group, -c of a file for that group: refused",
       [](const fs::path& d) {
         third_users_file(d / "f.krd", kNobody, fs::perms::group_read | fs::perms::group_write);
         write_file(d / "f", data());
         for_nobodys_group(d / "f");
       },
       Launch({"-c", "f"}).as_nobody(),
       Case::sticky,
       true,
       255,
       kOpen,
       {}},
      {"sticky folder, a third user's writable file, -u of an archive anyone may read: written in place",
       [](const fs::path& d) {
         third_users_file(d / "x", 1,
                          fs::perms::group_read | fs::perms::group_write | fs::perms::others_read |
                              fs::perms::others_write);
         write_file(d / "x.krd", archive());
         own_by_nobody(d / "x.krd");
       },
       Launch({"-u", "x.krd"}).as_nobody(),
       Case::sticky,
       true,
       0,
       "",
       {{"x", data()}}},
      // Another user's link in a sticky folder anyone may write (as /tmp),
      // which the kernel's protected-symlink rule would not follow.
      {"a link another user planted in a sticky folder, to a file of root's",
       [](const fs::path& d) {
         victim_and_input(d);
         fs::create_symlink("P/victim", d / "f.krd");
         own_by_nobody(d / "f.krd");
       },
       Launch({"-c", "f"}),
       Case::sticky,
       true,
       255,
       kOpen,
       {}},
      {"a link another user planted in a sticky folder, dangling into root's folder",
       [](const fs::path& d) {
         victim_and_input(d);
         fs::create_symlink("P/new", d / "f.krd");
         own_by_nobody(d / "f.krd");
       },
       Launch({"-c", "f"}),
       Case::sticky,
       true,
       255,
       kOpen,
       {}},
      // The input's own link counts so too: followed for reading, but its
      // target may lie where its owner could not read, so nothing of it is
      // written beside the link.
      {"a link another user planted in a sticky folder as the input, to a file of root's",
       [](const fs::path& d) {
         victim_and_input(d);
         fs::rename(d / "f", d / "P" / "f");
         fs::create_symlink("P/f", d / "f");
         own_by_nobody(d / "f");
       },
       Launch({"-c", "f"}),
       Case::sticky,
       true,
       255,
       kOpen,
       {}},
      {"a link another user planted in a sticky folder as the archive, to one of root's",
       [](const fs::path& d) {
         victim_and_input(d);
         write_file(d / "P" / "f.krd", archive());
         fs::create_symlink("P/f.krd", d / "g.krd");
         own_by_nobody(d / "g.krd");
       },
       Launch({"-u", "g.krd"}),
       Case::sticky,
       true,
       255,
       kOpen,
       {}},
      {"another user's link as the input in their own folder: followed",
       [](const fs::path& d) {
         victim_and_input(d);
         fs::create_directory(d / "A");
         fs::rename(d / "f", d / "P" / "f");
         fs::create_symlink("../P/f", d / "A" / "f");
         for (const char* p : {"A", "A/f"}) own_by_nobody(d / p);
       },
       Launch({"-c", "A/f"}),
       Case::plain,
       true,
       0,
       "",
       {{"A/f.krd", archive()}}},
      // A link leads only where its owner could write.
      {"another user's link in their own folder, into a folder they may not write",
       [](const fs::path& d) {
         victim_and_input(d);
         fs::create_directory(d / "A");
         fs::rename(d / "f", d / "A" / "f");
         fs::create_symlink("../P/victim", d / "A" / "f.krd");
         for (const char* p : {"A", "A/f", "A/f.krd"}) own_by_nobody(d / p);
       },
       Launch({"-c", "A/f"}),
       Case::plain,
       true,
       255,
       kOpen,
       {}},
      {"another user's link in their own folder, into a folder they may write",
       [](const fs::path& d) {
         victim_and_input(d);
         fs::create_directory(d / "A");
         fs::rename(d / "f", d / "A" / "f");
         fs::create_symlink("../P/victim", d / "A" / "f.krd");
         for (const char* p : {"A", "A/f", "A/f.krd", "P"}) own_by_nobody(d / p);
       },
       Launch({"-c", "A/f"}),
       Case::plain,
       true,
       0,
       "",
       {{"P/victim", archive()}}},
      // Any folder on the way counts as the last link does.
      {"another user's link as a folder on the way, into a folder they may not write",
       [](const fs::path& d) {
         victim_and_input(d);
         fs::rename(d / "f", d / "P" / "f");
         fs::create_symlink("P", d / "A");
         own_by_nobody(d / "A");
       },
       Launch({"-c", "A/f"}),
       Case::plain,
       true,
       255,
       kOpen,
       {}},
      {"another user's link as a folder on the way, into a folder they may write",
       [](const fs::path& d) {
         victim_and_input(d);
         fs::rename(d / "f", d / "P" / "f");
         fs::create_symlink("P", d / "A");
         for (const char* p : {"A", "P"}) own_by_nobody(d / p);
       },
       Launch({"-c", "A/f"}),
       Case::plain,
       true,
       0,
       "",
       {{"P/f.krd", archive()}}},
      // Some file systems refuse chmod (vfat, some FUSE and CIFS mounts):
      // the new file is then as private as it was created, and a failure
      // later is a failure of the run, not a reason to write in place.
      {"-c with fchmod refused",
       [](const fs::path& d) {
         write_file(d / "f", data());
         write_file(d / "f.krd", kOld);
       },
       Launch({"-c", "f"}).with_fault("KARDO_FAULT_FCHMOD"),
       Case::plain,
       false,
       0,
       "",
       {{"f.krd", archive()}}},
      {"-c with fchmod refused, then a write failing",
       [](const fs::path& d) {
         write_file(d / "f", data());
         write_file(d / "f.krd", kOld);
       },
       Launch({"-c", "f"}).with_fault("KARDO_FAULT_FCHMOD").limit_file_size(64 << 10),
       Case::plain,
       false,
       255,
       kCompressWrite,
       {}},
      // Written ahead at guessed offsets past the size limit, which the
      // true offsets are not.
      {"-u of a short middle block under a file-size limit just above the result, 4 workers",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", short_middle_block().archive);
       },
       Launch({"-u", "x.krd"}).with_threads("4").limit_file_size(short_middle_block().content.size() + 4096),
       Case::plain,
       false,
       0,
       "",
       {{"x", short_middle_block().content}}},
      {"-u of a short middle block under a file-size limit just above the result, 8 workers",
       [](const fs::path& d) {
         old_x(d);
         write_file(d / "x.krd", short_middle_block().archive);
       },
       Launch({"-u", "x.krd"}).with_threads("8").limit_file_size(short_middle_block().content.size() + 4096),
       Case::plain,
       false,
       0,
       "",
       {{"x", short_middle_block().content}}},
  };
  std::vector<std::string> not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) {
      not_run.push_back(c.name);
      continue;
    }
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
    GTEST_SKIP() << not_run.size()
                 << " case(s) not run: they need root (to make another user's links) and uid 65534 "
                    "able to run " KARDO_EXE ", first: "
                 << not_run.front();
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

// A pipe under the output name hands the result to whoever reads it: one
// that a third user (uid 1) planted in a sticky folder gets nothing that
// user may not read. uid 65534 runs; the test reads in uid 1's place.
TEST(Trust, AnotherUsersPipeGetsOnlyWhatTheyMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant uid 1's pipe and run as uid 65534";
  std::signal(SIGPIPE, SIG_IGN);
  const struct {
    const char* name;
    const char* mode;
    bool private_input;  // readable by uid 65534 alone
  } cases[] = {
      {"-u of a private archive: refused", "-u", true},
      {"-c of a private file: refused", "-c", true},
      {"-u of an archive anyone may read: written", "-u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool compress = std::string(c.mode) == "-c";
    const std::string input = compress ? "f" : "x.krd", output = compress ? "f.krd" : "x";
    TempDir dir;
    write_file(dir / input, compress ? data() : archive());
    own_by_nobody(dir / input);
    fs::permissions(dir / input, c.private_input ? fs::perms::owner_read | fs::perms::owner_write
                                                 : fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read | fs::perms::others_read);
    ASSERT_EQ(::mkfifo((dir / output).c_str(), 0666), 0);
    ASSERT_EQ(::lchown((dir / output).c_str(), 1, 1), 0);
    ASSERT_EQ(::chmod((dir / output).c_str(), 0666), 0);
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    FileHandle r(::open((dir / output).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(r.valid());
    Bytes got;
    std::jthread reader([&](std::stop_token stop) {
      pollfd p{r.get(), POLLIN, 0};
      std::uint8_t buf[65536];
      while (!stop.stop_requested())
        if (::poll(&p, 1, 100) == 1) {
          const ssize_t n = ::read(r.get(), buf, sizeof buf);
          if (n > 0) got.insert(got.end(), buf, buf + n);
        }
    });
    Child child(dir.path(), Launch({c.mode, input}).as_nobody());
    const End e = child.wait();
    reader = {};  // stops and joins it
    std::uint8_t rest[65536];
    for (ssize_t n; (n = ::read(r.get(), rest, sizeof rest)) > 0;) got.insert(got.end(), rest, rest + n);
    if (e.status == kCannotRunAsNobody) GTEST_SKIP() << "uid 65534 cannot run " KARDO_EXE;
    if (c.private_input) {
      EXPECT_EQ(e.status, 255) << e.output;
      EXPECT_EQ(tail(e.output, kOpen.size()), kOpen);
      EXPECT_EQ(got.size(), 0u);
    } else {
      EXPECT_EQ(e.status, 0) << e.output;
      EXPECT_TRUE(got == data()) << describe(got) << " read";
    }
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

// Whether files without a name (O_TMPFILE) can be made in dir.
bool makes_unnamed_files(const fs::path& dir) {
  return FileHandle(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)).valid();
}

// The temporary file of the run: one with a new name in dir, or one without
// a name that the process holds open (/proc shows it as "dir/#inode
// (deleted)"), as a path that leads to it; empty when there is none yet.
fs::path temporary_of(const Child& child, const fs::path& dir, const Listing& before) {
  const std::string named = new_name(dir, before);
  if (!named.empty()) return dir / named;
  const std::string prefix = fs::canonical(dir).string() + "/#";
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(child.pid()) / "fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind(prefix, 0) == 0 && target.ends_with(" (deleted)")) return it->path();
  }
  return {};
}

// Every signal that ends a process by default and that a process can catch
// (of the real-time ones, the first and the last).
std::vector<int> fatal_signals() {
  return {SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
          SIGUSR2,   SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR, SIGSYS,
#ifdef SIGSTKFLT
          SIGSTKFLT,
#endif
          SIGRTMIN,  SIGRTMAX};
}

struct Interrupt {
  const char* mode;
  int sig;
  // Where the run writes: a temporary file the system keeps without a name
  // where it can, a named one (unnamed files refused), or the output
  // itself (the folder refuses new files; as uid 65534 when run by root).
  enum Output { temporary, named_temporary, in_place } output = temporary;
  bool ignored_on_entry = false;
  bool small_stack = false;  // under a hard 512 KiB stack limit
};

// The input is a pipe that the test feeds and never closes, so a run cannot
// end on its own: it has written a whole block when the signal comes, and
// is waiting for more input. A signal that kardo ignores (SIGPIPE, SIGXFSZ;
// or any that was ignored when kardo started) lets the run complete. False
// when the case could not be run (uid 65534 cannot run kardo).
bool interrupt_run(const Interrupt& c) {
  const bool compress = std::string(c.mode) == "-c";
  const bool in_place = c.output == Interrupt::in_place;
  const bool goes_on = c.ignored_on_entry || c.sig == SIGPIPE || c.sig == SIGXFSZ;
  const std::string input = compress ? "in" : "in.krd";
  const std::string output = compress ? "in.krd" : "in";
  const Bytes& feed = compress ? two_blocks() : two_blocks_archive();
  // Fed up to here, the run has written its first block: a 32 MiB block,
  // or the first record of the archive (more than the earlier file).
  const std::size_t fed = compress ? (std::size_t{32} << 20) + 4096 : feed.size() - 64;
  const std::uintmax_t written = compress ? 64 : std::uintmax_t{32} << 20;

  TempDir dir;
  EXPECT_EQ(::mkfifo((dir / input).c_str(), 0600), 0);
  write_file(dir / output, kOld);
  Launch l({c.mode, input});
  if (c.ignored_on_entry) l.ignored_signal = c.sig;
  if (c.small_stack) l.limit_stack(512 << 10, true);
  if (c.output == Interrupt::named_temporary) l.with_fault("KARDO_FAULT_TMPFILE");
  if (in_place) {
    // Written in place, blocks are written by the thread that reads the
    // input, which with workers it does between reads; with one thread,
    // each as soon as it is coded, before the next read waits.
    l.as_nobody().with_threads("1");
    give_to_nobody(dir.path());
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  const bool unnamed = c.output == Interrupt::temporary && makes_unnamed_files(dir.path());
  const Listing before = list(dir.path());

  Child child(dir.path(), l);
  FileHandle fifo;
  while (!fifo.valid()) {
    fifo = FileHandle(::open((dir / input).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fifo.valid()) break;
    EXPECT_EQ(errno, ENXIO);
    if (!child.running()) {
      if (child.wait().status == kCannotRunAsNobody) return false;
      ADD_FAILURE() << "kardo ended before opening its input";
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(::fcntl(fifo.get(), F_SETFL, 0), 0);
  // Ends by itself once kardo has read all of it or is gone.
  std::jthread feeder([&] {
    for (std::size_t at = 0; at < fed;) {
      const ssize_t n = ::write(fifo.get(), feed.data() + at, std::min<std::size_t>(fed - at, 1 << 20));
      if (n <= 0) return;  // kardo is gone
      at += static_cast<std::size_t>(n);
    }
  });

  // Wait for the file written to hold the first block. Not timed: the run
  // cannot finish while the pipe stays open.
  fs::path being_written;
  for (;;) {
    being_written = in_place ? dir / output : temporary_of(child, dir.path(), before);
    std::error_code ec;
    if (!being_written.empty() && fs::file_size(being_written, ec) >= written && !ec) break;
    if (!child.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!in_place) {
    EXPECT_FALSE(being_written.empty()) << "no temporary file appeared";
    if (being_written.empty()) return true;
    // Never more readable than the 0600 source, whatever the umask.
    struct stat st {};
    EXPECT_EQ(::stat(being_written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << being_written;
    EXPECT_TRUE(read_file(dir / output) == kOld);
    if (unnamed) {
      EXPECT_EQ(new_name(dir.path(), before), "") << "the temporary file has a name";
    }
  }

  EXPECT_TRUE(child.running()) << "kardo ended on its own";
  EXPECT_TRUE(child.send(c.sig));
  Listing expected = before;
  if (goes_on) {
    feeder.join();
    // The rest of the input, then its end.
    EXPECT_TRUE(write_all(fifo.get(), feed.data() + fed, feed.size() - fed));
    fifo.close();
    const End e = child.wait();
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, 0) << e.output;
    expected[output] = "file, " + describe(compress ? two_blocks_archive() : two_blocks());
    EXPECT_EQ(show(list(dir.path())), show(expected));
    return true;
  }
  const End e = child.wait();
  EXPECT_EQ(e.signal, c.sig) << "status " << e.status << ", output " << e.output;
  // Replaced: the earlier file as it was. In place: its content is gone
  // already, and no part of the result may stand for a whole one.
  if (in_place) expected[output] = "file, " + describe({});
  EXPECT_EQ(show(list(dir.path())), show(expected));
  return true;
}

// Runs every case; skipped when one could not be run.
void interrupt_runs(const std::vector<Interrupt>& cases) {
  std::signal(SIGPIPE, SIG_IGN);  // feeding a kardo that has died
  const mode_t old_umask = ::umask(0);
  std::size_t not_run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << strsignal(c.sig) << " (" << c.sig << ")"
                                    << (c.ignored_on_entry ? ", ignored on entry" : "")
                                    << (c.small_stack ? ", small stack" : ""));
    if (!interrupt_run(c)) ++not_run;
  }
  ::umask(old_umask);
  if (not_run > 0) GTEST_SKIP() << not_run << " case(s) not run: uid 65534 cannot run " KARDO_EXE;
}

// Each fatal signal and the two ignored ones, in both directions.
std::vector<Interrupt> every_signal(Interrupt::Output output) {
  std::vector<int> signals = fatal_signals();
  signals.push_back(SIGPIPE);
  signals.push_back(SIGXFSZ);
  std::vector<Interrupt> cases;
  for (const char* mode : {"-c", "-u"})
    for (const int sig : signals) cases.push_back({mode, sig, output});
  return cases;
}

TEST(Trust, InterruptedRunsRemoveTheTemporaryFileAndDieByTheSignal) {
  std::vector<Interrupt> cases = every_signal(Interrupt::temporary);
  const std::vector<Interrupt> more = {
      // Ignored when kardo started: the run goes on and completes.
      {"-c", SIGHUP, Interrupt::temporary, true},         {"-u", SIGINT, Interrupt::temporary, true},
      {"-c", SIGUSR1, Interrupt::temporary, true},        {"-u", SIGQUIT, Interrupt::temporary, true},
      {"-c", SIGTERM, Interrupt::temporary, false, true}, {"-u", SIGINT, Interrupt::temporary, false, true},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  interrupt_runs(cases);
}

TEST(Trust, InterruptedRunsRemoveANamedTemporaryFile) {
  interrupt_runs(every_signal(Interrupt::named_temporary));
}

TEST(Trust, InterruptedRunsInPlaceLeaveTheOutputEmpty) { interrupt_runs(every_signal(Interrupt::in_place)); }

// What no handler sees (SIGKILL, the OOM killer, a crash) leaves nothing
// either: the temporary file has no name until the result is whole.
TEST(Trust, KilledRunLeavesNoTemporaryFile) {
  TempDir probe;
  if (!makes_unnamed_files(probe.path()))
    GTEST_SKIP() << "the temporary folder's file system makes no unnamed files (O_TMPFILE)";
  interrupt_runs({{"-c", SIGKILL}, {"-u", SIGKILL}});
}

// A signal that comes just as the temporary file gets its name (linked in
// at the end, or made at the start where unnamed files are refused), sent
// to the very thread naming it (fault_shim.cpp). The fault signals cannot
// be blocked while a name is made and registered: the name must still go.
// Linked in at the end, the result is whole and the signal waits for its
// rename; named at the start, the earlier file stays.
// With no earlier file, an unnamed file is linked in under the output name
// itself: the signal then finds the result there, whole.
TEST(Trust, SignalAsTheTemporaryFileIsNamedRemovesIt) {
  const int sent[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGTERM, SIGRTMIN};
  for (const bool fresh : {false, true})
    for (const bool named : {false, true})
      for (const char* mode : {"-c", "-u"})
        for (const int sig : sent) {
          SCOPED_TRACE(testing::Message()
                       << mode << " " << strsignal(sig) << (named ? ", named" : ", unnamed")
                       << (fresh ? ", new output" : ", replacing"));
          TempDir dir;
          if (!named && !makes_unnamed_files(dir.path())) continue;
          const bool compress = std::string(mode) == "-c";
          write_file(dir / "in", data());
          write_file(dir / "in.krd", compress ? kOld : archive());
          if (!compress) write_file(dir / "in", kOld);
          if (fresh) fs::remove(dir / (compress ? "in.krd" : "in"));
          const Listing before = list(dir.path());
          Launch l({mode, compress ? "in" : "in.krd"});
          if (named) l.with_fault("KARDO_FAULT_TMPFILE");
          l.with_fault("KARDO_FAULT_SIGNAL_ON_NAMING").env.back().second = std::to_string(sig);
          Child child(dir.path(), l);
          const End e = child.wait();
          EXPECT_EQ(e.signal, sig) << "status " << e.status << ", output " << e.output;
          Listing expected = before;
          if (!named)
            expected[compress ? "in.krd" : "in"] = "file, " + describe(compress ? archive() : data());
          EXPECT_EQ(show(list(dir.path())), show(expected));
        }
}

// A close that fails once the unnamed file has its name (a network file
// system reporting a write it could not make) fails the run, and the name
// goes again: under the output name itself when nothing stood there, the
// hidden one beside it otherwise, so the folder is as it was.
TEST(Trust, CloseFailingAfterTheLinkLeavesTheFolderAsItWas) {
  for (const bool fresh : {false, true})
    for (const char* mode : {"-c", "-u"}) {
      SCOPED_TRACE(testing::Message() << mode << (fresh ? ", new output" : ", replacing"));
      TempDir dir;
      if (!makes_unnamed_files(dir.path()))
        GTEST_SKIP() << "the temporary folder's file system makes no unnamed files (O_TMPFILE)";
      const bool compress = std::string(mode) == "-c";
      write_file(dir / "in", compress ? data() : kOld);
      write_file(dir / "in.krd", compress ? kOld : archive());
      if (fresh) fs::remove(dir / (compress ? "in.krd" : "in"));
      const Listing before = list(dir.path());
      Launch l({mode, compress ? "in" : "in.krd"});
      l.with_fault("KARDO_FAULT_CLOSE_LINKED");
      Child child(dir.path(), l);
      const End e = child.wait();
      EXPECT_EQ(e.status, 255) << e.output;
      EXPECT_EQ(show(list(dir.path())), show(before));
    }
}

}  // namespace
}  // namespace kardo

namespace kardo {
namespace {

// ---- the output folder renamed, and another put in its place, mid-run

// The run works in the folder it opened: the result lands there under its
// new name, nothing lands in the folder now bearing the old one, and no
// temporary file stays anywhere.
TEST(Trust, OutputFolderRenamedMidRun) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "sub" / "in").c_str(), 0600), 0);
  write_file(dir / "sub" / "in.krd", kOld);
  const Listing inside = list(dir / "sub");
  Child child(dir.path(), Launch({"-c", "sub/in"}));
  FileHandle fifo;
  while (!fifo.valid()) {
    fifo = FileHandle(::open((dir / "sub" / "in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fifo.valid()) break;
    ASSERT_EQ(errno, ENXIO);
    ASSERT_TRUE(child.running()) << "kardo ended before opening its input";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::fcntl(fifo.get(), F_SETFL, 0), 0);
  const Bytes& feed = two_blocks();
  const std::size_t first = (std::size_t{32} << 20) + 4096;
  ASSERT_TRUE(write_all(fifo.get(), feed.data(), first));
  // The temporary file exists once the first block is read.
  while (temporary_of(child, dir / "sub", inside).empty()) {
    ASSERT_TRUE(child.running()) << "kardo ended early";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::rename(dir / "sub", dir / "moved");
  fs::create_directory(dir / "sub");
  ASSERT_TRUE(write_all(fifo.get(), feed.data() + first, feed.size() - first));
  fifo.close();
  const End e = child.wait();
  EXPECT_EQ(e.status, 0) << e.output;
  Listing expected = inside;
  expected["in.krd"] = "file, " + describe(two_blocks_archive());
  EXPECT_EQ(show(list(dir / "moved")), show(expected));
  EXPECT_EQ(show(list(dir / "sub")), "");
}

// ---- a crash

// A real fault in kardo itself (here a trap instruction, which no
// sanitizer claims) is no signal sent from outside: the registered
// temporary file is removed all the same, and the process still dies by
// the fault.
TEST(Trust, CrashRemovesTheRegisteredTemporaryFile) {
  TempDir dir;
  write_file(dir / ".f.krd.XXXXXX", kOld);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    platform::install_interrupt_handlers();
    const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    {
      const platform::InterruptsBlocked blocked;
      if (folder < 0 || !platform::on_interrupt_remove(folder, ".f.krd.XXXXXX")) ::_exit(1);
    }
    __builtin_trap();
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << "exit status " << WEXITSTATUS(st);
  EXPECT_TRUE(WTERMSIG(st) == SIGILL || WTERMSIG(st) == SIGTRAP) << strsignal(WTERMSIG(st));
  EXPECT_EQ(show(list(dir.path())), "");
}

// ---- a folder on the way swapped for a link while the input opens

// Whether the process waits in openat (a FIFO's open waits for a writer);
// seen twice a little apart, so that a passing call is not taken for it.
bool waits_in_open(pid_t pid) {
  const auto in_openat = [pid] {
    std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (f >> number) && number == SYS_openat;
  };
  if (!in_openat()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return in_openat();
}

// Root runs kardo on sub/NAME in a sticky folder anyone may write, where
// sub and NAME (a FIFO) belong to uid 65534. While kardo waits in the
// input's open, that user renames sub away and puts in its place a link to
// root's 0700 folder P, then writes the input. The output lands in the
// folder the input was read from (sub, under its new name), never in P.
TEST(Trust, FolderSwappedForALinkWhileTheInputOpens) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make another user's folder and link";
  std::signal(SIGPIPE, SIG_IGN);
  const struct {
    const char* mode;
    const char* input;
    const char* output;
    const Bytes& content;
    const Bytes& result;
  } cases[] = {
      {"-c", "in", "in.krd", data(), archive()},
      {"-u", "job.krd", "job", archive(), data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(dir / "sub");
    ASSERT_EQ(::mkfifo((dir / "sub" / c.input).c_str(), 0644), 0);
    own_by_nobody(dir / "sub");
    own_by_nobody(dir / "sub" / c.input);
    fs::create_directory(dir / "P");
    fs::permissions(dir / "P", fs::perms::owner_all, fs::perm_options::replace);

    Child child(dir.path(), Launch({c.mode, std::string("sub/") + c.input}));
    while (!waits_in_open(child.pid())) {
      ASSERT_TRUE(child.running()) << "kardo ended before opening its input";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::rename(dir / "sub", dir / "moved");
    fs::create_symlink("P", dir / "sub");
    own_by_nobody(dir / "sub");
    {
      // kardo has the other end open already: this open does not wait.
      FileHandle fifo(::open((dir / "moved" / c.input).c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fifo.valid());
      ASSERT_TRUE(write_all(fifo.get(), c.content.data(), c.content.size()));
    }
    const End e = child.wait();
    EXPECT_EQ(e.status, 0) << e.output;
    EXPECT_EQ(show(list(dir / "P")), "");
    const Listing expected{{c.input, "fifo"}, {c.output, "file, " + describe(c.result)}};
    EXPECT_EQ(show(list(dir / "moved")), show(expected));
  }
}

// ---- an output name that links to standard output

// An archive's header without the content check, as one written into a
// pipe (header first, never rewritten) has it.
Bytes unmarked(Bytes a) {
  for (const std::size_t i : {3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15}) a[i] = 0;
  return a;
}

// /dev/stdout leads through /proc to kardo's own standard output, here a
// pipe: the result goes into it, the link stays.
TEST(Trust, OutputLinkToStandardOutputThatIsAPipe) {
  const struct {
    const char* mode;
    const char* input;
    const char* output;
    const Bytes& input_content;
    const Bytes& result;
  } cases[] = {
      {"-c", "f", "f.krd", data(), unmarked(archive())},
      {"-u", "x.krd", "x", archive(), data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    write_file(dir / c.input, c.input_content);
    fs::create_symlink("/dev/stdout", dir / c.output);
    const Listing before = list(dir.path());
    Child child(dir.path(), Launch({c.mode, c.input}));
    const End e = child.wait();
    EXPECT_EQ(e.status, 0) << tail(e.output, 200);
    // The messages share the pipe; the result is in it, whole.
    EXPECT_NE(e.output.find(std::string(c.result.begin(), c.result.end())), std::string::npos);
    EXPECT_EQ(show(list(dir.path())), show(before));
  }
}

// ---- signals while writing in place

// Written in place (the folder refuses new files), a run that a signal
// stops at any moment leaves the file empty: no write of the run lands
// after the handler has emptied it. Many threads, signals at random
// points of the run; a fault that showed in 18% of such runs would pass 25
// of them by chance less than once in 140. A file of one block is restored
// by a decoder thread of its own while the calling thread writes.
TEST(Trust, InPlaceRunStoppedAnywhereEndsEmpty) {
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  constexpr int kStopped = 25, kMaxRuns = 40;
  const struct {
    const char* mode;
    std::size_t size;
  } cases[] = {{"-c", 48 << 20}, {"-u", 48 << 20}, {"-u", 8 << 20}};
  for (const auto& c : cases) {
    const char* mode = c.mode;
    SCOPED_TRACE(testing::Message() << mode << " " << c.size);
    const Bytes content = test::text_bytes(c.size, 14);
    const Bytes packed = compress_with_kardo(content);
    const bool compress = std::string(mode) == "-c";
    const std::string input = compress ? "f" : "x.krd", output = compress ? "f.krd" : "x";
    TempDir dir;
    write_file(dir / input, compress ? content : packed);
    write_file(dir / output, kOld);
    give_to_nobody(dir.path());
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    const Launch launch = Launch({mode, input}).as_nobody().with_threads("8");
    const Bytes& result = compress ? packed : content;
    {
      Child whole(dir.path(), launch);
      const End e = whole.wait();
      if (e.status == kCannotRunAsNobody) GTEST_SKIP() << "uid 65534 cannot run " KARDO_EXE;
      ASSERT_EQ(e.status, 0) << e.output;
      ASSERT_TRUE(read_file(dir / output) == result);
    }
    int stopped = 0, runs = 0;
    for (; stopped < kStopped && runs < kMaxRuns; ++runs) {
      write_file(dir / output, kOld);  // root writes in the read-only folder
      // The signal comes once the run has written a random part of its
      // result, whatever the machine's speed.
      const std::uintmax_t at = 1 + rng() % (result.size() - result.size() / 8);
      Child child(dir.path(), launch);
      for (std::error_code ec; child.running();) {
        const std::uintmax_t size = fs::file_size(dir / output, ec);
        if (!ec && size >= at && size != kOld.size()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      const int sig = signals[rng() % std::size(signals)];
      child.send(sig);
      const End e = child.wait();
      if (e.signal == 0) {
        // Done before the signal came.
        ASSERT_EQ(e.status, 0) << e.output;
        continue;
      }
      ++stopped;
      EXPECT_EQ(e.signal, sig);
      // Empty, or whole when the signal came after the last write.
      const Bytes left = read_file(dir / output);
      EXPECT_TRUE(left.empty() || left == result) << "run " << runs << ", " << strsignal(sig) << " at " << at
                                                  << " bytes: " << describe(left) << " left";
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    }
    EXPECT_EQ(stopped, kStopped) << "only " << stopped << " of " << runs
                                 << " runs were stopped by the signal";
  }
}

// Several small files written in place are coded side by side, each on a
// thread of its own, while the signal goes to the run's first thread: no
// write of theirs may land after that thread has emptied their files,
// however long it takes to end the process (fault_shim.cpp holds it 200 ms
// after each file it empties). A sticky folder, as /tmp, with another
// user's writable files under the output names: written in place.
TEST(Trust, InPlaceRunsSideBySideStoppedEndEmptyOrWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to write another user's files in place as uid 65534";
  constexpr int kFiles = 4;
  const auto name = [](int i) { return std::string(1, 'x').append(std::to_string(i)); };
  std::vector<Bytes> contents;
  std::vector<Bytes> archives;
  for (int i = 0; i < kFiles; ++i) {
    contents.push_back(test::text_bytes(28 << 20, 20 + i));
    archives.push_back(compress_with_kardo(contents.back()));
  }
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "-c" : "-u");
    const auto output = [&](int i) { return compress ? name(i) + ".krd" : name(i); };
    TempDir dir;
    std::vector<std::string> args{compress ? "-c" : "-u"};
    for (int i = 0; i < kFiles; ++i) {
      const auto k = static_cast<std::size_t>(i);
      const std::string input = compress ? name(i) : name(i) + ".krd";
      write_file(dir / input, compress ? contents[k] : archives[k]);
      args.push_back(input);
    }
    fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const Launch launch = Launch(args).as_nobody().with_threads("8").with_fault("KARDO_FAULT_SLOW_EMPTY");
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      for (int i = 0; i < kFiles; ++i) {
        const fs::path out = dir / output(i);
        write_file(out, kOld);
        fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
      }
      Child child(dir.path(), launch);
      // Once one of them has a MiB written.
      for (bool grown = false; !grown && child.running();) {
        for (int i = 0; i < kFiles && !grown; ++i) {
          std::error_code ec;
          grown = fs::file_size(dir / output(i), ec) >= (1u << 20) && !ec;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      child.send(SIGTERM);
      const End e = child.wait();
      if (e.status == kCannotRunAsNobody) GTEST_SKIP() << "uid 65534 cannot run " KARDO_EXE;
      ASSERT_EQ(e.signal, SIGTERM) << "status " << e.status << ", output " << e.output;
      for (int i = 0; i < kFiles; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const Bytes left = read_file(dir / output(i));
        EXPECT_TRUE(left.empty() || left == kOld || left == (compress ? archives[k] : contents[k]))
            << output(i) << ": " << describe(left) << " left";
      }
    }
  }
}

}  // namespace
}  // namespace kardo
