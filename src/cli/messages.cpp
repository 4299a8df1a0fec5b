#include "cli/messages.h"
#include <string>
#include "platform/program_exit.h"
// Placeholder until the messages land.
void Messages::PrintMessage(std::string_view text) { if (!Options.Quiet) { Con.Write(text); Con.EndLine(); } }
void Messages::PrintMessageOnOwnLine(std::string_view text) { if (!Options.Quiet && Con.Column() != 0) Con.EndLine(); PrintMessage(text); }
void Messages::ShowBanner() { BannerShown = true; }
void Messages::ShowUsage() { throw ProgramExit(1); }
void Messages::ErrorExit(int code, std::string_view text) { if (!Options.Quiet) Con.WriteErrorLine("Error: " + std::string(text)); throw ProgramExit(code); }
