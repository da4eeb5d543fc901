// What a program that serves peers (`parquet_gateway serve`, `qel vault
// serve`, `qel_desktop`, `qel_mcp`) changes about its own process at start,
// and what each child it starts gets back before exec.
//
// A peer that goes away ends its own exchange, never the server. A write to
// a socket or pipe whose reader has gone raises SIGPIPE, which ends the
// process; a server ignores it, so such a write fails with EPIPE (or
// ECONNRESET) and ends that exchange only. A write past the file-size limit
// (RLIMIT_FSIZE, `ulimit -f`) raises SIGXFSZ, which ends the process too; a
// server ignores it as well, so such a write fails with EFBIG like any other
// file that cannot be written. Every client holds descriptors, so a server
// also raises its soft limit of open files to the hard limit. (Its request
// threads, which come and go with bursts, share one heap: every program
// does, by the heap policy its top level sets, heap_policy.h.)
//
// The children of a server run as when started from a shell: a disposition
// of "ignore" survives exec, so SIGPIPE and SIGXFSZ are set back to their
// default action;
// the signal mask is the one the program started with (its helper threads
// block signals a child must not inherit), and so is the soft limit of open
// files (some programs walk every descriptor up to it, or cannot select()
// past 1,024); and only standard input, output and error pass to the child,
// so no socket of the server (its listening one above all) outlives it in a
// child or in what the child starts, such as a browser.
#pragma once

namespace qel {

// Ignores SIGPIPE and SIGXFSZ for the whole process and raises the soft
// limit of open files to the hard limit (left as it is when the system refuses), first noting the
// signal mask and the limit the program started with. Called by a server
// program at start, on its main thread, before it starts any child; later
// calls change nothing.
void prepare_server_process();

// In a child between fork() and exec(): every descriptor above standard
// error made close-on-exec (still open until the exec, for a pipe that
// reports its failure: at once where the kernel can, else by walking the
// descriptors that are open in /proc/self/fd, and only where that cannot be
// read by trying every number up to the soft limit), SIGPIPE and SIGXFSZ
// back to their default action, the program's handlers of the signals that
// end it (interrupts.h) back to the default action before any can run in
// the child, and, once
// prepare_server_process() has run, the signal mask and the soft limit of
// open files back to what the program started with. Plain system calls
// only, nothing that allocates or locks, so the child of a process with
// threads may call it.
void restore_process_for_child() noexcept;

}  // namespace qel
