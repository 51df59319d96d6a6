// Percent-encoding of one URL path segment: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~)
// becomes %XX with upper-case hex, so "/" and "?" cannot change where a request goes.
#pragma once

#include <string>
#include <string_view>

namespace runtime::url {

enum class DotSegments {
  keep,    // "." and ".." stay as they are (the peer takes the segment as a name)
  escape,  // "." -> "%2E", ".." -> "%2E%2E": a client or proxy would otherwise resolve them away
};

std::string encode_path_segment(std::string_view text, DotSegments dots = DotSegments::keep);

}  // namespace runtime::url
