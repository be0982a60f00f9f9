/*
 * Runs the two filter programs through one path, run_filter, which differs between them only in
 * the program name, the help text and whether restoring is preset. parse turns the arguments into
 * a FilterLine, and run_filter then reports a bad option, prints help or the version, or passes
 * the names to compress_one or restore_one. Those two return 0 or, by way of complain, kFailed,
 * and that value becomes the exit status. Data alone goes to standard output during a run, so
 * failures are written to standard error.
 */
#include "filter.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/file_io.h"
#include "archive/streams.h"
#include "command_line.h"
#include "console.h"
#include "format/header.h"
#include "messages.h"
#include "pending_error.h"
#include "platform/platform.h"
#include "status_error.h"
#include "workers.h"

namespace kardo {
namespace {

constexpr int kFailed = 1;

// What parse gathered, before anything is acted on. Conflicting requests may all be set at once;
// the order of the tests in run_filter decides which one wins.
struct FilterLine {
  bool restore = false;
  bool help = false;
  bool version = false;
  // The whole argument that held the first unknown letter, for the message; null when all were
  // understood.
  const char* bad_option = nullptr;
  int level = 0;  // -1 .. -9; 0: none given
  bool verify = false;
  // Pointers into argv, not copies, so argv must outlive the line.
  std::vector<const char*> files;  // none: standard input
};

// Options and names may come in any order, since nothing is carried out until the whole list is
// read. restore is the preset: an option can turn it on but none turns it off, so krdcat restores
// whatever it is given.
FilterLine parse(int argc, const char* const* argv, bool restore) {
  FilterLine line;
  line.restore = restore;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // A lone "-" counts as a name. After "--" every argument does, so a file called -x can be
    // given as "-- -x".
    if (!options || a[0] != '-' || a[1] == '\0') {
      line.files.push_back(a);
    } else if (std::strcmp(a, "--") == 0) {
      options = false;
    } else if (std::strcmp(a, "--help") == 0) {
      line.help = true;
    } else if (std::strcmp(a, "--version") == 0) {
      line.version = true;
    } else if (std::strcmp(a, "--decompress") == 0) {
      line.restore = true;
    } else if (std::strcmp(a, "--fast") == 0) {
      line.level = 1;
    } else if (std::strcmp(a, "--best") == 0) {
      line.level = 9;
    } else if (std::strcmp(a, "--verify") == 0) {
      line.verify = true;
    } else if (std::strcmp(a, "--stdout") == 0) {
      // Standard output is where everything goes anyway.
    } else {
      // Letters may be grouped, as in -dc.
      for (const char* c = a + 1; *c != '\0' && line.bad_option == nullptr; ++c) {
        // Each letter acts on its own and a later digit replaces an earlier one: -dc3 restores and
        // sets level 3, while -19 ends up as level 9, not 19. An unknown long word lands here too
        // and is refused at its second dash.
        if (*c == 'd')
          line.restore = true;
        else if (*c >= '1' && *c <= '9')
          line.level = *c - '0';
        else if (*c == 'h')
          line.help = true;
        else if (*c != 'c')
          line.bad_option = a;
      }
    }
  }
  return line;
}

// Help that was asked for goes to standard output, unlike the complaints, and ends with the lines
// both programs share.
void print_filter_help(bool krdcat) {
  if (krdcat) {
    std::printf("Usage : krdcat [file...]\n");
    std::printf("Restores standard input, or each archive named in turn, to standard\n");
    std::printf("output (as krd -d does).\n");
    std::printf(" -d, -c  Accepted, change nothing\n");
  } else {
    std::printf("Usage : krd [-d] [-1..-9] [file...]\n");
    std::printf("Compresses standard input, or the file, to standard output; with -d\n");
    std::printf("restores standard input, or each archive named, to standard output.\n");
    std::printf(" -d      Restore (as krdcat does)\n");
    std::printf(" -1..-9  Faster (-1, --fast: kardo -c's coder) or smaller (-6..-9, --best);\n");
    std::printf("         with none, -2: the fastest that also compresses runs\n");
    std::printf(" --verify\n");
    std::printf("         Restore each block in memory and compare before writing it\n");
    std::printf(" -c      Write to standard output (always done)\n");
  }
  std::printf(" -h      Help\n");
  std::printf(" --version  The version, on one line\n");
  std::printf(" -       As a name: standard input\n");
}

// "<program>: [<file>: ]<cause>" on standard error.
int complain(const char* program, const char* file, ErrorPair e) {
  // A reader that leaves ends the filter by SIGPIPE, quietly, as it ends
  // gzip, also when the write that met the closed pipe was a worker's.
  if (e.sys == SE_WRITE) platform::raise_broken_pipe(platform::kStdout);
  if (file != nullptr)
    std::fprintf(stderr, "%s: %s: %s\n", program, file, cause_message(e.func, e.sys));
  else
    std::fprintf(stderr, "%s: %s\n", program, cause_message(e.func, e.sys));
  // Returned so that a caller can report and leave in a single statement.
  return kFailed;
}

// The named file, or standard input for none or "-"; file is left invalid
// for standard input.
int open_input(const char* name, FileHandle& file) {
  // The caller's handle stays empty here, so its destructor does not close standard input.
  if (name == nullptr || is_standard_stream(name)) return platform::kStdin;
  file = FileHandle(platform::open_for_reading(name));
  // A failed open is passed on as a negative descriptor, which both callers test before any other
  // use.
  return file.get();
}

// Null makes complain leave out the file part, so a failure on standard input reads "krd: cause"
// and not "krd: -: cause".
const char* shown_name(const char* name) {
  return name != nullptr && !is_standard_stream(name) ? name : nullptr;
}

// No level: the fastest strength that compresses runs (tar's padding,
// sparse files and zero pages are a filter's daily work).
constexpr int kFilterLevel = 2;

int compress_one(const char* program, const char* name, int level, bool verify) {
  // Tested before the input is opened. No file is named in the message, because the fault lies
  // with the output.
  if (is_terminal(platform::kStdout)) return complain(program, nullptr, {FE_COMPRESS, SE_TERMINAL_OUT});
  FileHandle file;
  const int in = open_input(name, file);
  if (in < 0) return complain(program, name, {-1, SE_OPEN});
  StreamOptions opt;
  opt.workers = worker_count();
  // Bytes already sent down a pipe cannot be gone back to, so the choice depends on what standard
  // output is in this run.
  opt.header_first = !seeks_back(platform::kStdout);
  // 0 means that no level was given: plain krd uses 2, krd -1 uses 1.
  opt.strength = strength_of_level(level != 0 ? level : kFilterLevel);
  opt.verify = verify;
  Progress totals;
  // The header's level byte stays '0', so that krd -1 writes kardo -c's
  // bytes.
  const Status st = compress_archive(in, platform::kStdout, '0', opt, totals);
  return st == Status::ok ? 0 : complain(program, shown_name(name), error_of(st, FE_COMPRESS));
}

// Called once for each archive, so every one gets its own header, handle and totals, and nothing
// carries over from one to the next.
int restore_one(const char* program, const char* name) {
  FileHandle file;
  const int in = open_input(name, file);
  if (in < 0) return complain(program, name, {-1, SE_OPEN});
  // Tested on the open descriptor, which covers a terminal opened by name as well as standard
  // input.
  if (is_terminal(in)) return complain(program, shown_name(name), {FE_UNCOMPRESS, SE_TERMINAL_IN});
  ArchiveHeader header;
  // Reads from the same descriptor restore_archive goes on with, so the header has to come first.
  // If it is refused, st skips the restoring and is reported by the shared return below.
  Status st = read_header(in, header);
  if (st == Status::ok) {
    StreamOptions opt;
    opt.workers = worker_count();
    Progress totals;
    st = restore_archive(in, platform::kStdout, header, opt, totals);
  }
  return st == Status::ok ? 0 : complain(program, shown_name(name), error_of(st, FE_UNCOMPRESS));
}

int run_filter(const char* program, bool krdcat, int argc, const char* const* argv) {
  const bool restore = krdcat;
  const FilterLine line = parse(argc, argv, restore);
  // Comes first, so a line with an unknown option does nothing else, even if it also asks for
  // help.
  if (line.bad_option != nullptr) {
    std::fprintf(stderr, "%s: unknown option %s (%s -h for help)\n", program, line.bad_option, program);
    return kFailed;
  }
  if (line.help) {
    print_filter_help(krdcat);
    return 0;
  }
  if (line.version) {
    print_version(program);
    return 0;
  }
  // The level and --verify are handed on only in this branch; when restoring they are accepted and
  // have no effect.
  if (!line.restore) {
    // Several archives one after another would not be one archive.
    if (line.files.size() > 1) {
      std::fprintf(stderr, "%s: compresses one file at a time\n", program);
      return kFailed;
    }
    return compress_one(program, line.files.empty() ? nullptr : line.files[0], line.level, line.verify);
  }
  if (line.files.empty()) return restore_one(program, nullptr);
  int status = 0;
  // A failure is remembered but does not stop the loop: with the second of three archives damaged,
  // the third is still restored and the exit status is 1.
  for (const char* name : line.files)
    if (restore_one(program, name) != 0) status = kFailed;
  return status;
}

}  // namespace

int run_krd(int argc, const char* const* argv) { return run_filter("krd", false, argc, argv); }
int run_krdcat(int argc, const char* const* argv) { return run_filter("krdcat", true, argc, argv); }

}  // namespace kardo
