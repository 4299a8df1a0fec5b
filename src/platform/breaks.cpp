#include "platform/breaks.h"

#include <csignal>

#include "platform/program_exit.h"

namespace {
CancelRequest BreakFlag;

extern "C" void OnBreakSignal(int) { BreakFlag.Request(); }
}  // namespace

const CancelRequest& ProcessBreak() { return BreakFlag; }

void InstallBreakHandlers() {
  struct sigaction action {};
  action.sa_handler = OnBreakSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked key read returns to notice the break
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal breaks off too, unless the run was started to outlive
  // it (nohup leaves SIGHUP ignored).
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

bool BreakRequested() { return BreakFlag.Requested(); }
void RequestBreak() { BreakFlag.Request(); }
void ClearBreak() { BreakFlag.Clear(); }

void CheckBreak() {
  if (BreakFlag.Requested()) {
    BreakFlag.Clear();  // the exit path may write to the console itself
    throw ProgramExit(ExitUserBreak);
  }
}
