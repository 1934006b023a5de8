// The content trace switch, off for good, for builds without the content
// trace log.
#include <atomic>

std::atomic<bool> uc_debug_enabled_{false};
