/* The HTTP proxy's own answers to a request that never reached its app: the
 * page a browser shows for it, all in one look (a title, a sentence that
 * says what happened and what to do, and a Reload link), and the field that
 * names the failure for a client that shows its own page instead.
 *
 * Client code reads the field "TovelSSH-Proxy-Failure" of a 502 answer:
 *   nothing-listening   nothing answers on the port or socket on the server
 *   server-unreachable  no SSH session to the server could be had
 *   timed-out           the server did not open the channel in time
 *   not-allowlisted     the server's helper refuses a socket off its allowlist
 *   system-allowlist    a system socket is on the account's allowlist alone
 *   forwarding-denied   the SSH server's policy refuses the forwarding
 *   symbolic-link       the helper follows no link another account could change
 *   system-folder-link  a link leads into the server's system run folder
 *   access-not-granted  the sudo password for root's rights was not given
 * and a 403 "Request Blocked" answer carries "blocked". The two link failures
 * name the socket's path without links in "TovelSSH-Proxy-Failure-Path",
 * when the server named it. */
#ifndef TOVELSSH_HTTP_ERROR_PAGES_H
#define TOVELSSH_HTTP_ERROR_PAGES_H

#include "proxy_target.h"

#include <cstdint>
#include <string>

/* What the proxy knows of a failed exchange. */
struct TovelSSHHTTPFailureFacts {
    int status;               /* 403 or 502 (other statuses get no page) */
    uint8_t failure;          /* TOVELSSH_DENIED_* of the attach, 0 when none */
    const TovelSSHProxyTarget *destination;
    const TovelSSHHostPort *request_target;
    std::string real_path; /* the socket's path without links, for a link failure */
};

/* The reason phrase of a failed attach (502 unless said otherwise). */
const char *tovelsshpriv_http_failure_reason(uint8_t failure);

/* Header lines (each ending in CRLF) that name the failure, and the page;
 * both empty for an answer that has neither. */
struct TovelSSHHTTPErrorAnswer {
    std::string fields;
    std::string body;
};
TovelSSHHTTPErrorAnswer tovelsshpriv_http_error_answer(const TovelSSHHTTPFailureFacts &facts, const char *reason);

#endif
