// What a web app on a named pipe of this PC (a Unix socket in the user's
// pipe folder) accepts from the browser. Such an app has no origin boundary
// of its own: any page the browser shows could send it requests. So each
// request is judged by where it comes from: pages of the app's own owner (or
// of root), the user's own navigation, and clients that send no fetch
// metadata pass; another site's page may only link to it, and anything else
// it sends is refused with "Request Blocked".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tovelssh/http_message.h"

namespace tc {

// Whether a page of this origin ("http://host[:port]", as sent or as taken
// from the start of a Referer) may use the app.
using OriginCheck = std::function<bool(std::string_view origin)>;

// Whether a request for a pipe app passes: its method, its head's fields
// and the rule's two settings (the origin check, and whether a request
// with no usable origin and no Sec-Fetch-Site counts as allowed).
bool pipe_request_allowed(std::string_view method, const TovelSSHHTTPField* fields, std::size_t field_count,
                          const OriginCheck& origin_check, bool permissive);

// What the pipe's "Request Blocked" page says.
inline constexpr char pipe_blocked_sentence[] =
    "This request came from a page that may only open this app as a link. Only pages served from apps with the "
    "same owner, or from root or administrator apps, can load resources from it or send it other requests.";

// The answer that refuses a request with this status: a 403 "Request
// Blocked" page with this sentence (the pipe's when null), marked as the
// proxy's own (tc/local_failures.hpp), or an empty 400, 431 or 500.
std::string pipe_refusal_response(int status, const char* blocked_sentence = nullptr);

}  // namespace tc
