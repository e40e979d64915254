// PTT_DCHECK: invariant and thread-affinity checks, active when PTT_DCHECKS is on.
// A failed check logs one error line, flushes the log and aborts. Release builds pay nothing
// (the condition is not evaluated).
#pragma once

namespace ptt {

[[noreturn]] void dcheck_failed(const char* cond, const char* file, int line);

}  // namespace ptt

#if PTT_DCHECKS
#define PTT_DCHECK(cond) ((cond) ? (void)0 : ::ptt::dcheck_failed(#cond, __FILE__, __LINE__))
#else
// sizeof keeps names used only in checks "used" without evaluating anything.
#define PTT_DCHECK(cond) ((void)sizeof(!(cond)))
#endif
