// The runs of a command line with several names.
#pragma once

#include <functional>
#include <span>

namespace kardo {

struct RecordAreas;

// What one name's run needs to know: the name, the blocks it may code at
// once, whether to print the line naming it first, and the areas of the
// runs before it on the same thread (for a small file's record).
using RunOne = std::function<int(const char* name, unsigned workers, bool named, RecordAreas& areas)>;

// Where a run writes, besides reading its name: nothing (test), the name
// with ".krd" (compress), the name less its last four characters (restore).
enum class Writes { nothing, name_krd, name_less_four };

// Runs every name, as one run after another would: the same files, and the
// same console output in the order of the names, each run's output whole,
// headed by a line naming its file when there are several names. Files of
// at most one block whose names reach no other run's files are coded side
// by side, up to four at once, sharing the workers; every other run (a larger
// file, a run whose names meet an earlier run's, a name that is not a plain
// file) waits for those before it and has all the workers. The status is
// -1 when any run failed.
int run_names(std::span<const char* const> names, Writes writes, unsigned workers, const RunOne& run);

}  // namespace kardo
