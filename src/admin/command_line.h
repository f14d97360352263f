// The command lines a run's messages give its user to type: the words
// quoted as the shell takes them back, and the command that closes or
// reverses the period a run was asked for.
#pragma once

#include <string>

#include "host/db/backend.h"
#include "host/host_rows.h"

namespace kvalt {

// A word as the shell takes it back: quoted unless it is plain.
std::string ShellWord(const std::string& w);

// The command that reverses the period as this run was asked to close it
// (`verb` "reverse"), or another of the period's ("close").
std::string ReverseCommand(const Backend& backend, const CloseRequest& q,
                           const char* verb = "reverse");

}  // namespace kvalt
