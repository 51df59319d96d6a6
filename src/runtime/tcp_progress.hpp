// How far a TCP peer has taken what we sent. In a file of its own: the kernel's full tcp_info
// cannot be included next to the C library's smaller one, which Asio brings in.
#pragma once

#include <cstdint>

namespace runtime {

// Bytes of outgoing data the peer has acknowledged on socket `fd`; 0 when the kernel cannot tell.
std::uint64_t tcp_bytes_acked(int fd) noexcept;

}  // namespace runtime
