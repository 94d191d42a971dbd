// SIGINT and SIGTERM: the handler that ends the run with the signal's own
// status, and ignoring them once the run is complete.

#include "stop_signals.h"

#include <csignal>

namespace corvane {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Runs with the signal blocked; the raised signal stays pending until the
// handler returns and then takes its default action.
void endWithSignal(int sig) {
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

void ignoreStopSignals() {
  for (int sig : kStopSignals) {
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(sig, &ign, nullptr);
  }
}

}  // namespace corvane
