/*
 * Prints a table with one row for each archive, extra rows for the members of an archive that has
 * several, and a totals row when more than one name was given. run_list opens each name, has
 * list_archive fill an ArchiveListing, prints from it and adds its numbers to the totals. Rows are
 * written straight to console(), so a CapturedMessages does not collect them.
 */
#include <cinttypes>
#include <cstdio>
#include <string>

#include "archive/file_io.h"
#include "archive/listing.h"
#include "command_line.h"
#include "console.h"
#include "messages.h"
#include "modes.h"
#include "pending_error.h"
#include "platform/platform.h"
#include "status_error.h"

namespace kardo {
namespace {

// Restored bytes per archive byte, as zstd -l shows it.
std::string ratio(std::uint64_t restored, std::uint64_t compressed) {
  char b[32];
  // Nothing compressed shows as 0.000 instead of dividing by zero; 3000 bytes restored from 1000
  // show as 3.000.
  std::snprintf(b, sizeof b, "%.3f", compressed == 0 ? 0.0 : double(restored) / double(compressed));
  return b;
}

// With three members, 3 checked gives XXH3, 0 gives none, and 1 or 2 give some.
const char* check_of(std::uint64_t checked, std::uint64_t members) {
  return checked == members ? "XXH3" : checked == 0 ? "none" : "some";
}

// The widths repeat those of the heading in run_list; change both together or the columns drift
// apart. members is text so that a member's row can leave that column blank.
void print_row(const char* members, std::uint64_t records, std::uint64_t compressed, std::uint64_t restored,
               const char* check, const std::string& name) {
  std::fprintf(console(), "%7s  %7" PRIu64 "  %14" PRIu64 "  %14" PRIu64 "  %6s  %-5s  %s\n", members,
               records, compressed, restored, ratio(restored, compressed).c_str(), check, name.c_str());
}

}  // namespace

int run_list(std::span<const char* const> names) {
  std::fprintf(console(), "%7s  %7s  %14s  %14s  %6s  %-5s  %s\n", "Members", "Records", "Compressed",
               "Restored", "Ratio", "Check", "Name");
  ArchiveListing total;
  std::uint64_t members = 0;
  std::uint64_t listed = 0;
  int status = 0;
  for (const char* name : names) {
    // "-": standard input, when it is a file (listing reads at offsets).
    const bool standard = is_standard_stream(name);
    // For "-" the handle holds -1 and owns nothing, so standard input is not closed when this turn
    // of the loop ends.
    const FileHandle file(standard ? -1 : platform::open_for_reading(name));
    const int in = standard ? platform::kStdin : file.get();
    ArchiveListing l;
    // A failed open leaves st at ok, so the tests below must look at in as well.
    const Status st = in >= 0 ? list_archive(in, l) : Status::ok;
    if (in < 0 || st != Status::ok) {
      const ErrorPair e = in >= 0 ? error_of(st, FE_UNCOMPRESS) : ErrorPair{-1, SE_OPEN};
      std::fprintf(console(), "%s: %s\n", name, cause_message(e.func, e.sys));
      // Stays set for the rest of the run. The remaining names are still listed, and the failed
      // one adds nothing to the totals.
      status = -1;
      continue;
    }
    print_row(std::to_string(l.members.size()).c_str(), l.records, l.compressed, l.restored,
              check_of(l.checked, l.members.size()), name);
    // An appended archive: a line for each member below it.
    for (std::size_t i = 0; l.members.size() > 1 && i < l.members.size(); ++i) {
      const MemberListing& m = l.members[i];
      // Members are numbered from 1 for the reader, while i counts from 0.
      print_row("", m.records, m.compressed, m.restored, m.check ? "XXH3" : "none",
                "  member " + std::to_string(i + 1) + " at " + std::to_string(m.at));
    }
    ++listed;
    members += l.members.size();
    total.records += l.records;
    total.compressed += l.compressed;
    total.restored += l.restored;
    total.checked += l.checked;
  }
  if (names.size() > 1) {
    std::fprintf(console(), "%s\n", std::string(77, '-').c_str());
    // The ratio comes from the summed sizes, not from the rows' ratios: 100 bytes restoring to 300
    // and 300 restoring to 300 give 600 / 400 = 1.500, not the mean 2.000. The file count covers
    // only the archives that could be listed.
    print_row(std::to_string(members).c_str(), total.records, total.compressed, total.restored,
              check_of(total.checked, members), std::to_string(listed) + (listed == 1 ? " file" : " files"));
  }
  return status;
}

}  // namespace kardo
