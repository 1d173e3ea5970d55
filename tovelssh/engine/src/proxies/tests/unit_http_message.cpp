// The HTTP message layer every proxy reads and writes with: what it reads of
// a stream (the same whether the bytes come at once or one by one), what it
// refuses, and the heads it writes from what it read.
#include <gtest/gtest.h>

#include <tovelssh/http_message.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Everything a reader reported, as text: "head <status or method> <target>
// [fields]", "body <bytes>", "end [trailers]", then how the read ended.
struct Events {
  // Grows one line per event, each closed by a newline, so a whole run compares as one string. A
  // body that never reaches its end event is not in here unless read_stream adds it at the end of
  // the stream.
  std::string text;
  // The reader may hand a body over in other pieces when its input is split in another way.
  // Gathering them here first makes "abc" read as "body abc" whether it came in one call or in
  // three.
  std::string body;  // pieces of body so far, told as one
  // Given for each head of the stream alike, interim answers included, as the recorder does not
  // look at the head before answering.
  int decision = TOVELSSH_HTTP_GO_ON;  // what head answers
};

// Each field brings its own leading space, so an empty list gives an empty string and the caller's
// "head ..." or "end" stands alone. Names and values are taken by pointer and length, which keeps
// a byte such as NUL visible instead of cutting the text there.
std::string fields_of(const TovelSSHHTTPField* fields, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += " " + std::string(fields[i].name, fields[i].name_length) + "=" +
           std::string(fields[i].value, fields[i].value_length);
  }
  return out;
}

// The three callbacks in the order head, body, end. They capture nothing, as they have to convert
// to plain function pointers, so what they record travels through the context, which must be an
// Events.
const TovelSSHHTTPReadHandler kRecorder{
    [](void* context, const TovelSSHHTTPHeadInfo* head) {
      auto* events = static_cast<Events*>(context);
      // A request shows its method and an answer its status. The target slot of an answer carries
      // the reason phrase, which is why a 200 is expected as "head 200 OK".
      events->text += "head " + (head->request ? std::string(head->method) : std::to_string(head->status)) + " " +
                      std::string(head->target, head->target_length) + fields_of(head->fields, head->field_count) +
                      (head->chunked ? " chunked" : "") + (head->upgrade ? " upgrade" : "") + "\n";
      return events->decision;
    },
    [](void* context, const char* bytes, size_t length) {
      static_cast<Events*>(context)->body.append(bytes, length);
      return static_cast<int>(TOVELSSH_HTTP_GO_ON);
    },
    [](void* context, const TovelSSHHTTPField* trailers, size_t count) {
      auto* events = static_cast<Events*>(context);
      // The exchange empties the body as it is written, so the next message on the same stream
      // starts with none. An empty body gets no line, so a length of 0 and no body at all read the
      // same.
      if (!events->body.empty()) events->text += "body " + std::exchange(events->body, {}) + "\n";
      events->text += "end" + fields_of(trailers, count) + "\n";
      return static_cast<int>(TOVELSSH_HTTP_GO_ON);
    }};

// The capital END is the result of a read call, while the recorder's "end" is the handler being
// told, so an interim answer can show the second without the first. The default also takes in any
// value not listed.
const char* result_name(int result) {
  switch (result) {
    case TOVELSSH_HTTP_READ_MORE: return "more";
    case TOVELSSH_HTTP_READ_END: return "END";
    case TOVELSSH_HTTP_READ_SWITCHED: return "SWITCHED";
    case TOVELSSH_HTTP_READ_STOPPED: return "STOPPED";
    default: return "FAILED";
  }
}

// Reads the stream in pieces of `piece` bytes until it ends a message (or
// all of it, with the end of the stream after), and says what came and how
// the reading ended; messages that end are read on from the next byte.
std::string read_stream(bool requests, const std::string& stream, size_t piece, int decision = TOVELSSH_HTTP_GO_ON,
                        bool eof = false) {
  Events events;
  events.decision = decision;
  TovelSSHHTTPReader* reader = tovelssh_http_reader_create(requests, &kRecorder, &events);
  // Bytes fed but not yet taken. The reader may leave some of its input, and those must be offered
  // again in front of what follows, so only the taken part is erased after each call.
  std::string held;
  size_t at = 0;
  for (;;) {
    size_t taken = 0;
    // The first call comes before any byte is fed and has to answer "more" on empty input. The
    // reported count matters even when a message ends, because it marks where the next one begins.
    const int result = tovelssh_http_read(reader, held.data(), held.size(), &taken);
    held.erase(0, taken);
    if (result == TOVELSSH_HTTP_READ_END) {
      events.text += "END\n";
      // Bytes left after a message are read before more are fed. Without this, two requests fed at
      // once would reach the end-of-stream check below with the second still held and never read.
      if (!held.empty()) continue;
    } else if (result != TOVELSSH_HTTP_READ_MORE) {
      // Tells whether anything follows the point where reading stopped, in hand or not yet fed.
      // Fed whole, the bytes after a CONNECT are in held; fed singly, held is empty but at is
      // short of the size, and both give "+rest". A failure never carries the mark.
      const bool rest = result != TOVELSSH_HTTP_READ_FAILED && !(held.empty() && at == stream.size());
      events.text += std::string(result_name(result)) + (rest ? " +rest" : "") + "\n";
      tovelssh_http_reader_free(reader);
      return events.text;
    }
    // Checked after the read, so the last piece fed is still read. It also comes before the piece
    // size is used: for an empty stream check passes a piece of 0, which would otherwise add
    // nothing for ever.
    if (at == stream.size()) break;
    // The last piece may be shorter: 10 bytes in pieces of 4 are fed as 4, 4 and 2.
    const size_t n = std::min(piece, stream.size() - at);
    held.append(stream, at, n);
    at += n;
  }
  if (eof) {
    const int result = tovelssh_http_read_eof(reader);
    // A body that runs to the end of the stream is written by the end callback, ahead of its "end"
    // line, and leaves nothing here. One cut short gets no end callback, so the bytes that did
    // arrive are added here: "body all", then "eof FAILED".
    if (!events.body.empty()) events.text += "body " + std::exchange(events.body, {}) + "\n";
    events.text += std::string("eof ") + result_name(result) + "\n";
  }
  tovelssh_http_reader_free(reader);
  return events.text;
}

struct Case {
  const char* name;
  // A std::string rather than a C string, so that a case can hold a NUL when it is built with an
  // explicit length.
  std::string stream;
  std::string read;  // what the reader reports
};

// Every case reads alike at once and a byte at a time.
void check(bool requests, const std::vector<Case>& cases, bool eof = false) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_stream(requests, c.stream, c.stream.size(), TOVELSSH_HTTP_GO_ON, eof), c.read);
    // Pieces of one byte put a split at each possible place: between CR and LF, inside a field
    // name, inside a chunk size. The expected text is the same as above, so no result may depend
    // on the split.
    EXPECT_EQ(read_stream(requests, c.stream, 1, TOVELSSH_HTTP_GO_ON, eof), c.read);
  }
}

TEST(HttpMessage, RequestsAreReadStrictly) {
  // A bare "FAILED" means that the head was refused before the handler saw it. The two refused
  // trailers come after a head already told, so that line stays. White space around a value is
  // dropped: "X:  b \t" is told as "X=b". The NUL case gives its length, 16 for the request line,
  // 6 for the field and 4 for the line ends, since a C string would stop at the NUL.
  check(true, {
      {"two requests of a kept connection",
       "GET /a HTTP/1.1\r\nHost: app\r\nX:  b \t\r\n\r\nPOST /b HTTP/1.1\r\nHost: app\r\nContent-Length: 3\r\n\r\nabc",
       "head GET /a Host=app X=b\nend\nEND\nhead POST /b Host=app Content-Length=3\nbody abc\nend\nEND\n"},
      {"a chunked body with trailers",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
       "head POST / Transfer-Encoding=chunked chunked\nbody abc\nend X-Sum=1\nEND\n"},
      {"a trailer that frames", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 5\r\n\r\n",
       "head POST / Transfer-Encoding=chunked chunked\nFAILED\n"},
      {"a trailer with the proxy's credentials",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nProxy-Authorization: Basic eA==\r\n\r\n",
       "head POST / Transfer-Encoding=chunked chunked\nFAILED\n"},
      {"an upgrade", "GET /ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n\x81\x00",
       "head GET /ws Connection=keep-alive, Upgrade Upgrade=websocket upgrade\nend\nSWITCHED +rest\n"},
      {"an Upgrade field alone asks nothing", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
       "head GET / Upgrade=websocket\nend\nEND\n"},
      {"CONNECT", "CONNECT app:443 HTTP/1.1\r\nHost: app:443\r\n\r\n\x16\x03\x01",
       "head CONNECT app:443 Host=app:443\nend\nSWITCHED +rest\n"},
      {"CONNECT with a body", "CONNECT app:443 HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", "FAILED\n"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "FAILED\n"},
      {"HTTP/1.0 CONNECT", "CONNECT app:443 HTTP/1.0\r\n\r\n", "head CONNECT app:443\nend\nSWITCHED\n"},
      {"a lone LF", "GET / HTTP/1.1\nHost: app\r\n\r\n", "FAILED\n"},
      {"LF LF", "GET / HTTP/1.1\n\n", "FAILED\n"},
      {"a lone CR", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", "FAILED\n"},
      {"a NUL", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), "FAILED\n"},
      {"white space before a colon", "GET / HTTP/1.1\r\nHost : app\r\n\r\n", "FAILED\n"},
      {"Transfer-Encoding: ,", "POST / HTTP/1.1\r\nTransfer-Encoding: ,\r\n\r\n", "FAILED\n"},
      {"Transfer-Encoding: ,chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n", "FAILED\n"},
      {"gzip, chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "FAILED\n"},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "FAILED\n"},
      {"chunked and a length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", "FAILED\n"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", "FAILED\n"},
      {"a length that is no number", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", "FAILED\n"},
      {"Connection naming a framing field", "GET / HTTP/1.1\r\nConnection: content-length\r\n\r\n", "FAILED\n"},
  });
}

TEST(HttpMessage, AnswersAreReadAsBrowsersReadThem) {
  // Interim answers tell a head and an end but do not end the read, which goes on to the final
  // answer in the same call. After the 304 the four bytes "HTTP" are not taken as its body in
  // spite of the length: they are held as the start of a next message, and being incomplete they
  // add no line.
  check(false, {
      {"an interim answer, then the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "head 100 Continue\nend\nhead 200 OK Content-Length=2\nbody ok\nend\nEND\n"},
      {"an interim answer's length is no body",
       "HTTP/1.1 103 Early Hints\r\nContent-Length: 4\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "head 103 Early Hints Content-Length=4\nend\nhead 200 OK Content-Length=0\nend\nEND\n"},
      {"nor a 304's", "HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\nHTTP",
       "head 304 Not Modified Content-Length=4\nend\nEND\n"},
      {"nor a 204's", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n",
       "head 204 No Content Content-Length=4\nend\nEND\n"},
      {"100 ended by LF LF", "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "FAILED\n"},
      {"a status line ended by LF", "HTTP/1.1 200 OK\nContent-Length: 0\r\n\r\n", "FAILED\n"},
      {"a 101 ends HTTP", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nraw",
       "head 101 Switching Protocols Upgrade=websocket Connection=Upgrade\nend\nSWITCHED +rest\n"},
      {"even one that names no protocol", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "head 101 Switching Protocols\nend\nSWITCHED\n"},
      {"a chunked answer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "head 200 OK Transfer-Encoding=chunked chunked\nbody ok\nend\nEND\n"},
      {"Transfer-Encoding: ,", "HTTP/1.1 200 OK\r\nTransfer-Encoding: ,\r\n\r\nabc", "FAILED\n"},
      {"Transfer-Encoding: gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", "FAILED\n"},
      {"a reason with a NUL", std::string("HTTP/1.1 200 O\0K\r\nContent-Length: 0\r\n\r\n", 37), "FAILED\n"},
      {"a status of two digits", "HTTP/1.1 99 OK\r\nContent-Length: 0\r\n\r\n", "FAILED\n"},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", "FAILED\n"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "head 200 OK Content-Length=0\nend\nEND\n"},
  });
  // An answer that runs to the end of its stream ends with it; one cut short fails.
  check(false,
        {
            {"to the end", "HTTP/1.1 200 OK\r\n\r\nall", "head 200 OK\nbody all\nend\neof END\n"},
            {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nall", "head 200 OK Content-Length=9\nbody all\neof FAILED\n"},
            {"nothing", "", "eof more\n"},
        },
        true);
  // The answer to a HEAD request has no body whatever its fields say.
  EXPECT_EQ(read_stream(false, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", 100, TOVELSSH_HTTP_NO_BODY),
            "head 200 OK Content-Length=9\nend\nEND\n");
}

TEST(HttpMessage, HeadsHaveLimits) {
  const auto with_value = [](size_t length) {
    // The target "/" and the name "X" count one byte each, so a value of 65534 makes exactly 65536
    // and is still read.
    return "GET / HTTP/1.1\r\nX: " + std::string(length, 'a') + "\r\n\r\n";
  };
  // The target, names and values of a head: 65536 bytes.
  EXPECT_EQ(read_stream(true, with_value(65536 - 2), 4096).substr(0, 5), "head ");
  // One byte more makes 65537. The stream comes in pieces of 4096, so the sum has to be kept
  // across calls.
  EXPECT_EQ(read_stream(true, with_value(65536 - 1), 4096), "FAILED\n");
  std::string many = "GET / HTTP/1.1\r\n";
  // The names X0 to X256 and their one-byte values come to 1175 bytes, far below the byte limit,
  // so this failure can only come from the number of fields.
  for (int i = 0; i < 257; ++i) many += "X" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(read_stream(true, many + "\r\n", 4096), "FAILED\n");
}

// A handler that stops or refuses: the reader stops where it was told.
TEST(HttpMessage, HandlersStopAndRefuse) {
  const std::string two = "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  // A stop leaves the first request without its "end", and the second request still unread after
  // it.
  EXPECT_EQ(read_stream(true, two, two.size(), TOVELSSH_HTTP_STOP), "head GET /a\nSTOPPED +rest\n");
  EXPECT_EQ(read_stream(true, two, two.size(), TOVELSSH_HTTP_REFUSE), "head GET /a\nFAILED\n");

  // After a refused switch the stream is read as HTTP again.
  Events events;
  // The reader is driven by hand here because read_stream frees its reader as soon as a switch is
  // reported, and this test has to go on with the same one.
  TovelSSHHTTPReader* reader = tovelssh_http_reader_create(true, &kRecorder, &events);
  const std::string upgrade = "GET / HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
  size_t taken = 0;
  EXPECT_EQ(tovelssh_http_read(reader, upgrade.data(), upgrade.size(), &taken), TOVELSSH_HTTP_READ_SWITCHED);
  // The switched state holds: offering the bytes after the head again reads none of them as HTTP.
  // The count may be left out with a null pointer.
  EXPECT_EQ(tovelssh_http_read(reader, upgrade.data() + taken, upgrade.size() - taken, nullptr),
            TOVELSSH_HTTP_READ_SWITCHED);
  tovelssh_http_reader_keep_reading(reader);
  size_t more = 0;
  // Starts at the same offset as the call before it. Together with the sum below this shows that
  // the refused switch neither lost nor skipped a byte.
  EXPECT_EQ(tovelssh_http_read(reader, upgrade.data() + taken, upgrade.size() - taken, &more), TOVELSSH_HTTP_READ_END);
  EXPECT_EQ(taken + more, upgrade.size());
  EXPECT_NE(events.text.find("head GET /next"), std::string::npos) << events.text;
  tovelssh_http_reader_free(reader);
}

// Reads one head of a stream for the writers.
struct OneHead {
  // Kept as long as this object, because head is used after the callback has returned. A writer
  // must therefore be done before the OneHead goes out of scope.
  TovelSSHHTTPReader* reader = nullptr;
  const TovelSSHHTTPHeadInfo* head = nullptr;
  explicit OneHead(bool request, const std::string& bytes) {
    const TovelSSHHTTPReadHandler handler{[](void* context, const TovelSSHHTTPHeadInfo* info) {
                                            static_cast<OneHead*>(context)->head = info;
                                            // Stopping at the head means that no body or end is
                                            // ever reported, which is why those two callbacks may
                                            // be null.
                                            return static_cast<int>(TOVELSSH_HTTP_STOP);
                                          },
                                          nullptr, nullptr};
    reader = tovelssh_http_reader_create(request, &handler, this);
    size_t taken = 0;
    // An EXPECT, since the fatal ASSERT forms return from the function and cannot be used in a
    // constructor. If the read fails earlier, head stays null, and the helpers below check for
    // that.
    EXPECT_EQ(tovelssh_http_read(reader, bytes.data(), bytes.size(), &taken), TOVELSSH_HTTP_READ_STOPPED) << bytes;
  }
  ~OneHead() { tovelssh_http_reader_free(reader); }
};

// The sink for the head writers, with a std::string as context. It reports success each time, so a
// "!" from the helpers is the writer's own refusal and not a failed write.
bool append(void* context, const char* bytes, size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return true;
}

std::string request_head(const std::string& bytes, const std::string& path, const TovelSSHHTTPDestination& to) {
  OneHead read(true, bytes);
  std::string out;
  // Both a head that was not read and a refusal by the writer give "!", which no written head can
  // equal. Whatever was already appended is dropped with it.
  if (read.head == nullptr ||
      !tovelssh_http_write_request_head(read.head, path.data(), path.size(), &to, append, &out))
    return "!";
  return out;
}

std::string answer_head(const std::string& bytes, const TovelSSHHTTPExchange& exchange, bool* chunked = nullptr) {
  OneHead read(false, bytes);
  const TovelSSHHTTPDestination to{"app", 3, 8080, false};
  std::string out;
  bool body_chunked = false;
  if (read.head == nullptr ||
      !tovelssh_http_write_answer_head(read.head, &exchange, &to, append, &out, &body_chunked))
    return "!";
  // Set only on success, so after a "!" the caller's flag still holds the value of an earlier
  // call.
  if (chunked != nullptr) *chunked = body_chunked;
  return out;
}

TEST(HttpMessage, RequestHeadsAreWrittenFromWhatWasRead) {
  const TovelSSHHTTPDestination app{"127.0.0.1", 9, 3000, false};
  // The Host comes from the destination, not from the "evil" that was sent, and the target from
  // the path argument. X-Hop goes because Connection names it; the proxy fields, Keep-Alive and TE
  // go as well, which leaves Accept.
  EXPECT_EQ(request_head("GET http://127.0.0.1:3000/a?b HTTP/1.1\r\nHost: evil\r\nProxy-Authorization: Basic eA==\r\n"
                         "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: 5\r\n"
                         "TE: trailers\r\nAccept: */*\r\n\r\n",
                         "/a?b", app),
            "GET /a?b HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nAccept: */*\r\n\r\n");
  // An empty path is written as "/", and chunked framing is stated again for the body that
  // follows.
  EXPECT_EQ(request_head("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "", app),
            "POST / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(request_head("GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "/ws", app),
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  // An app on a pipe or socket is addressed as localhost.
  const std::string page = "5c5c2e5c706970655c6a757079746572.pipe.tovelcove.invalid";
  // The last flag selects the localhost form. Host then carries neither the page name nor a port,
  // and an Origin with the page name is rewritten to match it.
  const TovelSSHHTTPDestination pipe{page.c_str(), page.size(), 80, true};
  EXPECT_EQ(request_head("GET / HTTP/1.1\r\nOrigin: http://" + page + "\r\n\r\n", "/", pipe),
            "GET / HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost\r\n\r\n");
  // A space would split the request line into one part too many, and a fragment has no place in a
  // target. The head read here is fine, so the refusal is about the path alone.
  EXPECT_EQ(request_head("GET / HTTP/1.1\r\n\r\n", "/a b", app), "!");
  EXPECT_EQ(request_head("GET / HTTP/1.1\r\n\r\n", "/a#b", app), "!");
}

TEST(HttpMessage, AnswerHeadsAreWrittenFromWhatWasRead) {
  const TovelSSHHTTPExchange plain{false, false, false};
  bool chunked = false;
  // The length is replaced by chunked framing, and the TovelSSH-Proxy fields are dropped: the
  // proxy marks its own error answers with such fields, so an app's answer must not pass for one.
  EXPECT_EQ(answer_head("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\nX-A: b\r\n"
                        "TovelSSH-Proxy-Error: connection-failed\r\nTovelSSH-Proxy-Failure: blocked\r\n"
                        "TovelSSH-Proxy-Failure-Path: /x\r\nTovelSSH-Proxy-Failure-Text: Nothing%20here.\r\n\r\n",
                        plain, &chunked),
            "HTTP/1.1 200 OK\r\nX-A: b\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(chunked);
  // A 304 has no body, so its length stays as plain information and nothing is chunked. The flag
  // was true after the call before, so the check below also shows that it gets written. The third
  // exchange flag adds "Connection: close".
  EXPECT_EQ(answer_head("HTTP/1.1 304 Not Modified\r\nContent-Length: 2\r\n\r\n", {false, false, true}, &chunked),
            "HTTP/1.1 304 Not Modified\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(chunked);
  // The same 200 as a plain exchange would chunk: with the second flag set it keeps its length and
  // stays unchunked.
  EXPECT_EQ(answer_head("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", {false, true, false}, &chunked),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  EXPECT_FALSE(chunked);
  EXPECT_EQ(answer_head("HTTP/1.1 103 Early Hints\r\nContent-Length: 2\r\nLink: </a.css>\r\n\r\n", plain),
            "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
  // Unlike a 304, a 204 loses its length, as the 103 above does: HTTP allows no Content-Length in
  // either.
  EXPECT_EQ(answer_head("HTTP/1.1 204 No Content\r\nContent-Length: 2\r\n\r\n", plain),
            "HTTP/1.1 204 No Content\r\n\r\n");
  // A switch only for a request that asked for one, named in the answer.
  const TovelSSHHTTPExchange upgrade{true, false, false};
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  EXPECT_EQ(answer_head(switched, upgrade),
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(answer_head(switched, plain), "!");
  // The reader accepts a 101 that names no protocol, so the refusal here comes from the writer. It
  // wants both fields, and each of these two answers lacks one of them.
  EXPECT_EQ(answer_head("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n", upgrade), "!");
  EXPECT_EQ(answer_head("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", upgrade), "!");
}

TEST(HttpMessage, ChunkLines) {
  // The longest line is 16 hex digits and CRLF, 18 bytes where size_t has 64 bits.
  char line[TOVELSSH_HTTP_CHUNK_LINE_MAX];
  for (const auto& [length, text] : {std::pair<size_t, std::string>{0, "0\r\n"}, {1, "1\r\n"}, {255, "ff\r\n"},
                                     {65536, "10000\r\n"}, {SIZE_MAX, std::string(16, 'f') + "\r\n"}}) {
    // The returned length bounds the text, so no terminating NUL is relied on. Sizes are
    // lower-case hex without leading zeros: 255 gives "ff" and 65536 gives "10000".
    EXPECT_EQ(std::string(line, tovelssh_http_chunk_line(length, line)), text);
  }
}

}  // namespace
