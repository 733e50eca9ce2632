// Commands (the openssl tool, mostly) run in a separate process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

struct CommandResult {
  int status;  // exit status; -1 when the command did not exit normally
  std::string output;
};

// Runs a shell command and collects what it writes to its standard output
// (append " 2>&1" to collect its errors too). Throws when no shell starts.
CommandResult runCommand(const std::string& command);

// Runs body in a forked child, which ends with body's result as its exit
// status (98 when it throws) and is killed if the test process ends first.
pid_t spawn(const std::function<int()>& body);

// The child's exit status (128 + the signal when one ended it), or -1 when it
// has not ended within the bound, which only keeps a hang from lasting until
// the test's own timeout.
int exitWithin(pid_t pid, std::chrono::milliseconds bound);

}  // namespace testsupport
