// The pipes that carry sandboxed children's standard output and error to
// our own standard error (child_output.cpp).
#pragma once

#include "tc/unique_fd.hpp"

namespace tc::platform::detail {

// The write end of a new pipe whose other end is copied to our standard
// error, line by line, until every writer has closed it; /dev/null where no
// pipe can be made; empty when neither can be opened.
UniqueFd child_output();

}  // namespace tc::platform::detail
