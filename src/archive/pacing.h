// How the restore paths read a record's body while it is decoded, and how
// often writers look at the coder they wait for.
#pragma once

#include <chrono>
#include <cstddef>

namespace kardo {

// A record's body is read in pieces while a worker decodes it: the first
// small, so that decoding starts at once, the later ones large enough that
// reading costs few calls and small enough that the decoder seldom waits.
inline constexpr std::size_t kFirstPiece = 64 * 1024;
inline constexpr std::size_t kPiece = 512 * 1024;

// How often a writer looks at the block being decoded for more of it that
// is final, while it waits for that block.
inline constexpr std::chrono::microseconds kPartInterval{500};

// How much of a block's final start a writer on the caller's thread lets
// gather while the input still comes, before it writes it.
inline constexpr std::size_t kCallerPart = std::size_t{8} << 20;

// How long a one-block writer sleeps when its coder has nothing new for
// it. A writer that spins takes the memory bandwidth and the core the coder
// needs; coding publishes its progress a few times a millisecond.
inline constexpr auto kWriterNap = std::chrono::microseconds(200);

}  // namespace kardo
