// Helpers for tests that run the built executable in a scratch folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kardo::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder under the system temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;     // exit status as a POSIX shell sees it (0-255), or 128 + signal
  int exit_code = -1;  // the whole status the program returned (Windows keeps -1 as -1)
  std::string output;  // everything written to standard output
};

// Runs the kardo executable with args in folder cwd.
RunResult run_kardo(const std::filesystem::path& cwd, const std::vector<std::string>& args);
// Runs a shell command line in cwd; $KARDO is the executable's path, $KRD
// and $KRDCAT the filters', and the folder that holds them is first in $PATH.
// POSIX only (throws on Windows).
RunResult run_shell(const std::filesystem::path& cwd, const std::string& script);

// Paths from and to UTF-8 text, whatever the system's own encoding.
inline std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8_of(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The last n characters of s (all of it when shorter): where messages end.
inline std::string tail(const std::string& s, std::size_t n) {
  return s.size() < n ? s : s.substr(s.size() - n);
}

Bytes read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const Bytes& data);
Bytes to_bytes(const std::string& s);

// Deterministic test data.
Bytes random_bytes(std::size_t n, std::uint32_t seed);
Bytes text_bytes(std::size_t n, std::uint32_t seed);

// The corpus folder, or empty when it is not present.
std::filesystem::path corpus_dir();

// The build date as the banners show it.
std::string build_date();

}  // namespace kardo::test
