// The two stream drivers: a file in, block records out, and back.
#pragma once

namespace kardo {

// Reads input (positioned at its start) block by block and writes one block
// record per block to output (positioned at offset 16). Prints progress and
// a summary. Up to `workers` blocks are coded at once (1: everything in
// this thread); the archive is the same for every count. 0 on success, -1
// with the pending error pair set on failure.
int compress(int input, int output, unsigned workers = 1);

// Reads the block records of input (positioned at offset 16) and writes the
// decoded bytes to output. 0 on success, -1 with the pending error pair set
// on failure, including any damaged or truncated record. `workers` as for
// compress.
int uncompress(int input, int output, unsigned workers = 1);

}  // namespace kardo
