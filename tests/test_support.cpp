/*
 * Gives tests scratch folders, runs of the built programs, file access and repeatable data.
 * run_kardo and run_shell only build an argument list; run_argv, written once per platform, starts
 * the process with its standard output going to a file in the working folder, waits, then reads
 * that file into the result and deletes it. Failures of the helpers themselves are mostly thrown,
 * while the exit status of the program is returned for the test to judge.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kardo::test {

namespace fs = std::filesystem;

#if defined(_WIN32)
// create_directory returns false when the folder already exists, so a name clash leads to another
// random name, while other errors throw at once.
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path p = fs::temp_directory_path() / ("kardo-test-" + std::to_string(rd()));
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}
#else
// mkdtemp overwrites the X characters in place, so it needs a writable string, which afterwards
// holds the name of the folder created.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kardo-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
#endif

// The filesystem calls take an error_code, so a failed cleanup is ignored; an exception leaving a
// destructor would end the test program.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A folder is visited before the iterator descends into it, so the added rights already apply
    // when it is opened. Links are skipped because changing rights would follow them to a target
    // outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iteration does not list the top folder itself.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

namespace {

#if defined(_WIN32)
// One argument as CommandLineToArgvW splits it back.
std::wstring quoted(const std::wstring& a) {
  // An empty argument needs the quotes too, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only before a quote: one backslash and a quote become three
    // backslashes and a quote, while a backslash before a letter stays single.
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  // The closing quote follows, so trailing backslashes are doubled to keep them from escaping it.
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

RunResult run_argv(const fs::path& cwd, const std::vector<std::string>& args) {
  const fs::path out_path = cwd / ".kardo-test-stdout";
  // The child can write to this handle only if it is inheritable and CreateProcessW is told to
  // pass handles on.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE out = ::CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the output file");
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line += L' ';
    line += quoted(path_of(a).wstring());
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const std::wstring program = path_of(args[0]).wstring();
  // Under wine on a busy machine a start now and then fails on its own (the
  // program never runs); a few more tries tell that from a real failure.
  BOOL started = FALSE;
  DWORD error = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt != 0) ::Sleep(200);
    started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(),
                               &si, &pi);
    // Saved at once, since later system calls may replace the last error.
    if (!started) error = ::GetLastError();
  }
  ::CloseHandle(out);
  if (!started)
    throw std::runtime_error("cannot start " + args[0] + " (error " + std::to_string(error) + ")");
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  RunResult r;
  r.exit_code = static_cast<int>(code);
  // An exit code of 0xFFFFFFFF gives exit_code -1 and status 255, the same pair as on POSIX.
  r.status = static_cast<int>(code & 0xFF);
  const Bytes bytes = read_file(out_path);
  r.output.assign(bytes.begin(), bytes.end());
  // Keeps the capture file out of any later listing of the folder.
  fs::remove(out_path);
  return r;
}
#else
// The child reports its own failures through its status: 126 when the setup fails, 127 when the
// program cannot be executed. Standard error is not captured.
RunResult run_argv(const fs::path& cwd, const std::vector<std::string>& args) {
  const fs::path out_path = cwd / ".kardo-test-stdout";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // _exit skips exit handlers and the flushing of stdio buffers copied from the test process,
    // which could otherwise print twice.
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
  // A process killed by signal 9 gives 137, as in a shell.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The signed cast turns 255 back into the -1 the program returned; a death by signal keeps 128
  // plus its number.
  r.exit_code = WIFEXITED(st) ? static_cast<signed char>(WEXITSTATUS(st)) : r.status;
  const Bytes out = read_file(out_path);
  r.output.assign(out.begin(), out.end());
  fs::remove(out_path);
  return r;
}
#endif

}  // namespace

// The arguments reach the program without a shell, so spaces and wildcards in them need no
// quoting.
RunResult run_kardo(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv{KARDO_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(cwd, argv);
}

RunResult run_shell(const fs::path& cwd, const std::string& script) {
#if defined(_WIN32)
  (void)cwd;
  throw std::runtime_error("no POSIX shell on Windows: " + script);
#else
  return run_argv(cwd, {"/bin/sh", "-c", script});
#endif
}

// A file that cannot be opened reads as empty, with no error.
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

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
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
  // The last word may pass n: from n - 1 bytes, an 8-byte word reaches n + 7, still within the
  // reserve. The resize below cuts it off.
  b.reserve(n + 16);
  while (b.size() < n) {
    // A plain remainder, because the results of the standard distributions differ between
    // libraries.
    const char* w = kWords[rng() % std::size(kWords)];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

// A folder named by the environment is returned unchecked; only the built-in default must exist.
fs::path corpus_dir() {
  if (const char* env = std::getenv("KARDO_CORPUS")) return env;
  std::error_code ec;
  return fs::is_directory(KARDO_CORPUS_DIR, ec) ? fs::path(KARDO_CORPUS_DIR) : fs::path();
}

std::string build_date() { return __DATE__; }

}  // namespace kardo::test
