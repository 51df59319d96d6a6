// The process's one lock around every read-change-write of the credential file. Held only for the
// synchronous file work, never across a request to the service.
#pragma once

#include <mutex>

namespace zundra {
std::mutex& credentials_mutex();
}
