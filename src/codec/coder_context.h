// How a context takes and gives back its table; the coder that defines a
// table builds its context with these.
#pragma once

#include <kardo/codec.h>

#include <new>

namespace kardo {

// The aligned operator new rather than std::aligned_alloc, which not every
// C runtime has (Windows' lacks it).
template <class Table>
CoderContext<Table>::CoderContext() noexcept
    : table_(static_cast<Table*>(
          ::operator new (sizeof(Table), std::align_val_t{alignof(Table)}, std::nothrow))) {}

template <class Table>
CoderContext<Table>::~CoderContext() {
  ::operator delete (table_, std::align_val_t{alignof(Table)});
}

}  // namespace kardo
