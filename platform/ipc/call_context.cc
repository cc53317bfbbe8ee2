/*
 * Keeps, per thread, the caller and chain that a CallScope sets for its lifetime and restores
 * after; callingCredentials() gives that caller, or this process's own credentials when none is
 * set.
 */
#include "ipc/call_context.h"

#include <unistd.h>

namespace platform {
namespace {

thread_local const Credentials* currentCaller = nullptr;
thread_local uint64_t currentChain = 0;

}  // namespace

CallScope::CallScope(const Credentials* caller, uint64_t chain)
    : savedCaller_(currentCaller), savedChain_(currentChain) {
  currentCaller = caller;
  currentChain = chain;
}

CallScope::~CallScope() {
  currentCaller = savedCaller_;
  currentChain = savedChain_;
}

uint64_t currentCallChain() { return currentChain; }

Credentials ownCredentials() {
  Credentials own;
  own.pid = ::getpid();
  own.uid = ::geteuid();
  own.gid = ::getegid();
  // Asked with zero first for the count; the second call's result sizes the list again, and a
  // failure (-1) leaves it empty.
  int count = ::getgroups(0, nullptr);
  if (count > 0) {
    own.groups.resize(static_cast<size_t>(count));
    count = ::getgroups(count, own.groups.data());
    own.groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  return own;
}

Credentials callingCredentials() {
  return currentCaller != nullptr ? *currentCaller : ownCredentials();
}

}  // namespace platform
