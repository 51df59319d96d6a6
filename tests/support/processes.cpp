/*
 * Probes the pid with signal 0, then reads its state from procfs.
 */
#include "support/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace test_support {

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  const std::string stat(buf, static_cast<std::size_t>(n));
  // A command name may contain ')', so the last one counts: in "7 (a)) Z" it is at 5 and the state
  // at 7.
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

}  // namespace test_support
