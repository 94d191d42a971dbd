// SIGINT and SIGTERM: a run they stop ends at once, with the status that
// the shell shows for the signal (128 + its number), and no summary.
//
// The handler puts the default action back and raises the signal again, so
// the process ends killed by that signal as if no handler were there. What
// the handler adds: a write in progress completes first (an uncaught
// signal cuts a large write to a file short), so every output file ends on
// a whole line and every archive file is whole or absent. Once the run has
// printed its summary it is complete: the signals are ignored from then on,
// so that a run that is done is not recorded as stopped.
//
// Before the run ends, the handler calls the stop hook when one is set
// (the progress line and the metrics file of a stopped run). The hook is
// the one piece of process-wide state here: a signal handler can reach
// nothing else.
#pragma once

namespace corvane {

// Called by the handler with the signal's number and the context given,
// on the thread the signal stopped, with both signals blocked. It must be
// async-signal-safe: no allocation, no locks, only system calls that a
// handler may make.
using StopHook = void (*)(int sig, void* context);

// Sets (or, with nullptr, clears) the hook.
void setStopHook(StopHook hook, void* context);

// Catches SIGINT and SIGTERM, except a signal that was ignored when the
// program started (as a shell does for a background command).
void catchStopSignals();

// From now on SIGINT and SIGTERM are ignored.
void ignoreStopSignals();

}  // namespace corvane
