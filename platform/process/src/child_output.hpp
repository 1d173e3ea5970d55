// The sockets that carry sandboxed children's standard output and error to
// our own standard error (child_output.cpp).
#pragma once

#include "tc/unique_fd.hpp"

namespace tc::platform::detail {

// The child's end of a new socket pair, shut for reading, whose other end is
// copied to our standard error, line by line, until every holder has closed
// it; /dev/null where nothing can be copied; empty (errno set) when neither
// can be made.
UniqueFd child_output();

}  // namespace tc::platform::detail
