// The rule in front of pipe apps: which requests reach the app and which
// are refused, and the answers that refuse them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tc/local_failures.hpp"
#include "tc/local_worker.hpp"
#include "tc/pipe_hosts.hpp"
#include "tc/pipe_rules.hpp"
#include "tc/text.hpp"

namespace {

// The head a browser sends, as the message layer reads it.
struct ReadHead {
  // Copies owned by this object, so they outlast the reader, which is freed before the head is
  // used.
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;
  // Points into the strings of fields. Moving a ReadHead keeps these pointers good, because the
  // vector's elements stay where they are; a copy would still point into the object it was copied
  // from.
  std::vector<TovelSSHHTTPField> view;
};

// Feeds one whole request to the reader in a single call. The callback gets the result object as
// its context and fills in method and fields; view follows once the reader is gone.
ReadHead read_head(const std::string& bytes) {
  ReadHead read;
  const TovelSSHHTTPReadHandler handler{
      [](void* context, const TovelSSHHTTPHeadInfo* head) {
        auto* out = static_cast<ReadHead*>(context);
        out->method = head->method;
        // Names and values come with lengths, so the copies do not depend on a closing zero byte.
        for (std::size_t i = 0; i < head->field_count; ++i)
          out->fields.emplace_back(std::string(head->fields[i].name, head->fields[i].name_length),
                                   std::string(head->fields[i].value, head->fields[i].value_length));
        return static_cast<int>(TOVELSSH_HTTP_GO_ON);
      },
      nullptr, nullptr};
  TovelSSHHTTPReader* reader = tovelssh_http_reader_create(true, &handler, &read);
  std::size_t taken = 0;
  const int result = tovelssh_http_read(reader, bytes.data(), bytes.size(), &taken);
  // An EXPECT, since ASSERT cannot be used in a function that returns a value; the reader is thus
  // freed on failure too. Two results are accepted because one of the cases asks for an upgrade.
  EXPECT_TRUE(result == TOVELSSH_HTTP_READ_END || result == TOVELSSH_HTTP_READ_SWITCHED) << bytes;
  tovelssh_http_reader_free(reader);
  // Built only after fields is complete: a growing vector moves its strings, and the text of a
  // short string can move with it.
  for (const auto& [name, value] : read.fields)
    read.view.push_back({name.data(), name.size(), value.data(), value.size()});
  return read;
}

bool allowed(const std::string& request, bool permissive, const tc::OriginCheck& check) {
  const ReadHead head = read_head(request);
  return tc::pipe_request_allowed(head.method, head.view.data(), head.view.size(), check, permissive);
}

// Each header passed in must bring its own line end, as the last "\r\n" here is the blank line
// that closes the head. With "" the request has the Host field alone.
std::string get(const std::string& headers, const std::string& method = "GET") {
  return method + " / HTTP/1.1\r\nHost: app\r\n" + headers + "\r\n";
}

TEST(PipeRules, OriginAndFetchMetadataDecide) {
  const auto allow_same = [](std::string_view origin) { return origin == "http://same.example"; };
  struct Case {
    const char* name;
    std::string request;
    // Set against the expected result wherever possible: refusals run permissive and passes run
    // strict, so the flag cannot be what decided them. Only the two POSTs without metadata differ,
    // and there the flag itself decides.
    bool permissive;
    bool passes;
  };
  // Some cases set two signals against each other. A same-origin fetch passes despite an origin
  // the check refuses, while navigation does not excuse a POST from such an origin. Two Origin
  // headers are refused although either one alone would be allowed.
  const Case cases[] = {
      {"cross-site no-cors GET", get("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"), true, false},
      {"navigation to a document", get("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"), false, true},
      {"POST from a refused origin", get("Origin: http://other.example\r\nContent-Length: 0\r\n", "POST"), true, false},
      {"POST from a refused origin as a navigation",
       get("Origin: http://other.example\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", "POST"), true, false},
      {"same-origin POST", get("Origin: http://other.example\r\nSec-Fetch-Site: same-origin\r\n", "POST"), false, true},
      {"allowed origin", get("Origin: http://same.example\r\n", "POST"), false, true},
      {"allowed referer", get("Referer: HTTP://Same.Example/page?x\r\nSec-Fetch-Site: cross-site\r\n", "POST"), false, true},
      {"user-typed GET", get("Sec-Fetch-Site: none\r\n"), false, true},
      {"GET without metadata, strict", get(""), false, true},
      {"POST without metadata, permissive", get("Content-Length: 0\r\n", "POST"), true, true},
      {"POST without metadata, strict", get("Content-Length: 0\r\n", "POST"), false, false},
      {"WebSocket from a refused origin", get("Origin: http://other.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), true, false},
      {"two Origin headers", get("Origin: http://same.example\r\nOrigin: http://same.example\r\n"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allowed(c.request, c.permissive, allow_same), c.passes);
  }
}

// The proxy's own answers say so in the fields the window reads (the kind
// of failure and its sentence, encoded), beside a body for any other client.
TEST(PipeRules, RefusalResponses) {
  const std::string blocked = tc::pipe_refusal_response(403);
  const auto body = blocked.find("\r\n\r\n");
  // Must stop the test here, as the sums below make no sense without a blank line.
  ASSERT_NE(body, std::string::npos);
  // The 4 is the blank line's "\r\n\r\n"; the rest is the body, which has to agree with the
  // Content-Length checked next.
  EXPECT_EQ(blocked.size() - body - 4, 344u);
  EXPECT_EQ(blocked.substr(0, body + 4),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nTovelSSH-Proxy-Failure: blocked\r\n"
            "TovelSSH-Proxy-Failure-Text: This%20request%20came%20from%20a%20page%20that%20may%20only%20open%20this%20"
            "app%20as%20a%20link.%20Only%20pages%20served%20from%20apps%20with%20the%20same%20owner,%20or%20from%20"
            "root%20or%20administrator%20apps,%20can%20load%20resources%20from%20it%20or%20send%20it%20other%20"
            "requests.\r\nContent-Length: 344\r\nConnection: close\r\n\r\n");
  EXPECT_NE(blocked.find("<p>" + std::string(tc::pipe_blocked_sentence) + "</p>"), std::string::npos);
  // 46 is the length of the whole status line with its "\r\n".
  EXPECT_EQ(tc::pipe_refusal_response(431).substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
  EXPECT_NE(tc::pipe_refusal_response(400).find("Content-Length: 0\r\n"), std::string::npos);

  // Holds what the encoding must handle: spaces, a percent sign and a two-byte letter. They become
  // %20, %25 and %C3%A9, while slashes and brackets stay. The body is sent unencoded, and its 73
  // counts bytes, so the accented letter adds two.
  const std::string sentence = "Add the line to /home/ann/.local/share/TovelSSH/http-pipe.allow (50%) \xC3\xA9.";
  EXPECT_EQ(tc::bad_gateway(tc::LocalFailure(sentence, TOVELSSH_FAILURE_NOT_ALLOWLISTED)),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "TovelSSH-Proxy-Error: connection-failed\r\nTovelSSH-Proxy-Failure: not-allowlisted\r\n"
            "TovelSSH-Proxy-Failure-Text: Add%20the%20line%20to%20/home/ann/.local/share/TovelSSH/http-pipe.allow%20"
            "(50%25)%20%C3%A9.\r\nContent-Length: 73\r\nConnection: close\r\n\r\n" + sentence);
  // An exception that carries no failure kind is reported under the general one.
  EXPECT_NE(tc::bad_gateway(std::runtime_error("Invalid HTTP request.")).find(
                "\r\nTovelSSH-Proxy-Failure: connection-failed\r\n"),
            std::string::npos);
}

// The owner is read from the SID at the end of the pipe name. A name without one, like the first,
// counts as the user's own.
TEST(PipeOrigins, SameOwnerOrRootOnly) {
  const std::string mine = tc::encode_pipe_host("\\\\.\\pipe\\mine");
  const std::string root = tc::encode_pipe_host("\\\\.\\pipe\\system.s-1-5-18");
  const std::string other = tc::encode_pipe_host("\\\\.\\pipe\\theirs.s-1-22-1-4242");
  const std::string me = tc::process_user_sid();
  EXPECT_TRUE(tc::pipe_origin_allowed("http://" + mine, me));
  // The scheme's case does not matter, and 80 is the port http implies, so this is the same origin
  // as the one above.
  EXPECT_TRUE(tc::pipe_origin_allowed("HTTP://" + mine + ":80", me));
  EXPECT_TRUE(tc::pipe_origin_allowed("http://" + root, me));
  // Holds only while the tests run under a user other than S-1-22-1-4242; the next line shows that
  // SID being let in, whatever the case of its letters.
  EXPECT_FALSE(tc::pipe_origin_allowed("http://" + other, me));
  EXPECT_TRUE(tc::pipe_origin_allowed("http://" + other, "S-1-22-1-4242"));
  // Another scheme or port makes another origin even for the user's own pipe, and hosts that name
  // no pipe are refused.
  EXPECT_FALSE(tc::pipe_origin_allowed("https://" + mine, me));
  EXPECT_FALSE(tc::pipe_origin_allowed("http://" + mine + ":8080", me));
  EXPECT_FALSE(tc::pipe_origin_allowed("http://localhost", me));
  EXPECT_FALSE(tc::pipe_origin_allowed("http://[::1]", me));
}

TEST(LocalCredentials, BasicTextAndComparison) {
  // Encodes "user:pa:ss"; a colon in the password is kept, as only the first one separates the
  // two. An empty password still leaves the colon, giving "ab:" below.
  EXPECT_EQ(tc::basic_credentials("user", "pa:ss"), "Basic dXNlcjpwYTpzcw==");
  EXPECT_EQ(tc::basic_credentials("ab", ""), "Basic YWI6");
  EXPECT_TRUE(tc::same_secret("Basic YWI6", "Basic YWI6"));
  EXPECT_FALSE(tc::same_secret("Basic YWI6", "Basic YWI7"));
  // A matching beginning is not enough: the longer text differs by just one trailing space.
  EXPECT_FALSE(tc::same_secret("Basic YWI6", "Basic YWI6 "));
  EXPECT_FALSE(tc::same_secret("", "x"));
}

}  // namespace

