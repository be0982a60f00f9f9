/*
 * Forks a child, puts the requested limits on it alone and execs the program there, so the test
 * process keeps its own limits, CPU mask and environment. The parent reaps that child with wait4,
 * which also hands back its resource usage, and then reads the captured output from the file. The
 * two helpers give a CPU the mask will accept and a folder listing in a fixed order.
 */
#include "limited_run.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "test_support.h"

namespace kardo::test {

namespace fs = std::filesystem;

LimitedResult run_limited(const fs::path& cwd, const std::vector<std::string>& args, const Limits& limits) {
  const fs::path out_path = cwd / ".kardo-stdout";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Failed setup exits with 126 and a failed exec with 127, so either reaches the test as a
    // status. The output file is opened before chdir, which keeps a relative cwd working.
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (!limits.threads.empty()) ::setenv("KARDO_THREADS", limits.threads.c_str(), 1);
    if (limits.cpu) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(*limits.cpu, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
    }
    if (limits.file_size) {
      const rlimit lim{*limits.file_size, *limits.file_size};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
      // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
      // instead of killing the program.
      std::signal(SIGXFSZ, SIG_IGN);
    }
    if (limits.address_space) {
      const rlimit lim{*limits.address_space, *limits.address_space};
      if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(KARDO_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KARDO_EXE, argv.data());
    ::_exit(127);
  }
  int st = 0;
  rusage use{};
  while (::wait4(pid, &st, 0, &use) < 0 && errno == EINTR) {
  }
  LimitedResult r;
  // A child killed by SIGKILL, signal 9, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.max_rss_kib = use.ru_maxrss;
  const Bytes out = read_file(out_path);
  r.output.assign(out.begin(), out.end());
  fs::remove(out_path);
  return r;
}

int first_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity failed");
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  throw std::runtime_error("no CPU allowed");
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kardo::test
