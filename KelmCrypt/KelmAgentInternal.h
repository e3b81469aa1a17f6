// KelmAgent's hooks for the library's own tests. Not part of the public API
// and not exported from the shared library.
#ifndef KELMCRYPT_KELM_AGENT_INTERNAL_H
#define KELMCRYPT_KELM_AGENT_INTERNAL_H

namespace KelmCrypt::detail {

// Returns KelmAgent to its never-accessed state: the next access of any of
// its properties reads the launch daemon's property list again. Thread-safe,
// but callers that still read paths concurrently see either state.
void resetKelmAgentForTesting();

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_KELM_AGENT_INTERNAL_H
