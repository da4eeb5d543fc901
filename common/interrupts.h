// How the program meets the signals that end it, and the temporary files that
// must not survive them. One process-wide facility with two modes:
//
//  - Default (every program unless it asks otherwise): the handler, installed
//    by the first registered temporary path or child's process group, removes
//    every registered path (and folder), passes the signal to every registered group and
//    re-raises the signal, so the program dies of it as if unhandled (status
//    128 + the signal in a shell: `| head` still gives 141). It meets SIGINT,
//    SIGTERM, SIGHUP (a closed terminal or session), SIGQUIT, and SIGPIPE and
//    SIGXFSZ (a write to a pipe whose reader left, a write past the file-size
//    limit), which arrive in the thread that wrote.
//  - Graceful (servers, long-running ingesters): after
//    enable_graceful_interrupts() the first SIGINT, SIGTERM or SIGHUP only
//    records the signal, sets interrupt_requested() and makes interrupt_fd()
//    readable; the program finishes or abandons its work, prints its closing
//    line and returns normally, and the usual unwinding removes its temporary
//    files. A second signal while it shuts down removes every registered path
//    and ends the program by that signal (the impatient "press Ctrl-C twice").
//    SIGQUIT, SIGPIPE and SIGXFSZ end it at once in this mode too, as in the
//    default mode: the first asks for no clean stop, and the others come from
//    a write that cannot go on.
//
// Handlers are installed without SA_RESTART, so a blocking call in the
// receiving thread returns EINTR instead of waiting on. A signal the program
// inherited as ignored (for example SIGHUP under nohup), or that it ignores
// itself before the handlers are installed (a server's SIGPIPE and SIGXFSZ),
// stays ignored.
#pragma once

#include <signal.h>

#include <string>

namespace qel {

// Temporary paths that the handler removes before the program dies of a
// signal (and clean_up_before_abrupt_exit() before it ends otherwise).
// TempFile and AtomicOutput register themselves; other code may register
// paths it creates by other means. A path is registered before anything
// takes its name, under an EndingsHeldOff, so that however the program ends
// in between, on whichever thread, what is made is either never made or
// removed (removing a name that nothing holds yet is harmless). Registering
// installs the handler.
void register_cleanup_path(const std::string& path);
void unregister_cleanup_path(const std::string& path);

// Temporary folders the handler empties and removes before the program dies
// of a signal: the files directly inside (a deeper entry keeps its folder,
// for a later run's sweep, scratch_files.h). TempDir registers itself.
void register_cleanup_folder(const std::string& path);
void unregister_cleanup_folder(const std::string& path);

// Process groups of children started in a group of their own (so no
// terminal's Ctrl-C and no signal sent to this program reaches them) that
// must not outlive the program: before the program dies of one of the
// signals above the handler sends that signal to each registered group, so
// the children end too (and remove their own temporary files). Registering installs the
// handler. Unregister a group once its leader has been waited for.
void register_child_process_group(pid_t group);
void unregister_child_process_group(pid_t group);

// The same for a child that stays in this program's own process group (a
// worker process, which a terminal's Ctrl-C and Ctrl-Z reach with the
// program): a signal sent to the program alone (`kill PID`, a supervisor)
// is passed on to it. Register it (under an EndingsHeldOff, see below)
// before the fork's parent side goes on; unregister it once waited for.
void register_child_process(pid_t pid);
void unregister_child_process(pid_t pid);

// In a child after fork() that goes on without exec (a worker process):
// the paths, folders and children registered so far are its parent's, which
// its own ending must leave alone; the handlers stay as they are.
void forget_registrations_of_parent();

// For an ending that skips the unwinding (std::_Exit once a server left
// request threads running, std::exit, a terminate): what the handler does
// before the program dies of a signal. Waits for temporaries being made
// (EndingsHeldOff), removes every registered path and folder and sends
// SIGTERM to the registered children and groups; from then on no further
// temporary is made (an EndingsHeldOff begun afterwards never returns: the
// program is ending). System calls only; any thread; idempotent enough to
// run twice.
void clean_up_before_abrupt_exit() noexcept;

// Installs the handler in the current mode now (registering a path does it
// too); idempotent.
void install_interrupt_handlers();

// Switches the whole process to the graceful mode and installs its handler.
// Idempotent.
void enable_graceful_interrupts();
bool graceful_interrupts_enabled();

// Back to the default mode, for a program that is graceful in one phase only
// (a reading loop that a signal ends, followed by work a signal must end):
// from now on a signal removes every registered path and ends the program.
// A signal received before stays recorded (interrupt_requested()).
void end_graceful_interrupts();

// True once SIGINT, SIGTERM or SIGHUP has been received (for loops that
// poll).
bool interrupt_requested();

// The signal received first, 0 while none has arrived.
int interrupt_signal();

// Graceful mode: a descriptor that becomes readable when the first signal
// arrives and stays readable, for poll()/select()/event loops beside their
// sockets. Never read from it or close it; an event loop that takes
// ownership of what it watches (Asio's posix::stream_descriptor, waited on
// with async_wait(wait_read)) is given a dup() of it. Servers use this
// instead of installing handlers of their own (such as asio::signal_set),
// which would replace the clean-up of temporary files. RuntimeFailure in
// default mode.
int interrupt_fd();

// Graceful mode: blocks until SIGINT, SIGTERM or SIGHUP arrives (returns at
// once if one already has) and returns its number. RuntimeFailure in default mode.
int wait_for_interrupt();

// Throws Interrupted{signal} once a signal has arrived; for work that stops
// by unwinding.
void throw_if_interrupted();

// While alive, the calling thread blocks SIGINT, SIGTERM, SIGHUP and SIGQUIT;
// threads started meanwhile inherit that mask. Helper threads (pool workers,
// tickers) are started under it so these signals keep reaching the program's
// own threads, where the handlers and the waits above expect them. SIGPIPE
// and SIGXFSZ stay open: they go to the thread whose write raised them.
class InterruptSignalsBlocked {
 public:
  InterruptSignalsBlocked();
  ~InterruptSignalsBlocked();
  InterruptSignalsBlocked(const InterruptSignalsBlocked&) = delete;
  InterruptSignalsBlocked& operator=(const InterruptSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// While alive, the program's ending waits: the handler of a signal that
// ends it, on whatever thread it runs, and clean_up_before_abrupt_exit()
// wait until every EndingsHeldOff has gone (a few seconds at most) before
// they remove the registered paths or signal the registered children; and
// the calling thread takes none of the signals above meanwhile. Making a
// temporary (register its name, then make it) or a child (fork, then
// register it) under one is thus seen whole by any ending: the registration
// is there before the entry is. Begun once the program is ending, the
// constructor never returns (the process ends meanwhile), so nothing new is
// made then. Keep what runs under it short: system calls, no waits, no
// writes (a write's SIGPIPE or SIGXFSZ would be held too).
class EndingsHeldOff {
 public:
  EndingsHeldOff();
  ~EndingsHeldOff();
  EndingsHeldOff(const EndingsHeldOff&) = delete;
  EndingsHeldOff& operator=(const EndingsHeldOff&) = delete;

  // The calling thread's signal mask before this, for a child forked under
  // it that must not keep the signals held.
  const sigset_t& mask_before() const { return previous_; }

 private:
  sigset_t previous_;
};

}  // namespace qel
