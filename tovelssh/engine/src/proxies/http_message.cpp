// The HTTP/1.1 message layer every proxy of the project reads and writes
// with (tovelssh/http_message.h): llhttp in strict mode, fed a head line by
// line so that every line end is seen, with the project's own rules on top
// of it; and the writers of the heads the proxies pass on.
#include "tovelssh/http_message.h"

#include "crypto/crypto_util.h"
#include "http_head.h"
#include "http_rewrite.h"
#include "proxy_target.h"
#include "tovelssh/http_proxy.h"

#include <llhttp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Bytes of a head as sent (blanks and line ends included) beyond which it
// is refused whatever its fields hold.
constexpr size_t kRawHeadMax = 2 * TOVELSSH_HTTP_HEAD_MAX;

char lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Folds ASCII letters alone, on both sides, so the result does not depend on the locale.
bool equal_folded(std::string_view text, std::string_view literal) {
  if (text.size() != literal.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != lower(literal[i])) return false;
  }
  return true;
}

// Heads carry credentials (Proxy-Authorization, cookies): a string that
// grows leaves no copy of what it held in the memory it gives back, and the
// reader wipes its strings when it goes.
void append_wiped(std::string& text, const char* bytes, size_t length) {
  // Growth is done by hand because std::string would free its old buffer with the text still in
  // it. With size and capacity both 30 and 5 bytes to add, the new buffer reserves max(35, 60) =
  // 60.
  if (text.capacity() - text.size() < length) {
    std::string grown;
    grown.reserve(std::max(text.size() + length, 2 * text.capacity()));
    grown.append(text);
    // Must come before the swap: afterwards the old buffer belongs to grown, which releases it on
    // leaving the block.
    tovelsshpriv_wipe(text.data(), text.size());
    text.swap(grown);
  }
  text.append(bytes, length);
}

void wipe_string(std::string& text) {
  // Growing to the capacity does not reallocate, and it brings the bytes past the current size,
  // left by longer earlier text, within reach of the wipe.
  text.resize(text.capacity());
  tovelsshpriv_wipe(text.data(), text.size());
  text.clear();
}

// Owned copies of one header or trailer; the parser may report either part in several pieces,
// which are joined here.
struct Field {
  std::string name;
  std::string value;
};

// Shared by the readers of each kind and filled once by init_settings. A parser keeps a pointer to
// its table, so both need static storage.
llhttp_settings_t request_settings;
llhttp_settings_t answer_settings;

}  // namespace

// State of one stream in one direction. The parser's data pointer leads back to this object, so it
// must stay at its address after a reset. The views and info point into its strings, and those
// pointers last until the strings change or the fields vector grows.
struct TovelSSHHTTPReader {
  llhttp_t parser{};
  bool requests = true;
  TovelSSHHTTPReadHandler handler{};
  void* context = nullptr;

  std::string target;  // request target or reason phrase
  // The message's fields are the first field_count; those beyond are kept
  // from earlier messages so that their strings' storage serves again (a
  // stream of requests then allocates nothing for its heads).
  std::vector<Field> fields;
  size_t field_count = 0;
  // SIZE_MAX means that no trailer has been seen in this message.
  size_t trailer_start = SIZE_MAX;
  std::vector<TovelSSHHTTPField> head_view;     // the head's fields as handed out
  std::vector<TovelSSHHTTPField> trailer_view;  // the trailers as handed out
  size_t head_bytes = 0;                // text of the start line, names and values
  size_t raw_head_bytes = 0;            // the head as sent
  bool in_value = false;
  bool begun = false;             // a message has begun and not ended
  bool headers_complete = false;  // its head is whole
  // A head's CR that ended the bytes given: it is fed with the LF that must
  // follow it, since llhttp reads a line end split between two runs otherwise
  // than a whole one.
  bool held_cr = false;
  bool switched = false;          // the stream after the last message is not HTTP
  // What tovelssh_http_read returns once a callback has paused llhttp; the callback sets it just
  // before returning HPE_PAUSED.
  int pending = TOVELSSH_HTTP_READ_MORE;
  // Once set, reads fail without looking at more bytes until the reader is reset.
  int failure = TOVELSSH_HTTP_FAILED_NONE;
  TovelSSHHTTPHeadInfo info{};
};

namespace {

using Reader = TovelSSHHTTPReader;

Reader* reader_of(llhttp_t* parser) { return static_cast<Reader*>(parser->data); }

// Keeps the first cause. The -1 makes llhttp stop with an error, after which tovelssh_http_read
// reports a malformed message; that later call must not hide the precise reason recorded by the
// callback.
int fail(Reader* r, int failure) {
  if (r->failure == TOVELSSH_HTTP_FAILED_NONE) r->failure = failure;
  return -1;
}

bool count_head_bytes(Reader* r, size_t length) {
  // Written as a subtraction so that a huge length cannot wrap. It relies on head_bytes staying at
  // or below the maximum, which this check itself ensures.
  if (length > TOVELSSH_HTTP_HEAD_MAX - r->head_bytes) return false;
  r->head_bytes += length;
  return true;
}

// Sets field_count to zero but leaves the fields vector alone, so its strings can be reused. The
// stream's own state (begun, held_cr, switched, failure) is not touched; that is the reset's work.
void clear_message(Reader* r) {
  r->target.clear();
  r->field_count = 0;
  r->trailer_start = SIZE_MAX;
  r->head_bytes = 0;
  r->raw_head_bytes = 0;
  r->in_value = false;
  r->headers_complete = false;
  r->info = TovelSSHHTTPHeadInfo{};
}

// Builds pointers into the reader's fields from index from up to, but not including, to. The
// vector passed in is reused, so an earlier view made in it is overwritten.
const std::vector<TovelSSHHTTPField>& make_view(Reader* r, std::vector<TovelSSHHTTPField>& view, size_t from,
                                                size_t to) {
  view.clear();
  for (size_t i = from; i < to; ++i) {
    view.push_back(
        {r->fields[i].name.data(), r->fields[i].name.size(), r->fields[i].value.data(), r->fields[i].value.size()});
  }
  return view;
}

int on_message_begin(llhttp_t* parser) {
  Reader* r = reader_of(parser);
  clear_message(r);
  r->begun = true;
  return 0;
}

// Serves both the request target and the reason phrase. llhttp may deliver one text in several
// calls, hence the append.
int on_text(llhttp_t* parser, const char* at, size_t length) {
  Reader* r = reader_of(parser);
  if (!count_head_bytes(r, length)) return fail(r, TOVELSSH_HTTP_FAILED_TOO_LARGE);
  append_wiped(r->target, at, length);
  return 0;
}

int on_header_field(llhttp_t* parser, const char* at, size_t length) {
  Reader* r = reader_of(parser);
  if (!count_head_bytes(r, length)) return fail(r, TOVELSSH_HTTP_FAILED_TOO_LARGE);
  // A name that follows a value opens a new field; otherwise it continues the last name. "Ho" then
  // "st" thus joins into "Host", since in_value is still false at the second call.
  if (r->field_count == 0 || r->in_value) {
    // Trailers share this limit with the head, as they are stored behind it in the same vector.
    if (r->field_count >= TOVELSSH_HTTP_FIELDS_MAX) return fail(r, TOVELSSH_HTTP_FAILED_TOO_LARGE);
    // The first name after the head marks where the trailers begin; later ones leave the mark in
    // place.
    if (r->headers_complete && r->trailer_start == SIZE_MAX) r->trailer_start = r->field_count;
    if (r->field_count == r->fields.size()) {
      r->fields.emplace_back();
    } else {
      // A slot left from an earlier message still holds its old text, which would otherwise be
      // joined to the new name and value.
      r->fields[r->field_count].name.clear();
      r->fields[r->field_count].value.clear();
    }
    r->field_count += 1;
    r->in_value = false;
  }
  append_wiped(r->fields[r->field_count - 1].name, at, length);
  return 0;
}

int on_header_value(llhttp_t* parser, const char* at, size_t length) {
  Reader* r = reader_of(parser);
  if (!count_head_bytes(r, length)) return fail(r, TOVELSSH_HTTP_FAILED_TOO_LARGE);
  // Without a field, the index field_count - 1 below would wrap around.
  if (r->field_count == 0) return fail(r, TOVELSSH_HTTP_FAILED_MALFORMED);
  r->in_value = true;
  append_wiped(r->fields[r->field_count - 1].value, at, length);
  return 0;
}

int on_header_value_complete(llhttp_t* parser) {
  Reader* r = reader_of(parser);
  if (r->field_count == 0) return fail(r, TOVELSSH_HTTP_FAILED_MALFORMED);
  // Set here too, so that a field whose value brought no bytes is still closed and the next name
  // opens a new one.
  r->in_value = true;
  // Trailing blanks can be dropped only now, when the value is whole: a blank at the end of one
  // piece may be followed by more text in the next.
  std::string& value = r->fields[r->field_count - 1].value;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (r->headers_complete) {
    // Trailers may not frame, route or authorise what they end.
    static const char* const kForbiddenTrailers[] = {"content-length", "transfer-encoding", "connection", "host",
                                                      "upgrade",        "proxy-authorization", "trailer",
                                                      "te",             "keep-alive",          "proxy-connection"};
    for (const char* name : kForbiddenTrailers) {
      if (equal_folded(r->fields[r->field_count - 1].name, name)) return fail(r, TOVELSSH_HTTP_FAILED_FRAMING);
    }
  }
  return 0;
}

// Framing two readers could take apart.
bool framing_allowed(const std::vector<TovelSSHHTTPField>& fields) {
  size_t encodings = 0;
  const TovelSSHHTTPField* encoding =
      tovelssh_http_field(fields.data(), fields.size(), "transfer-encoding", &encodings);
  // A single field saying exactly "chunked", in any case, is accepted. "gzip, chunked" is refused,
  // and so are two fields that both say "chunked".
  if (encoding != nullptr &&
      (encodings != 1 || !equal_folded(std::string_view(encoding->value, encoding->value_length), "chunked"))) {
    return false;
  }
  // A field that Connection lists is meant for one hop and dropped when forwarding. Listing one of
  // these would let the next reader see another body length or host than this one did.
  for (const char* name : {"content-length", "transfer-encoding", "host"}) {
    if (tovelssh_http_connection_lists(fields.data(), fields.size(), name, std::strlen(name))) return false;
  }
  return true;
}

bool has_control_byte(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is let through, as are bytes from 0x80 up; the unsigned cast keeps the latter from
    // comparing as less than 0x20.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

// Runs once the head is whole: checks version and framing, fills info, asks the handler, then
// tells llhttp whether a body follows. The handler is called after the checks, so it does not see
// a head that they refuse.
int on_headers_complete(llhttp_t* parser) {
  Reader* r = reader_of(parser);
  r->headers_complete = true;
  r->in_value = true;  // a trailer's name starts a field of its own
  const bool request = r->requests;
  const auto method = static_cast<llhttp_method_t>(parser->method);
  const bool connect = request && method == HTTP_CONNECT;
  if (request) {
    // Requests must be HTTP/1.1, with HTTP/1.0 accepted for CONNECT alone. Answers may carry any
    // 1.x version.
    if (!(parser->http_major == 1 && (parser->http_minor == 1 || (connect && parser->http_minor == 0)))) {
      return fail(r, TOVELSSH_HTTP_FAILED_VERSION);
    }
  } else if (parser->http_major != 1 || parser->status_code < 100 || parser->status_code > 999 ||
             has_control_byte(r->target)) {
    return fail(r, TOVELSSH_HTTP_FAILED_MALFORMED);
  }
  const std::vector<TovelSSHHTTPField>& view = make_view(r, r->head_view, 0, r->field_count);
  if (!framing_allowed(view)) return fail(r, TOVELSSH_HTTP_FAILED_FRAMING);

  TovelSSHHTTPHeadInfo& info = r->info;
  info.request = request;
  info.method = request ? llhttp_method_name(method) : nullptr;
  info.target = r->target.data();
  info.target_length = r->target.size();
  info.status = request ? 0 : parser->status_code;
  info.version_minor = parser->http_minor;
  info.fields = view.data();
  info.field_count = view.size();
  info.chunked = (parser->flags & F_CHUNKED) != 0;
  info.has_length = (parser->flags & F_CONTENT_LENGTH) != 0;
  // Zero also stands for a missing Content-Length; has_length tells the two apart.
  info.length = info.has_length ? parser->content_length : 0;
  info.keep_alive = llhttp_should_keep_alive(parser) != 0;
  info.connect = connect;
  // llhttp raises its upgrade flag for CONNECT as well, so that method is left out here and
  // reported through connect.
  info.upgrade = request && !connect && parser->upgrade != 0;
  // What follows a CONNECT head is the tunnel's data, so a body announced by the head would leave
  // its end in doubt.
  if (connect && (info.chunked || info.length > 0)) return fail(r, TOVELSSH_HTTP_FAILED_FRAMING);

  // Answers that browsers read without a body have none here either, and
  // a 101 ends HTTP on the stream whatever its fields say: the handler
  // decides whether the request asked for it.
  const unsigned status = info.status;
  bool no_body = !request && (status < 200 || status == 204 || status == 304);
  if (!request && status == 101) parser->upgrade = 1;

  const int decision = r->handler.head != nullptr ? r->handler.head(r->context, &info) : TOVELSSH_HTTP_GO_ON;
  if (decision == TOVELSSH_HTTP_REFUSE) return fail(r, TOVELSSH_HTTP_FAILED_HANDLER);
  // Meant for cases such as an answer to HEAD, which may state a Content-Length yet sends no body.
  // Only the handler knows which request is being answered, and for requests this decision has no
  // effect.
  if (decision == TOVELSSH_HTTP_NO_BODY && !request) no_body = true;
  if (no_body) parser->flags |= F_SKIPBODY;
  // The pause comes after the flags are set, so reading can resume from here with the body handled
  // as decided.
  if (decision == TOVELSSH_HTTP_STOP) {
    r->pending = TOVELSSH_HTTP_READ_STOPPED;
    return HPE_PAUSED;
  }
  return 0;
}

// Gets body bytes with the chunk framing already removed, possibly in many pieces. They lie in the
// buffer given to tovelssh_http_read and are not copied here.
int on_body(llhttp_t* parser, const char* at, size_t length) {
  Reader* r = reader_of(parser);
  const int decision = r->handler.body != nullptr ? r->handler.body(r->context, at, length) : TOVELSSH_HTTP_GO_ON;
  if (decision == TOVELSSH_HTTP_REFUSE) return fail(r, TOVELSSH_HTTP_FAILED_HANDLER);
  if (decision == TOVELSSH_HTTP_STOP) {
    r->pending = TOVELSSH_HTTP_READ_STOPPED;
    return HPE_PAUSED;
  }
  return 0;
}

int on_message_complete(llhttp_t* parser) {
  Reader* r = reader_of(parser);
  // Without trailers trailer_start is SIZE_MAX, so the start becomes field_count and the view is
  // empty.
  const size_t trailers = r->trailer_start < r->field_count ? r->trailer_start : r->field_count;
  const std::vector<TovelSSHHTTPField>& view = make_view(r, r->trailer_view, trailers, r->field_count);
  const int decision =
      r->handler.end != nullptr ? r->handler.end(r->context, view.data(), view.size()) : TOVELSSH_HTTP_GO_ON;
  if (decision == TOVELSSH_HTTP_REFUSE) return fail(r, TOVELSSH_HTTP_FAILED_HANDLER);
  // From here in_head is true again, so whatever follows is fed a line at a time as the next head.
  r->begun = false;
  // A switch ends in HPE_PAUSED_UPGRADE by itself.
  if (llhttp_get_upgrade(parser) != 0) return 0;
  if (!r->requests && parser->status_code < 200) {
    // An interim answer: the final one follows on the same stream.
    if (decision == TOVELSSH_HTTP_STOP) {
      r->pending = TOVELSSH_HTTP_READ_STOPPED;
      return HPE_PAUSED;
    }
    return 0;
  }
  // Pausing after each final message gives control back to the caller before the first byte of the
  // next one, even when both came in the same buffer.
  r->pending = decision == TOVELSSH_HTTP_STOP ? TOVELSSH_HTTP_READ_STOPPED : TOVELSSH_HTTP_READ_END;
  return HPE_PAUSED;
}

void init_settings() {
  // The initialiser of a local static runs once, even when several threads create their first
  // readers at the same time.
  static const bool done = [] {
    for (llhttp_settings_t* settings : {&request_settings, &answer_settings}) {
      llhttp_settings_init(settings);
      settings->on_message_begin = on_message_begin;
      settings->on_url = on_text;
      settings->on_status = on_text;
      settings->on_header_field = on_header_field;
      settings->on_header_value = on_header_value;
      settings->on_header_value_complete = on_header_value_complete;
      settings->on_headers_complete = on_headers_complete;
      settings->on_body = on_body;
      settings->on_message_complete = on_message_complete;
    }
    return true;
  }();
  (void)done;
}

// Bytes of a head: every LF follows a CR and every CR comes before an LF,
// and no NUL.
bool head_line_ends_allowed(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\0') return false;
    // A CR at the very end fails as well. That is why tovelssh_http_read takes a trailing CR off
    // before calling this and puts it in front of the next bytes.
    if (c == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return false;
    if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
  }
  return true;
}

// Whether the reader is within a head (or before one): its bytes are fed a
// line at a time.
bool in_head(const Reader* r) { return !r->begun || !r->headers_complete; }

}  // namespace

extern "C" {

// The handler struct is copied, while context is kept as a bare pointer and must outlive its use
// by the callbacks. A null handler, or a null member in it, counts as TOVELSSH_HTTP_GO_ON. Returns
// null when memory runs out.
TovelSSHHTTPReader* tovelssh_http_reader_create(bool requests, const TovelSSHHTTPReadHandler* handler,
                                                void* context) {
  init_settings();
  auto* r = new (std::nothrow) Reader;
  if (r == nullptr) return nullptr;
  r->requests = requests;
  if (handler != nullptr) r->handler = *handler;
  r->context = context;
  tovelssh_http_reader_reset(r);
  return r;
}

void tovelssh_http_reader_free(TovelSSHHTTPReader* reader) {
  if (reader == nullptr) return;
  wipe_string(reader->target);
  // Goes through the whole vector, not just the first field_count entries, because slots kept from
  // earlier messages still hold their text.
  for (Field& field : reader->fields) {
    wipe_string(field.name);
    wipe_string(field.value);
  }
  delete reader;
}

// Makes the reader ready for a new stream, clearing a failure or a switch. The direction, handler
// and context stay as they were given at creation.
void tovelssh_http_reader_reset(TovelSSHHTTPReader* r) {
  if (r == nullptr) return;
  clear_message(r);
  r->begun = false;
  r->held_cr = false;
  r->switched = false;
  r->pending = TOVELSSH_HTTP_READ_MORE;
  r->failure = TOVELSSH_HTTP_FAILED_NONE;
  llhttp_init(&r->parser, r->requests ? HTTP_REQUEST : HTTP_RESPONSE,
              r->requests ? &request_settings : &answer_settings);
  // Set after llhttp_init, which clears the whole parser, this pointer included; the callbacks
  // find their reader through it.
  r->parser.data = r;
}

// Feeds bytes to llhttp until they run out, a callback pauses, the stream switches or something
// fails. *taken counts bytes of this call alone, so the caller must offer the rest again after a
// stop or a message's end. TOVELSSH_HTTP_READ_MORE means that everything was taken and no message
// end is waiting to be reported.
int tovelssh_http_read(TovelSSHHTTPReader* r, const char* bytes, size_t length, size_t* taken) {
  size_t at = 0;
  if (taken != nullptr) *taken = 0;
  if (r == nullptr || (bytes == nullptr && length > 0)) return TOVELSSH_HTTP_READ_FAILED;
  if (r->failure != TOVELSSH_HTTP_FAILED_NONE) return TOVELSSH_HTTP_READ_FAILED;
  if (r->switched) return TOVELSSH_HTTP_READ_SWITCHED;
  std::string scratch;
  while (at < length) {
    size_t piece = length - at;
    // What llhttp reads now: a head's bytes a line at a time (with a CR
    // held from before, and without one that ends them), a body's at once.
    std::string_view fed(bytes + at, piece);
    size_t held = 0;  // bytes of `fed` given before this call
    bool ends_with_cr = false;
    // Given "Host: a\r" and then "\n", the first call feeds 7 bytes, holds the CR and reports 8
    // taken. The second call feeds "\r\n" from scratch and reports 1 taken.
    if (in_head(r)) {
      const void* newline = std::memchr(bytes + at, '\n', piece);
      if (newline != nullptr) piece = static_cast<size_t>(static_cast<const char*>(newline) - (bytes + at)) + 1;
      ends_with_cr = newline == nullptr && bytes[at + piece - 1] == '\r';
      fed = std::string_view(bytes + at, piece - (ends_with_cr ? 1 : 0));
      if (r->held_cr) {
        scratch.resize(fed.size() + 1);
        scratch[0] = '\r';
        if (!fed.empty()) std::memcpy(&scratch[1], fed.data(), fed.size());
        fed = scratch;
        held = 1;
      }
      if (!head_line_ends_allowed(fed)) {
        // The refused line is not counted: at still points to its start.
        if (taken != nullptr) *taken = at;
        fail(r, TOVELSSH_HTTP_FAILED_MALFORMED);
        return TOVELSSH_HTTP_READ_FAILED;
      }
    }
    // Noted before parsing, because the blank line that ends a head makes in_head false. The size
    // check below uses both: this for a head's last line, in_head for its first, before which
    // begun was still false.
    const bool head_bytes = in_head(r) && r->begun;
    r->pending = TOVELSSH_HTTP_READ_MORE;
    // Nothing is left to feed when the piece was a lone CR; it is held and counted as taken. A
    // second CR after it does reach the line end check, as "\r", and is refused there.
    const llhttp_errno_t error =
        fed.empty() ? HPE_OK : llhttp_execute(&r->parser, fed.data(), fed.size());
    if (error == HPE_OK) {
      at += piece;
      r->held_cr = ends_with_cr;
      if (taken != nullptr) *taken = at;
      // However its fields add up, a head as sent has a bound.
      if ((head_bytes || in_head(r)) && (r->raw_head_bytes += piece) > kRawHeadMax) {
        fail(r, TOVELSSH_HTTP_FAILED_TOO_LARGE);
        return TOVELSSH_HTTP_READ_FAILED;
      }
      continue;
    }
    // The position is used only if it lies within what was fed; otherwise none of this piece
    // counts as taken.
    const char* position = llhttp_get_error_pos(&r->parser);
    size_t used = position != nullptr && position >= fed.data() && position <= fed.data() + fed.size()
                      ? static_cast<size_t>(position - fed.data())
                      : 0;
    // Turns an offset in fed into one in the caller's bytes. If llhttp stopped at offset 2 of a
    // rejoined "\r\n", one byte of this call was used.
    used = used > held ? used - held : 0;
    r->held_cr = false;
    at += used;
    if (taken != nullptr) *taken = at;
    if (error == HPE_PAUSED) {
      // Clears the pause so that the next call goes on from this point; without it llhttp would
      // keep returning the same error.
      llhttp_resume(&r->parser);
      return r->pending;
    }
    if (error == HPE_PAUSED_UPGRADE) {
      // Later reads return at once and take nothing, since the bytes from here on belong to
      // another protocol, unless tovelssh_http_reader_keep_reading is called.
      r->switched = true;
      return TOVELSSH_HTTP_READ_SWITCHED;
    }
    fail(r, TOVELSSH_HTTP_FAILED_MALFORMED);
    return TOVELSSH_HTTP_READ_FAILED;
  }
  return TOVELSSH_HTTP_READ_MORE;
}

// Tells the reader that the peer closed its side. An answer with neither a length nor chunks ends
// this way: llhttp_finish then runs on_message_complete, which sets pending to
// TOVELSSH_HTTP_READ_END. A message still short of its stated length fails as cut, and a close
// between messages is no failure.
int tovelssh_http_read_eof(TovelSSHHTTPReader* r) {
  if (r == nullptr || r->failure != TOVELSSH_HTTP_FAILED_NONE) return TOVELSSH_HTTP_READ_FAILED;
  if (r->switched || !r->begun) return TOVELSSH_HTTP_READ_MORE;
  r->pending = TOVELSSH_HTTP_READ_MORE;
  const llhttp_errno_t error = llhttp_finish(&r->parser);
  if (error == HPE_PAUSED) llhttp_resume(&r->parser);
  if ((error == HPE_OK || error == HPE_PAUSED) && r->pending == TOVELSSH_HTTP_READ_END) return TOVELSSH_HTTP_READ_END;
  fail(r, TOVELSSH_HTTP_FAILED_CUT);
  return TOVELSSH_HTTP_READ_FAILED;
}

// For a stream that stayed HTTP after all, such as when an upgrade was asked for but not granted.
// Parsing continues with the next bytes given; without a pending switch the call does nothing.
void tovelssh_http_reader_keep_reading(TovelSSHHTTPReader* r) {
  if (r == nullptr || !r->switched) return;
  r->switched = false;
  llhttp_resume_after_upgrade(&r->parser);
}


int tovelssh_http_reader_failure(const TovelSSHHTTPReader* r) {
  return r != nullptr ? r->failure : TOVELSSH_HTTP_FAILED_NONE;
}

bool tovelssh_http_connection_lists(const TovelSSHHTTPField* fields, size_t count, const char* token,
                                    size_t token_length) {
  return tovelsshpriv_connection_lists_token(fields, count, token, token_length);
}

// Returns the first match and, through found, the number of matches, which lets framing_allowed
// refuse repeated fields. The result points into the caller's array.
const TovelSSHHTTPField* tovelssh_http_field(const TovelSSHHTTPField* fields, size_t count, const char* name,
                                             size_t* found) {
  const TovelSSHHTTPField* first = nullptr;
  size_t n = 0;
  const std::string_view wanted(name);
  for (size_t i = 0; i < count; ++i) {
    if (!equal_folded(std::string_view(fields[i].name, fields[i].name_length), wanted)) continue;
    if (first == nullptr) first = &fields[i];
    ++n;
  }
  if (found != nullptr) *found = n;
  return first;
}

// Writes the size in hexadecimal with its line end and no terminator: 26 yields the digits 'a',
// '1', which are reversed to give "1a\r\n", and 4 is returned. The line needs room for two digits
// per byte of size_t plus 2.
size_t tovelssh_http_chunk_line(size_t length, char* line) {
  char digits[2 * sizeof(size_t)];
  size_t n = 0;
  // The body runs at least once, so a length of 0 still gives one digit.
  do {
    digits[n++] = "0123456789abcdef"[length & 15];
    length >>= 4;
  } while (length != 0);
  for (size_t i = 0; i < n; ++i) line[i] = digits[n - 1 - i];
  line[n] = '\r';
  line[n + 1] = '\n';
  return n + 2;
}

bool tovelssh_http_write_chunk(const char* bytes, size_t length, TovelSSHHTTPAppend append, void* context) {
  // A chunk of size zero would end the body, so an empty piece writes nothing and counts as
  // success.
  if (length == 0) return true;
  char line[TOVELSSH_HTTP_CHUNK_LINE_MAX];
  const size_t n = tovelssh_http_chunk_line(length, line);
  return append(context, line, n) && append(context, bytes, length) && append(context, "\r\n", 2);
}

bool tovelssh_http_write_last_chunk(TovelSSHHTTPAppend append, void* context) {
  // The zero size line is followed directly by the blank line, so no trailers are sent.
  return append(context, "0\r\n\r\n", 5);
}

}  // extern "C"

namespace {

// The value of the head's first Upgrade field, if it can be passed on.
const TovelSSHHTTPField* upgrade_field(const TovelSSHHTTPHeadInfo* head) {
  const TovelSSHHTTPField* field = tovelssh_http_field(head->fields, head->field_count, "upgrade", nullptr);
  // Null stands both for a missing field and for a value with a control byte, which could break
  // the head it is copied into.
  if (field == nullptr || has_control_byte(std::string_view(field->value, field->value_length))) return nullptr;
  return field;
}

bool append_text(TovelSSHHTTPAppend append, void* context, std::string_view text) {
  return append(context, text.data(), text.size());
}

bool write_upgrade(const TovelSSHHTTPField* upgrade, TovelSSHHTTPAppend append, void* context) {
  return append_text(append, context, "Connection: Upgrade\r\nUpgrade: ") &&
         append(context, upgrade->value, upgrade->value_length) && append_text(append, context, "\r\n");
}

}  // namespace

// Writes the request line, the forwarded fields, the framing and the closing blank line through
// append. The path and the upgrade value are checked before the first write, but a later failure
// can leave part of a head behind, which the caller must not send on as whole.
extern "C" bool tovelsshpriv_http_request_head(const TovelSSHHTTPHeadInfo* request, const char* path, size_t path_length,
                                    const TovelSSHHostPort* target, bool socket_app,
                                    TovelSSHAuthorityRewriter* rewriter, TovelSSHHTTPAppend append, void* context) {
  if (request == nullptr || !request->request || request->method == nullptr || target == nullptr ||
      append == nullptr || (path == nullptr && path_length > 0)) {
    return false;
  }
  const std::string_view where(path != nullptr ? path : "", path_length);
  for (const char c : where) {
    const auto u = static_cast<unsigned char>(c);
    // A blank or line end would split the request line, and a fragment has no place in a request
    // target. Bytes from 0x80 up pass.
    if (u <= 0x20 || u == 0x7f || c == '#') return false;
  }
  const TovelSSHHTTPField* upgrade = nullptr;
  if (request->upgrade && (upgrade = upgrade_field(request)) == nullptr) return false;
  // A path that does not begin with '/' gets one: "?q=1" with GET gives "GET /?q=1 HTTP/1.1", and
  // an empty path gives "GET / HTTP/1.1".
  if (!append_text(append, context, request->method) || !append_text(append, context, " ") ||
      ((where.empty() || where.front() != '/') && !append_text(append, context, "/")) ||
      !append_text(append, context, where) || !append_text(append, context, " HTTP/1.1\r\n")) {
    return false;
  }
  const TovelSSHHTTPHead head{true, request->fields, request->field_count, *target, socket_app, false};
  if (!tovelsshpriv_forward_headers(&head, append, context, rewriter, false)) return false;
  // The reader hands out the body without its chunk framing, so after this field the caller has to
  // frame the body again, as tovelssh_http_write_chunk does.
  if (request->chunked && !append_text(append, context, "Transfer-Encoding: chunked\r\n")) return false;
  if (upgrade != nullptr && !write_upgrade(upgrade, append, context)) return false;
  return append_text(append, context, "\r\n");
}

extern "C" bool tovelsshpriv_http_answer_head(const TovelSSHHTTPHeadInfo* answer, const TovelSSHHTTPExchange* exchange,
                                   const TovelSSHHostPort* target, bool socket_app,
                                   TovelSSHAuthorityRewriter* rewriter, TovelSSHHTTPAppend append, void* context,
                                   bool* chunked_body) {
  // Cleared first so that the caller finds a defined value on the failing paths too.
  if (chunked_body != nullptr) *chunked_body = false;
  if (answer == nullptr || answer->request || exchange == nullptr || target == nullptr || append == nullptr) {
    return false;
  }
  const unsigned status = answer->status;
  const std::string_view reason(answer->target, answer->target_length);
  if (status < 100 || status > 999 || has_control_byte(reason)) return false;
  // A switch only where the request asked for one and the answer names it.
  const TovelSSHHTTPField* upgrade = nullptr;
  if (status == 101) {
    if (!exchange->upgrade_requested ||
        !tovelssh_http_connection_lists(answer->fields, answer->field_count, "upgrade", 7) ||
        (upgrade = upgrade_field(answer)) == nullptr) {
      return false;
    }
  }
  const bool final_answer = status >= 200;
  // A final answer that may have a body is sent in chunks, whether it arrived with a length, in
  // chunks or ended by a close. For HEAD, 204 and 304 no body follows, so none is announced.
  const bool chunked = final_answer && status != 204 && status != 304 && !exchange->head_request;
  char line[32];
  // With the status held to three digits this gives 13 characters, as in "HTTP/1.1 200 ", well
  // within the buffer.
  const int n = std::snprintf(line, sizeof line, "HTTP/1.1 %u ", status);
  if (n <= 0 || !append(context, line, static_cast<size_t>(n)) || !append_text(append, context, reason) ||
      !append_text(append, context, "\r\n")) {
    return false;
  }
  const TovelSSHHTTPHead head{false,     answer->fields, answer->field_count, *target,
                              socket_app, status < 200 || status == 204};
  if (!tovelsshpriv_forward_headers(&head, append, context, rewriter, final_answer && chunked)) return false;
  // Interim answers get neither framing nor Connection: close, as the final answer still follows
  // them; a 101 gets its upgrade fields instead.
  if (final_answer) {
    if (chunked && !append_text(append, context, "Transfer-Encoding: chunked\r\n")) return false;
    if (exchange->close_after && !append_text(append, context, "Connection: close\r\n")) return false;
  } else if (upgrade != nullptr && !write_upgrade(upgrade, append, context)) {
    return false;
  }
  if (!append_text(append, context, "\r\n")) return false;
  // Reported once the whole head is written; when true, the caller must write the body as chunks
  // and finish with the last chunk.
  if (chunked_body != nullptr) *chunked_body = chunked;
  return true;
}

namespace {

bool host_port_of(const TovelSSHHTTPDestination* destination, TovelSSHHostPort* out) {
  // The length is checked before the copy. An empty host is refused, while the port is taken over
  // unchecked.
  if (destination == nullptr || destination->host == nullptr || destination->host_length == 0 ||
      destination->host_length >= TOVELSSH_HOST_CAPACITY) {
    return false;
  }
  *out = TovelSSHHostPort{};
  std::memcpy(out->host, destination->host, destination->host_length);
  out->length = destination->host_length;
  out->port = destination->port;
  return true;
}

}  // namespace

extern "C" bool tovelssh_http_write_request_head(const TovelSSHHTTPHeadInfo* request, const char* path,
                                                 size_t path_length, const TovelSSHHTTPDestination* destination,
                                                 TovelSSHHTTPAppend append, void* context) {
  TovelSSHHostPort target;
  // The order matters: host_port_of rejects a null destination, so socket_app is not read through
  // one.
  return host_port_of(destination, &target) &&
         tovelsshpriv_http_request_head(request, path, path_length, &target, destination->socket_app, nullptr,
                                        append, context);
}

extern "C" bool tovelssh_http_write_answer_head(const TovelSSHHTTPHeadInfo* answer,
                                                const TovelSSHHTTPExchange* exchange,
                                                const TovelSSHHTTPDestination* destination,
                                                TovelSSHHTTPAppend append, void* context, bool* chunked_body) {
  TovelSSHHostPort target;
  // Cleared here as well, because a bad destination ends the call before
  // tovelsshpriv_http_answer_head could do it.
  if (chunked_body != nullptr) *chunked_body = false;
  return host_port_of(destination, &target) &&
         tovelsshpriv_http_answer_head(answer, exchange, &target, destination->socket_app, nullptr, append, context,
                                       chunked_body);
}

// The first bytes of a tunnel: TLS by its record header, HTTP by the shape
// of a request line. The shape is wider than what the reader takes: any
// method, any target bytes, HTTP/1.0 too, so that a request the reader would
// refuse is refused with an answer instead of relayed as opaque bytes.
extern "C" int tovelsshpriv_http_tunnel_start(const char* bytes, size_t length) {
  constexpr size_t method_max = 20;
  if (bytes == nullptr || length == 0) return TOVELSSH_TUNNEL_UNDECIDED;
  // Content type 22 (handshake), protocol version 3.0 to 3.4.
  if (static_cast<unsigned char>(bytes[0]) == 0x16) {
    // 0x16 alone or 0x16 0x03 stays undecided; 0x16 0x03 0x01 is TLS. A wrong second byte settles
    // it as raw without waiting for the third.
    if (length >= 2 && bytes[1] != 0x03) return TOVELSSH_TUNNEL_RAW;
    if (length >= 3 && static_cast<unsigned char>(bytes[2]) > 0x04) return TOVELSSH_TUNNEL_RAW;
    return length >= 3 ? TOVELSSH_TUNNEL_TLS : TOVELSSH_TUNNEL_UNDECIDED;
  }
  size_t token = 0;
  // May count up to 21, one past the limit, so that a name that is too long can be told from one
  // of exactly 20 bytes.
  while (token < length && token <= method_max &&
         ((bytes[token] >= 'A' && bytes[token] <= 'Z') || (token > 0 && bytes[token] == '-')))
    ++token;
  // Everything so far could be a method name: "GE" waits for more, while 21 such bytes are already
  // too many.
  if (token == length) return token <= method_max ? TOVELSSH_TUNNEL_UNDECIDED : TOVELSSH_TUNNEL_RAW;
  // An SSH banner, "SSH-2.0-", ends up here: the count stops at 4, on '2', which is no blank.
  if (token == 0 || token > method_max || bytes[token] != ' ') return TOVELSSH_TUNNEL_RAW;
  const void* newline = std::memchr(bytes, '\n', length);
  // Waiting for the line end has a bound, or a client that sends none would stay undecided for
  // good.
  if (newline == nullptr) return length >= TOVELSSH_TUNNEL_LINE_MAX ? TOVELSSH_TUNNEL_RAW : TOVELSSH_TUNNEL_UNDECIDED;
  std::string_view line(bytes, static_cast<size_t>(static_cast<const char*>(newline) - bytes));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view version = " HTTP/1.";
  // In "GET / HTTP/1.1", 14 bytes long, the 8 bytes from index 5 are compared with " HTTP/1." and
  // the last byte must be a digit. HTTP/2's opening line, "PRI * HTTP/2.0", does not match and is
  // raw.
  return line.size() > version.size() && line.substr(line.size() - version.size() - 1, version.size()) == version &&
                 line.back() >= '0' && line.back() <= '9'
             ? TOVELSSH_TUNNEL_HTTP
             : TOVELSSH_TUNNEL_RAW;
}
