#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace kardo::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kardo-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

RunResult run_argv(const fs::path& cwd, const std::vector<std::string>& args) {
  const fs::path out_path = cwd / ".kardo-test-stdout";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    ::close(fd);
    ::setenv("KARDO", KARDO_EXE, 1);
    ::setenv("KRD", KRD_EXE, 1);
    ::setenv("KRDCAT", KRDCAT_EXE, 1);
    const char* path = std::getenv("PATH");
    const std::string bin = fs::path(KARDO_EXE).parent_path().string();
    ::setenv("PATH", (bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  const Bytes out = read_file(out_path);
  r.output.assign(out.begin(), out.end());
  fs::remove(out_path);
  return r;
}

}  // namespace

RunResult run_kardo(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv{KARDO_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(cwd, argv);
}

RunResult run_shell(const fs::path& cwd, const std::string& script) {
  return run_argv(cwd, {"/bin/sh", "-c", script});
}

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes text_bytes(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"the ",   "of ", "and ", "compress", "block ", "table ",
                                       "match ", "a ",  "in ",  "literal ", "\n",     "kardo, "};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n + 16);
  while (b.size() < n) {
    const char* w = kWords[rng() % std::size(kWords)];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

fs::path corpus_dir() {
  if (const char* env = std::getenv("KARDO_CORPUS")) return env;
  std::error_code ec;
  return fs::is_directory(KARDO_CORPUS_DIR, ec) ? fs::path(KARDO_CORPUS_DIR) : fs::path();
}

std::string build_date() { return __DATE__; }

}  // namespace kardo::test
