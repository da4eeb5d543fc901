// Children that end with the process that started them. A worker or tool
// that runs on after its parent ended (SIGKILL, a crash, an ending whose
// clean-up could not reach it) would go on working for nobody and write its
// output after the run ended; the kernel's parent-death signal ends it
// instead, however the parent ends.
#pragma once

#include <sys/types.h>

namespace qel {

// In a child just forked from `parent` (its id read before the fork), once
// its signal mask and dispositions are those it runs (or execs) with:
// asks the kernel for SIGTERM (SIGKILL where the child ignores or blocks
// SIGTERM) once the parent thread ends, so the child ends then too, after
// its own clean-up where it has one. A parent already gone
// before the request ends the child at once (status 128 + SIGTERM). The
// signal comes when the thread that forked ends: fork from a thread that
// outlives the child. System calls only.
void end_with_parent(pid_t parent) noexcept;

}  // namespace qel
