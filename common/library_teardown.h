// Outside libraries whose own teardown at exit the process must not run.
// Arrow's shared library carries the allocators it bundles (mimalloc and
// jemalloc) and sets them up when it is loaded, whichever memory pool the
// program then uses: where that set-up found no room to map (an
// address-space limit), mimalloc's teardown at exit touches what it never
// mapped and the process dies of a segmentation fault after its run has
// ended, its status and its line lost. run_top_level ends such a process
// itself once its own clean-up is done (program_top_level.h).
#pragma once

namespace qel {

// Whether one of those libraries is loaded in this process now: linked into
// the program or brought in by a module. Never throws.
bool unsafe_library_teardown_loaded() noexcept;

}  // namespace qel
