// The standard streams, the krd and krdcat filters (also under a real tar),
// and terminals, through the real programs.
#include <gtest/gtest.h>

#include <kardo/codec.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"

namespace kardo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::read_file;
using test::run_kardo;
using test::run_shell;
using test::TempDir;
using test::write_file;

std::string text_of(const fs::path& p) {
  const Bytes b = read_file(p);
  return std::string(b.begin(), b.end());
}

// The caller must see to it that at is no greater than the size; CompressIntoEveryKindOfOutput
// asserts this before it cuts off a prefix.
Bytes from(const Bytes& b, std::size_t at) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
}

// An archive whose header was written first: the file form's, but with no
// content check (bytes 3-11, 14 and 15 zero).
Bytes unmarked(const Bytes& archive) {
  Bytes a = archive;
  // Bytes 12 and 13 are left out on purpose: like bytes 0-2 and everything from 16 on, they must
  // be the same in both forms.
  for (std::size_t i : {3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15}) a[i] = 0;
  return a;
}

TEST(StandardStreams, CompressIntoEveryKindOfOutput) {
  TempDir dir;
  const Bytes data = test::text_bytes(300000, 7);
  write_file(dir / "f", data);
  write_file(dir / "g", data);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
  const Bytes file_form = read_file(dir / "f.krd");
  ASSERT_NE(file_form[3], 0);  // it carries the check
  struct Case {
    const char* script;
    bool marked;
    std::size_t prefix;  // bytes in out.krd before the archive
    bool messages;       // on standard error (the filters print none)
  };
  const std::vector<Case> cases = {
      {"$KARDO -c - < f > out.krd 2> err", true, 0, true},
      {"cat f | $KARDO -c - 2> err | cat > out.krd", false, 0, true},
      {"printf ab > out.krd && $KARDO -c - < f >> out.krd 2> err", false, 2, true},
      // krd's default codes runs as well; -1 is kardo -c's coder.
      {"$KRD -1 < f 2> err | cat > out.krd", false, 0, false},
      {"$KRD -1 f > out.krd 2> err", true, 0, false},
      {"cat f | $KRD -c1 2> err > out.krd", true, 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    const auto r = run_shell(dir.path(), k.script);
    EXPECT_EQ(r.status, 0);
    const Bytes out = read_file(dir / "out.krd");
    ASSERT_GE(out.size(), k.prefix);
    EXPECT_EQ(from(out, k.prefix), k.marked ? file_form : unmarked(file_form));
    const std::string err = text_of(dir / "err");
    if (k.messages)
      EXPECT_EQ(test::tail(err, 6), "Ko/s\n\n");
    else
      EXPECT_EQ(err, "");
    // Whatever wrote it, the file form restores it.
    write_file(dir / "r.krd", from(out, k.prefix));
    ASSERT_EQ(run_kardo(dir.path(), {"-u", "r.krd"}).status, 0);
    EXPECT_EQ(read_file(dir / "r"), data);
    for (const char* f : {"out.krd", "err", "r.krd", "r"}) fs::remove(dir / f);
  }

  // An output name that is a pipe, read from before kardo starts.
  ASSERT_EQ(::mkfifo((dir / "g.krd").c_str(), 0600), 0);
  const int fifo = ::open((dir / "g.krd").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  std::atomic<bool> done{false};
  Bytes got;
  std::thread reader([&] {
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t n = ::read(fifo, buf, sizeof buf);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
      } else if (n == 0 && done) {
        break;
      } else {
        pollfd p{fifo, POLLIN, 0};
        ::poll(&p, 1, 10);
      }
    }
  });
  const auto r = run_kardo(dir.path(), {"-c", "g"});
  done = true;
  reader.join();
  ::close(fifo);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(test::tail(r.output, 6), "Ko/s\n\n");
  EXPECT_TRUE(got == unmarked(file_form));
}

TEST(StandardStreams, RestoreFromEveryKindOfInput) {
  TempDir dir;
  write_file(dir / "f", test::text_bytes(300000, 8));
  // Two blocks, so that a threaded restore writes the second one ahead; a
  // first one that codes fast, so that sanitizer builds stay quick.
  Bytes big = test::to_bytes("pattern");
  while (big.size() < BLOCK_SIZE) big.insert(big.end(), big.begin(), big.end());
  // Doubling seven bytes can overshoot the block size. Cut back to exactly one block, the 5000
  // bytes added next fall into a second one.
  big.resize(BLOCK_SIZE);
  const Bytes tail = test::text_bytes(5000, 9);
  big.insert(big.end(), tail.begin(), tail.end());
  write_file(dir / "big", big);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f", "big"}).status, 0);
  // Written through a pipe, this archive has no content check in its header, so the case that
  // reads it covers restoring without one.
  ASSERT_EQ(run_shell(dir.path(), "$KARDO -c - < f 2>/dev/null | cat > piped.krd").status, 0);
  // Each ends by comparing what it restored ("out") with the original.
  const std::vector<const char*> cases = {
      "$KARDO -u - < f.krd > out 2> err && cmp out f",
      "cat f.krd | $KARDO -u - 2> err | cat > out && cmp out f",
      "cat piped.krd | $KARDO -u - > out 2> err && cmp out f",
      ": > out && KARDO_THREADS=4 $KARDO -u - < big.krd >> out 2> err && cmp out big",
      "$KRD -d < f.krd > out 2> err && cmp out f",
      "cat f.krd | $KRDCAT 2> err | cat > out && cmp out f",
      ": > out && KARDO_THREADS=4 $KRDCAT big.krd >> out 2> err && cmp out big",
  };
  for (const char* script : cases) {
    SCOPED_TRACE(script);
    const auto r = run_shell(dir.path(), script);
    EXPECT_EQ(r.status, 0);
    // The programs' own streams are redirected in every script, so a difference reported by cmp
    // would show up here.
    EXPECT_EQ(r.output, "");
    const std::string err = text_of(dir / "err");
    // The dollar sign matters: the last script sets KARDO_THREADS but runs $KRDCAT, which must
    // stay silent, and a search for KARDO alone would match it.
    if (std::string(script).find("$KARDO") != std::string::npos)
      EXPECT_EQ(test::tail(err, 6), "Ko/s\n\n");
    else
      EXPECT_EQ(err, "");
  }
}

TEST(StandardStreams, FailuresLeaveOnlyTheDataSent) {
  TempDir dir;
  const Bytes data = test::text_bytes(300000, 10);
  write_file(dir / "f", data);
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
  Bytes flipped = read_file(dir / "f.krd");
  flipped[flipped.size() - 5] ^= 0x20;
  write_file(dir / "flipped.krd", flipped);
  struct Case {
    const char* script;
    int status;
    std::string err;  // its end
    bool out_empty;
  };
  const std::vector<Case> cases = {
      {"$KARDO -u - < f > out 2> err", 255, "\nFile is not a KARDO archive\n", true},
      // The check, read from a pipe, still catches a change.
      {"cat flipped.krd | $KARDO -u - > out 2> err", 255, "\nFunction error : uncompress\nFile is damaged.\n",
       false},
      {"$KARDO -c - < . > out 2> err", 255, "\nFunction error : compress\nCan't read file.\n", false},
      {"$KRD -d < f > out 2> err", 1, "krd: File is not a KARDO archive\n", true},
      {"$KRDCAT < flipped.krd > out 2> err", 1, "krdcat: File is damaged.\n", false},
      {"$KRD -d f.krd missing f f.krd > out 2> err", 1,
       "krd: missing: Can't open file.\nkrd: f: File is not a KARDO archive\n", false},
      {"$KRD f f > out 2> err", 1, "krd: compresses one file at a time\n", true},
      {"$KRD -x < f > out 2> err", 1, "krd: unknown option -x (krd -h for help)\n", true},
      {"$KRD -0 < f > out 2> err", 1, "krd: unknown option -0 (krd -h for help)\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    const auto r = run_shell(dir.path(), k.script);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(test::tail(text_of(dir / "err"), k.err.size()), k.err);
    const std::string out = text_of(dir / "out");
    if (k.out_empty) {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(out.find("********"), std::string::npos);
    EXPECT_EQ(out.find("Function error"), std::string::npos);
  }
  // Every archive named is restored, the failures in between reported.
  const Bytes out = read_file(dir / "out");
  Bytes twice = data;
  twice.insert(twice.end(), data.begin(), data.end());
  ASSERT_EQ(run_shell(dir.path(), "$KRD -d f.krd missing f f.krd > out 2> err").status, 1);
  EXPECT_TRUE(read_file(dir / "out") == twice);
}

// krd -1 .. -9 as compressors take them (logrotate's compressoptions, tar
// -I 'krd -9'): every level's archive restores; -1 is kardo -c's coder,
// and no level codes runs (a tar's padding) where -1 stores them.
TEST(Filter, LevelsAsCompressorsTakeThem) {
  TempDir dir;
  Bytes data = test::text_bytes(200000, 12);
  data.insert(data.end(), 100000, 0);
  write_file(dir / "f", data);
  write_file(dir / "zeros", Bytes(1 << 20, 0));
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
  std::map<std::string, Bytes> made;
  for (const char* level :
       {"", "-1", "-2", "-3", "-4", "-5", "-6", "-7", "-8", "-9", "--fast", "--best", "-9c", "--verify -6"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(run_shell(dir.path(), std::string("$KRD ") + level + " < f > out.krd 2> err").status, 0);
    EXPECT_EQ(text_of(dir / "err"), "");
    EXPECT_EQ(run_shell(dir.path(), "$KRDCAT out.krd | cmp - f").status, 0);
    made[level] = read_file(dir / "out.krd");
  }
  EXPECT_EQ(made["-1"], read_file(dir / "f.krd"));
  EXPECT_EQ(made["--fast"], made["-1"]);
  EXPECT_EQ(made["--best"], made["-9"]);
  EXPECT_EQ(made["-9c"], made["-9"]);
  EXPECT_EQ(made["--verify -6"], made["-6"]);
  EXPECT_EQ(made[""], made["-2"]);
  EXPECT_LT(made["-2"].size(), made["-1"].size());
  EXPECT_LT(made["-9"].size(), made["-3"].size());
  EXPECT_LT(made["-3"].size(), made["-2"].size());
  ASSERT_EQ(run_shell(dir.path(), "$KRD < zeros > z.krd").status, 0);
  EXPECT_LE(read_file(dir / "z.krd").size(), (1u << 20) / 200);
}

TEST(Filter, UnderTarBothWays) {
  TempDir dir;
  fs::create_directories(dir / "tree" / "sub");
  write_file(dir / "tree" / "text", test::text_bytes(100000, 11));
  write_file(dir / "tree" / "noise", test::random_bytes(5000, 12));
  write_file(dir / "tree" / "empty", {});
  write_file(dir / "tree" / "sub" / "needle", test::to_bytes("a needle in the tree\n"));
  const auto r =
      run_shell(dir.path(),
                "tar -I 'krd -9' -cf x.tar.krd tree && mkdir out && tar -I krd -xf x.tar.krd -C out && "
                "diff -r tree out/tree && krd -d < x.tar.krd | tar -xOf - tree/sub/needle | grep -c "
                "needle && cp x.tar.krd y.krd && kardo -u y.krd > /dev/null && krdcat x.tar.krd | "
                "cmp - y && krd --version && krdcat --version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "1\nkrd v0.8\nkrdcat v0.8\n");
  const auto help = run_shell(dir.path(), "krd --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.output.rfind("Usage : krd [-d] [-1..-9] [file...]\n", 0), 0u) << help.output;
  // krdcat's own text: it only restores.
  const auto cat_help = run_shell(dir.path(), "krdcat -h");
  EXPECT_EQ(cat_help.status, 0);
  EXPECT_EQ(cat_help.output.rfind("Usage : krdcat [file...]\nRestores standard input", 0), 0u)
      << cat_help.output;
  EXPECT_EQ(cat_help.output.find("Compresses"), std::string::npos) << cat_help.output;
}

// A reader that needs whole records from a pipe: tar lists an archive that
// it reads through a pipe only when every read ends on a 512-byte boundary,
// which restored bytes reach the pipe in units of 64 KiB make sure of. Odd
// file sizes put the tar's members at odd places in the blocks; one tar of
// one block and one of two (the last short).
TEST(Filter, TarListsThroughAPipe) {
  if (std::system("command -v bash > /dev/null") != 0) GTEST_SKIP() << "no bash";
  TempDir dir;
  fs::create_directories(dir / "t");
  write_file(dir / "t" / "a", test::text_bytes(3000001, 21));
  write_file(dir / "t" / "b", test::random_bytes(777, 22));
  write_file(dir / "t" / "c", test::text_bytes(5000013, 23));
  const auto small =
      run_shell(dir.path(), "tar -cf small.tar t/a t/b t/c && krd < small.tar > small.tar.krd");
  ASSERT_EQ(small.status, 0) << small.output;
  write_file(dir / "t" / "d", test::text_bytes(BLOCK_SIZE, 24));
  const auto large = run_shell(dir.path(), "tar -cf large.tar t && krd < large.tar > large.tar.krd");
  ASSERT_EQ(large.status, 0) << large.output;
  for (const char* name : {"small", "large"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    const auto r = run_shell(dir.path(), "bash -c 'tar -tf <(krdcat " + n + ".tar.krd) > got && tar -tf " +
                                             n + ".tar > want && cmp got want'");
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

// A reader that leaves early ends the filters by SIGPIPE, with nothing on
// standard error, whichever thread made the write that met the closed pipe;
// with the signal ignored, the failed write is reported.
TEST(Filter, AReaderThatLeavesEndsItQuietly) {
  TempDir dir;
  write_file(dir / "f", test::text_bytes(2 * BLOCK_SIZE + 1000, 13));
  ASSERT_EQ(run_shell(dir.path(), "krd < f > f.krd").status, 0);
  const struct {
    const char* command;
    const char* status;
    const char* err;
  } cases[] = {
      {"krd -d f.krd", "141\n", ""},
      {"krdcat f.krd", "141\n", ""},
      {"krd f", "141\n", ""},
      {"trap '' PIPE; krd -d f.krd", "1\n", "krd: f.krd: Can't write file.\n"},
  };
  for (const auto& c : cases) {
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.command) + ", KARDO_THREADS=" + threads);
      const auto r =
          run_shell(dir.path(), std::string("(KARDO_THREADS=") + threads + "; export KARDO_THREADS; " +
                                    c.command + " 2> err; echo $? > status) | head -c 100 > /dev/null");
      EXPECT_EQ(text_of(dir / "status"), c.status);
      EXPECT_EQ(text_of(dir / "err"), c.err);
    }
  }
}

struct TerminalRun {
  int status = -1;
  std::string output;  // what the terminal received
};

// Runs argv in cwd with standard output and standard error on a new
// terminal (a pty in raw mode), and standard input from `input` or, when it
// is empty, from the terminal too.
TerminalRun run_on_terminal(const fs::path& cwd, const std::vector<std::string>& argv,
                            const fs::path& input) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // The slave side can be opened only after grantpt and unlockpt.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
  const std::string slave_name = ::ptsname(master);
  // Held open here too, so that what the child wrote can still be read
  // once it has gone.
  const int slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
  termios t;
  // Raw mode, set below, keeps the terminal from turning each \n into \r\n, which would break the
  // comparisons of output.
  if (slave < 0 || ::tcgetattr(slave, &t) != 0) throw std::runtime_error("no pty");
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int in = input.empty() ? slave : ::open((cwd / input).c_str(), O_RDONLY);
    // The input was opened by its full path, before the change of directory. Statuses 126 (setup
    // failed) and 127 (execv failed) differ from those the cases expect, and _exit leaves without
    // running the test program's own cleanup in the child.
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0 ||
        ::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  TerminalRun r;
  int st = 0;
  // Reads until nothing has come for 20 ms. Called while the child runs, it keeps a full terminal
  // buffer from blocking the child, and its wait paces the waitpid loop.
  const auto drain = [&] {
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 20) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.output.append(buf, static_cast<std::size_t>(n));
    }
  };
  while (::waitpid(pid, &st, WNOHANG) == 0) drain();
  // Takes what the child wrote between the last drain and its exit.
  drain();
  ::close(slave);
  ::close(master);
  // A child ended by a signal gives 128 plus its number, for example 137 for signal 9.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

TEST(Terminal, ArchivesAreNeitherWrittenToNorReadFromOne) {
  TempDir dir;
  write_file(dir / "f", test::to_bytes("shown on the terminal\n"));
  ASSERT_EQ(run_kardo(dir.path(), {"-c", "f"}).status, 0);
  fs::remove(dir / "f");
  // a.krd is now the only file in the directory, which the count at the end of the test relies on.
  ASSERT_EQ(run_shell(dir.path(), "mv f.krd a.krd").status, 0);
  const std::string no_write = "Can't write an archive to a terminal.\n";
  const std::string no_read = "Can't read an archive from a terminal.\n";
  struct Case {
    std::vector<std::string> argv;
    // In the first and fourth cases a.krd is just data to compress; only the output, a terminal,
    // makes them fail.
    const char* input;  // "": the terminal
    int status;
    std::string output;  // its end
  };
  const std::vector<Case> cases = {
      {{KARDO_EXE, "-c", "-"}, "a.krd", 255, "\nFunction error : compress\n" + no_write},
      {{KARDO_EXE, "-u", "-"}, "", 255, "\nFunction error : uncompress\n" + no_read},
      {{KARDO_EXE, "-t", "-"}, "", 255, "\nFunction error : uncompress\n" + no_read},
      {{KRD_EXE}, "a.krd", 1, "krd: " + no_write},
      {{KRD_EXE, "-d"}, "", 1, "krd: " + no_read},
      {{KRDCAT_EXE}, "", 1, "krdcat: " + no_read},
      // Restored data may go to a terminal.
      {{KRDCAT_EXE}, "a.krd", 0, "shown on the terminal\n"},
      {{KARDO_EXE, "-u", "-"}, "a.krd", 0, "Ko/s\n\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.argv[0] + (k.argv.size() > 1 ? " " + k.argv[1] : "") + " < " + k.input);
    const auto r = run_on_terminal(dir.path(), k.argv, k.input);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(test::tail(r.output, k.output.size()), k.output);
    if (k.status != 0) {
      EXPECT_EQ(r.output.find("********"), std::string::npos);
    }
  }
  // Both streams share the terminal and the last case compares only the end of the output, so the
  // restored text itself is looked for here.
  EXPECT_NE(run_on_terminal(dir.path(), {KARDO_EXE, "-u", "-"}, "a.krd").output.find("shown on the terminal"),
            std::string::npos);
  // Still just a.krd: neither the refused runs nor the restores to standard output left a file
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kardo
