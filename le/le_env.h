// The process environment is shared with hosts (the plug-in) that export variables while
// other threads start sessions: every read of a variable a host may set, and every write,
// happens under this one recursive lock (le_env_lock/le_env_unlock in the C API).
#pragma once

#include <mutex>

namespace le {

std::recursive_mutex& envMutex();

}  // namespace le
