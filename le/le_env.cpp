/*
 * Holds the process-wide environment mutex, built on first use.
 */
#include "le_env.h"

namespace le {

std::recursive_mutex& envMutex() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace le
