// The HTTP relay between one browser connection and one web app on this PC
// (a loopback port, or a named pipe: a Unix socket in the user's pipe
// folder). Both directions are read with the engine's HTTP message layer,
// as the SSH proxy reads them: every request head is judged before it goes
// on, and the app gets a head written from what was read; every answer head
// is read and written anew for the browser, so the browser reads exactly the
// answers the relay read. Exchanges go one at a time: the next request is
// read once the answer to the last one is whole, an answer that comes when
// none was asked for ends the connection, and the connection turns raw only
// when the app switches protocols (101) for a request that asked it to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tc/local_failures.hpp"
#include "tc/unique_fd.hpp"
#include "tovelssh/http_message.h"

namespace tc {

// The app the requests of a connection go to.
struct AppDestination {
  std::string host;  // as the requests name it, lower case (an IPv6 literal without brackets)
  std::uint16_t port = 0;
  // An app on a pipe: addressed as localhost, the page keeping its pipe host
  // name (the head writers translate the fields that name either).
  bool socket_app = false;
};

// What becomes of one request head.
struct RequestVerdict {
  enum Kind {
    pass,    // goes to the app
    refuse,  // `answer` goes to the browser, and the connection ends
    drop,    // the connection ends unanswered (a kept connection that ended: the browser asks again)
    tunnel,  // the first request of a connection, a CONNECT: the caller opens the tunnel
  };
  Kind kind = pass;
  std::string path;            // pass: the target in origin form
  AppDestination destination;  // pass: the app (one for the whole connection)
  std::string answer;          // refuse
};

// Judges a request; `first` for the first request of the connection.
using RequestJudge = std::function<RequestVerdict(const TovelSSHHTTPHeadInfo& head, bool first)>;

// Connects the app, for the first request that passes; throws a sentence.
using AppConnector = std::function<UniqueFd()>;

struct RelayOptions {
  // The browser's connection to the proxy itself (not a tunnel): a first
  // request the proxy cannot read is answered with a 502 page and its sentence.
  bool proxy_connection = false;
};

// How a relay ended: when the first request was a CONNECT the judge sent to
// a tunnel, its target and the bytes the browser sent after its head.
struct RelayEnd {
  bool tunnel = false;
  std::string target;
  std::string rest;
};

// Serves the browser connection from `first` (bytes already received) on,
// until either side ends it. The app is `app` (not owned), or the one
// `connect` makes for the first request that passes (owned by the relay).
// Closes neither descriptor given.
RelayEnd relay_http(int browser, const RequestJudge& judge, const AppConnector& connect, const RelayOptions& options,
                    std::string first = {}, int app = -1);

// One transfer on the app's connection: waits at most 30 s for a write and
// 300 s for a read, or until `cancel` (an eventfd, or -1) is signalled.
// Returns the bytes moved; 0 is the end of the stream on a read. Throws
// "Named pipe I/O timed out.", "Named pipe I/O failed." or "Named pipe
// disconnected.".
std::uint32_t pipe_io(int pipe, void* buffer, std::uint32_t count, bool write, int cancel);

}  // namespace tc
