// The descendants of this process, for an init process's duties.
//
// `list_descendants()` reads the process table (/proc) and returns every
// process whose chain of parents leads to this process: children first, then
// grandchildren and so on (breadth first, each generation in pid order).
// `kill_process(pid)` sends SIGKILL to one listed process.
//
// Failures are `ProcessTreeError`s; `NoSuchProcess` and `AccessDenied` name
// the two that callers tell apart. A process that vanishes while the table is
// read is simply left out.
//
// Thread-safety: both functions may be called from any thread; they keep no
// state.
#pragma once

#include <sys/types.h>

#include <vector>

#include "runtime/errors.h"

namespace runtime {

class ProcessTreeError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "Error"; }
};

class NoSuchProcess : public ProcessTreeError {
 public:
  using ProcessTreeError::ProcessTreeError;
  const char* kind() const noexcept override { return "NoSuchProcess"; }
};

class AccessDenied : public ProcessTreeError {
 public:
  using ProcessTreeError::ProcessTreeError;
  const char* kind() const noexcept override { return "AccessDenied"; }
};

// Every descendant of the calling process. Throws ProcessTreeError when the
// process table cannot be read.
std::vector<pid_t> list_descendants();

// Sends SIGKILL to `pid`. Throws NoSuchProcess when it does not exist,
// AccessDenied when the system refuses, ProcessTreeError otherwise.
void kill_process(pid_t pid);

}  // namespace runtime
