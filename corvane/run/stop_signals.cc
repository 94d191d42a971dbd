// SIGINT and SIGTERM: the handler that ends the run with the signal's own
// status, and ignoring them once the run is complete.

#include "stop_signals.h"

#include <atomic>
#include <csignal>

namespace corvane {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// The hook and its context; the context is stored first and read after the
// hook, so that a handler that sees a hook sees its context.
std::atomic<StopHook> stopHook{nullptr};
std::atomic<void*> stopHookContext{nullptr};

// Runs with the signal blocked; the raised signal stays pending until the
// handler returns and then takes its default action.
void endWithSignal(int sig) {
  if (StopHook hook = stopHook.load(); hook != nullptr) hook(sig, stopHookContext.load());
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

}  // namespace

void catchStopSignals() {
  for (int sig : kStopSignals) {
    struct sigaction old = {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction act = {};
    act.sa_handler = endWithSignal;
    sigemptyset(&act.sa_mask);
    for (int other : kStopSignals) sigaddset(&act.sa_mask, other);
    sigaction(sig, &act, nullptr);
  }
}

void setStopHook(StopHook hook, void* context) {
  if (hook == nullptr) stopHook = nullptr;
  stopHookContext = context;
  stopHook = hook;
}

void ignoreStopSignals() {
  for (int sig : kStopSignals) {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(sig, &ign, nullptr);
  }
}

}  // namespace corvane
