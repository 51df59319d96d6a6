/*
 * Reads one counter from the kernel's TCP state of a socket.
 */
#include "runtime/tcp_progress.hpp"

#include <netinet/in.h>
#include <linux/tcp.h>

#include <cstddef>
#include <sys/socket.h>

namespace runtime {

std::uint64_t tcp_bytes_acked(int fd) noexcept {
  struct tcp_info info {};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  // Kernels that predate this field report a shorter size, leaving it unfilled.
  if (size < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return 0;
  return info.tcpi_bytes_acked;
}

}  // namespace runtime
