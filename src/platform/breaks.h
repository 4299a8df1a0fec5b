#pragma once
// Ctrl-C, SIGTERM and SIGHUP only raise a flag; the program acts on it at its next
// console write, key read or output line. Only the program's main installs
// the handlers; what it runs follows the flag through ProcessBreak.
#include "platform/cancel.h"

void InstallBreakHandlers();
// Set by the handlers; the command line's conversions follow it.
const CancelRequest& ProcessBreak();
bool BreakRequested();
void RequestBreak();  // what the signal handler does; tests call it directly
void ClearBreak();
// Throws ProgramExit(255) when a break is pending.
void CheckBreak();
// A reader of the console that went away (`| head`) must not end the
// conversion: writes to it fail instead, and the console drops them.
void IgnoreBrokenPipes();
