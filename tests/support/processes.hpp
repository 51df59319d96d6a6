// Whether a process the test started (or had started) has ended.
#pragma once

#include <sys/types.h>

namespace test_support {

// True when `pid` is gone, or dead and waiting for its reaper (a zombie: it still answers
// kill(pid, 0), and its /proc entry says "Z"). The /proc entry may vanish while it is read; that
// counts as gone too.
bool process_gone(pid_t pid);

}  // namespace test_support
