// A per-thread alternate signal stack, so that a crash handler installed with SA_ONSTACK still
// runs when a thread has overflowed its own stack.
#pragma once

namespace toolkit {

// Gives the calling thread an alternate signal stack unless it already has one (its own or one
// installed by someone else, e.g. a sanitizer runtime). The stack is released when the thread
// ends. Call it first thing in a long-lived thread's body. False when no stack could be set up;
// the thread then works as before, only a stack overflow on it goes unreported.
bool ensure_signal_stack();

}  // namespace toolkit
