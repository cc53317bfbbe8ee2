// What a hosting thread knows about the call it runs: the caller's
// credentials and the call chain, kept per thread.
#pragma once

#include <cstdint>

#include "platform/credentials.h"

namespace platform {

// Sets the calling thread's caller and chain for as long as it lives, and
// puts back what was there before, so that scopes nest (a handler whose
// outgoing call brings a call back to this thread). `caller` null means this
// process itself; it must outlive the scope.
class CallScope {
 public:
  CallScope(const Credentials* caller, uint64_t chain);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const Credentials* savedCaller_;
  uint64_t savedChain_;
};

// The chain of the call that the calling thread runs, 0 outside any.
uint64_t currentCallChain();

// This process's own credentials, as they are now.
Credentials ownCredentials();

}  // namespace platform
