/*
 * Maps a failure kind to a short lower-case field and back, carries paths as printable ASCII, and
 * writes the title and sentence a user reads about a failure. The field table is indexed by the
 * kind, so both directions of the mapping rest on its order. The path encoder and decoder are a
 * pair: what the first escapes, the second restores byte for byte. The texts take another route,
 * where names first pass through a filter that escapes malformed or invisible characters and
 * shortens long ones, and only then enter a sentence. A title and its text are handed out together
 * or not at all.
 */
#include "tovelssh/failure_texts.h"

#include <stdio.h>
#include <string.h>


/* Counts bytes of output, after escaping. Buffers for such a name add 4: three bytes for the "…"
   of a cut name and one for the NUL. */
#define NAME_MAX_BYTES 300u
/* The allowlists the client's helper reads on Linux servers, the only
 * servers with a helper of this build that reads them: its own and the
 * client's, for the account and for every account. */
#define USER_ALLOWLISTS "~/.config/tovelssh/http-unix.allow or ~/.config/tovelcove/http-unix.allow"
#define SYSTEM_ALLOWLISTS "/etc/tovelssh/http-unix.allow or /etc/tovelcove/http-unix.allow"
#define SERVER_MAX_BYTES 120u

/* Indexed by TovelSSHFailureKind, so the order must follow the enum's values. Entry 0 is empty and
   stands for no failure. Entries must be lower case, because the lookup by field lowers only its
   input. */
static const char *const fields[] = {
    "",                   "nothing-listening", "server-unreachable", "timed-out",
    "not-allowlisted",    "forwarding-denied", "connection-failed",  "blocked",
    "symbolic-link",      "system-folder-link", "access-not-granted", "system-allowlist",
};

const char *tovelssh_failure_field(TovelSSHFailureKind kind) {
  /* The cast turns a negative kind into a huge number, so one comparison refuses values on both
     sides of the table. */
  return (unsigned)kind < sizeof fields / sizeof fields[0] ? fields[kind] : "";
}

/* Lowers ASCII letters only, so the result does not depend on the locale as tolower's would. */
static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

/* The value needs no NUL, since only length bytes are looked at. Letter case is ignored, and an
   unknown value gives TOVELSSH_FAILURE_NONE just as a null one does. */
TovelSSHFailureKind tovelssh_failure_from_field(const char *value, size_t length) {
  if (value == NULL) return TOVELSSH_FAILURE_NONE;
  /* Starts at 1 so that an empty value does not match the empty entry 0; it falls through to the
     same result at the end. */
  for (size_t kind = 1; kind < sizeof fields / sizeof fields[0]; ++kind) {
    const size_t n = strlen(fields[kind]);
    /* Equal lengths are needed before the bytes are compared: this keeps value[i] within the
       input, and stops a mere beginning such as "block" from matching "blocked". */
    if (n != length) continue;
    size_t i = 0;
    while (i < n && lower(value[i]) == fields[kind][i]) ++i;
    if (i == n) return (TovelSSHFailureKind)kind;
  }
  return TOVELSSH_FAILURE_NONE;
}

/* Leaves out the space, DEL, all bytes from 0x80 up, and '%' itself. Since a literal '%' is always
   escaped, a '%' in encoded text can only begin an escape. */
static bool printable(unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; }

/* Writes a NUL-terminated string. A null path encodes as the empty string and succeeds. If the
   result does not fit, out is left empty and not cut, because a shortened path would name
   something else. */
bool tovelssh_failure_path_encode(const char *path, size_t length, char *out, size_t out_size) {
  static const char hex[] = "0123456789ABCDEF";
  if (out == NULL || out_size == 0) return false;
  size_t used = 0;
  for (size_t i = 0; path != NULL && i < length; ++i) {
    const unsigned char c = (unsigned char)path[i];
    const size_t need = printable(c) ? 1 : 3;
    /* The >= keeps one byte for the NUL. A single space needs 3 bytes as "%20": with out_size 4 it
       fits, since 0 + 3 < 4, and with out_size 3 it is refused. */
    if (used + need >= out_size) {
      out[0] = '\0';
      return false;
    }
    if (need == 1) {
      out[used++] = (char)c;
    } else {
      out[used++] = '%';
      /* The high four bits come first: byte 0xC3 becomes "%C3". */
      out[used++] = hex[c >> 4];
      out[used++] = hex[c & 0x0Fu];
    }
  }
  out[used] = '\0';
  return true;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* out must hold length bytes, which is enough because decoding never lengthens the text. No NUL is
   added, and an escape may itself yield a zero byte, so the caller must go by *out_length. On
   false, out may be partly written and *out_length is not set. */
bool tovelssh_failure_path_decode(const char *value, size_t length, char *out, size_t *out_length) {
  size_t used = 0;
  for (size_t i = 0; value != NULL && i < length; ++i) {
    if (value[i] != '%') {
      /* Bytes the encoder would have escaped are refused when they appear raw. */
      if (!printable((unsigned char)value[i])) return false;
      out[used++] = value[i];
      continue;
    }
    /* Both digits must lie inside the input. "%2" has length 2 and is refused, as 0 + 2 >= 2;
       "%2F" has length 3 and passes. */
    if (i + 2 >= length) return false;
    const int high = hex_value(value[i + 1]), low = hex_value(value[i + 2]);
    if (high < 0 || low < 0) return false;
    /* "%2F" gives 2 * 16 + 15 = 47, the slash. The step of 2 below skips the digits and the loop's
       own step skips the '%'. */
    out[used++] = (char)(high * 16 + low);
    i += 2;
  }
  *out_length = used;
  return true;
}

/* Code points that draw nothing or change how the text around them reads:
 * controls, the bidirectional controls, the line and paragraph separators
 * and the default-ignorable code points. A path of another account's choosing
 * could otherwise put lines of its own into a sentence, or reverse it. */
static bool hidden_code_point(uint32_t c) {
  /* Both ends of a pair belong to the range; a single code point is written as a pair with equal
     ends. */
  static const uint32_t ranges[][2] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},
      {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
      {0xFFF0, 0xFFFB},   {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (size_t i = 0; i < sizeof ranges / sizeof ranges[0]; ++i)
    if (c >= ranges[i][0] && c <= ranges[i][1]) return true;
  return false;
}

/* The length of the well-formed UTF-8 character at text (at most left
 * bytes) and its code point; 0 for a byte that begins none. */
static size_t utf8_character(const unsigned char *text, size_t left, uint32_t *code) {
  /* Reads one byte before looking at left, so the caller must have at least one byte to offer. */
  const unsigned char b = text[0];
  size_t n;
  uint32_t c, least;
  if (b < 0x80) {
    *code = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    /* Here c starts with the payload bits of the lead byte, and least is the smallest code point
       that needs this many bytes. Leads 0xC0 and 0xC1 are left out because they could only begin
       overlong forms. */
    n = 2, c = b & 0x1Fu, least = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, c = b & 0x0Fu, least = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, c = b & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  /* A character cut off by the end of the text counts as malformed, and no byte past the end is
     read. */
  if (n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((text[i] & 0xC0u) != 0x80u) return 0;
    /* Each continuation byte adds six bits. For E2 80 A6, c goes from 0x02 to 0x80 and then to
       0x2026, the "…". */
    c = c << 6 | (text[i] & 0x3Fu);
  }
  /* Refuses overlong forms, values above the Unicode range, and surrogates, which UTF-8 may not
     carry. E0 80 AF, for instance, yields 0x2F, below the least of 0x800. */
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *code = c;
  return n;
}

/* A name as printed: bytes that are not UTF-8 and hidden code points
 * percent-escaped, as the client escapes link text; at most max bytes, cut
 * before a character or escape that would not fit whole, then "…". out
 * holds max + 4 bytes. */
static void shown_text(const char *name, size_t length, size_t max, char *out) {
  static const char hex[] = "0123456789ABCDEF";
  /* A null name counts as empty whatever its length says, so the loop never reads through it. */
  if (name == NULL) length = 0;
  const unsigned char *text = (const unsigned char *)name;
  size_t kept = 0, at = 0;
  while (at < length) {
    uint32_t code = 0;
    size_t n = utf8_character(text + at, length - at, &code);
    /* A malformed byte is escaped alone, with n set to 1 below, and reading resumes at the very
       next byte. A hidden character is well formed, so all of its bytes are escaped together. */
    const bool escaped = n == 0 || hidden_code_point(code);
    if (n == 0) n = 1;
    /* An escaped byte takes three bytes of output. U+202E, three bytes in UTF-8, becomes
       "%E2%80%AE" and needs 9; if fewer are left, none of it is written. */
    if (kept + (escaped ? 3 * n : n) > max) break;
    for (size_t i = 0; i < n; ++i) {
      if (escaped) {
        out[kept++] = '%';
        out[kept++] = hex[text[at + i] >> 4];
        out[kept++] = hex[text[at + i] & 0x0Fu];
      } else {
        out[kept++] = (char)text[at + i];
      }
    }
    at += n;
  }
  /* Input remains only when the loop stopped for lack of room. The three bytes of "…" go beyond
     max, which is why out must be larger than max. */
  if (at < length) {
    memcpy(out + kept, "\xE2\x80\xA6", 3);
    kept += 3;
  }
  out[kept] = '\0';
}

/* snprintf returns the length the whole text would have had. A result equal to size therefore
   means that the last character was lost to the NUL. */
static bool fits(size_t size, int written) { return written >= 0 && (size_t)written < size; }

/* Returns true with both strings complete, or false. A null argument or a zero size returns before
   either buffer is touched; after that point false leaves both empty. The names need no NUL, as
   each comes with its length. */
bool tovelssh_failure_texts(TovelSSHFailureKind kind, const TovelSSHFailurePlace *place, char *title,
                            size_t title_size, char *text, size_t text_size) {
  if (title == NULL || text == NULL || title_size == 0 || text_size == 0 || place == NULL) return false;
  title[0] = '\0';
  text[0] = '\0';
  char name[NAME_MAX_BYTES + 4];
  /* From here on the sentences use only these filtered copies, never the raw bytes of place. */
  shown_text(place->name, place->length, NAME_MAX_BYTES, name);
  /* The server by its name where the user gave one. */
  char server[SERVER_MAX_BYTES + 4];
  shown_text(place->server, place->server_length, SERVER_MAX_BYTES, server);
  /* A missing server name falls back to "the server", or "The server" where it opens a sentence.
     Some sentences also choose between "there" and "on the server", to avoid naming the server
     twice. */
  const bool named = server[0] != '\0';
  const char *const the_server = named ? server : "the server";
  const char *const The_server = named ? server : "The server";
  char real[NAME_MAX_BYTES + 4];
  /* Empty when the real path is not known, which the two link cases test to choose their wording.
     It takes at most 303 bytes; with "its path without links, " and a comma that makes 328, so
     to_list's 332 hold it and its NUL. */
  shown_text(place->real_path, place->real_path_length, NAME_MAX_BYTES, real);
  /* The path without links inside a link failure's sentence, where known. */
  char to_list[NAME_MAX_BYTES + 32];
  const unsigned port = place->port;
  /* A port counts as the server's own when the host is a loopback one or no host was given. A
     socket never does, whatever the other members hold. */
  const bool at_server = !place->socket && (place->loopback || name[0] == '\0');
  /* Where the request went, inside a sentence. */
  char where[NAME_MAX_BYTES + 48];
  if (place->socket)
    snprintf(where, sizeof where, "%s", name);
  else if (at_server)
    snprintf(where, sizeof where, "its port %u", port);
  else
    snprintf(where, sizeof where, "port %u of %s", port, name);
  bool ok = false;
  /* Each case joins its steps with &&, so ok becomes true only when every string fits whole. One
     that is cut or fails to format stops the chain, and the block after the switch clears what was
     already written. */
  switch (kind) {
    case TOVELSSH_FAILURE_NOTHING_LISTENING:
      /* The advice depends on where the app runs: at a socket, on a port of the server itself, or
         on a port of another host that the server connects to. Only the last names both the host
         and the server. */
      if (place->socket) {
        ok = fits(title_size, snprintf(title, title_size, "Nothing Answers at This Socket")) &&
             fits(text_size,
                 snprintf(text, text_size, "Nothing answers at %s on %s. Start the app %s, then reload.", name,
                          the_server, named ? "there" : "on the server"));
      } else if (at_server) {
        ok = fits(title_size, snprintf(title, title_size, "Nothing Answers on Port %u", port)) &&
             fits(text_size,
                 snprintf(text, text_size,
                          "Nothing answers on port %u of %s. Start the app %s, or check its port, then reload.",
                          port, the_server, named ? "there" : "on the server"));
      } else {
        ok = fits(title_size, snprintf(title, title_size, "Nothing Answers on Port %u", port)) &&
             fits(text_size,
                 snprintf(text, text_size,
                          "Nothing answers on port %u of %s, as %s sees it. Start the app there, or "
                          "check its address, then reload.",
                          port, name, the_server));
      }
      break;
    case TOVELSSH_FAILURE_SERVER_UNREACHABLE:
      /* Speaks of the SSH connection alone: neither the port nor the socket matters while the
         server cannot be reached. */
      ok = fits(title_size, snprintf(title, title_size, "Server Not Reachable")) &&
           fits(text_size,
               snprintf(text, text_size,
                        "The SSH connection to %s could not be made, so this page could not load. "
                        "Check that %s is on and reachable, then reload.",
                        the_server, the_server));
      break;
    case TOVELSSH_FAILURE_TIMED_OUT:
      ok = fits(title_size, snprintf(title, title_size, "No Answer in Time")) &&
           fits(text_size, snprintf(text, text_size, "%s did not open a connection to %s in time. Reload to try again.",
                                    The_server, where));
      break;
    case TOVELSSH_FAILURE_NOT_ALLOWLISTED:
      /* The allowlist macros are string literals that the compiler joins to the text around them,
         so they must not contain a '%' that snprintf would read as a conversion. */
      ok = fits(title_size, snprintf(title, title_size, "Socket Not on the Allowlist")) &&
           fits(text_size,
               snprintf(text, text_size,
                        "The server opens only the sockets listed on an allowlist, and %s is not on it. To "
                        "open this app, add its path on a line of its own to " USER_ALLOWLISTS " on the server, "
                        "or to " SYSTEM_ALLOWLISTS " for every account, then reload.",
                        name));
      break;
    case TOVELSSH_FAILURE_SYSTEM_ALLOWLIST:
      /* The account's allowlist opens only the account's own sockets. */
      ok = fits(title_size, snprintf(title, title_size, "Socket Needs the System Allowlist")) &&
           fits(text_size,
               snprintf(text, text_size,
                        "%s is on your allowlist, but it belongs to another account or lies in the server's "
                        "system run folder, and such sockets open only when a system allowlist of the server lists "
                        "them (" SYSTEM_ALLOWLISTS "), and with your sudo password. To open this app, list it "
                        "there, then reload.",
                        name));
      break;
    case TOVELSSH_FAILURE_SYMBOLIC_LINK:
      /* Where another account could change a folder on the way, the helper
       * follows no link: that account could point it at another socket. */
      ok = fits(title_size, snprintf(title, title_size, "Socket Path Passes Through a Symbolic Link")) &&
           fits(sizeof to_list, real[0] != '\0'
                                    ? snprintf(to_list, sizeof to_list, "its path without links, %s,", real)
                                    : snprintf(to_list, sizeof to_list, "the socket's real path")) &&
           fits(text_size,
               snprintf(text, text_size,
                        "%s passes through a symbolic link, and another account could change a folder on the "
                        "way, so the server does not follow it. To open this app, list %s on the allowlist and "
                        "open that path instead.",
                        name, to_list));
      break;
    case TOVELSSH_FAILURE_SYSTEM_FOLDER_LINK:
      /* A socket's class goes by the folder it really is in: a link cannot
       * make one of the system run folder the account's own to allow. */
      ok = fits(title_size, snprintf(title, title_size, "Socket Path Passes Through a Symbolic Link")) &&
           fits(sizeof to_list, real[0] != '\0' ? snprintf(to_list, sizeof to_list, "to %s, in", real)
                                                : snprintf(to_list, sizeof to_list, "into")) &&
           fits(text_size,
               snprintf(text, text_size,
                        "%s leads through a symbolic link %s the server's system run folder, whose sockets open "
                        "only when a system allowlist of the server lists them (" SYSTEM_ALLOWLISTS "), and with "
                        "your sudo password. To open this app, list %s there and open it instead.",
                        name, to_list, real[0] != '\0' ? "that path" : "the socket's path without links"));
      break;
    case TOVELSSH_FAILURE_ACCESS_NOT_GRANTED:
      ok = fits(title_size, snprintf(title, title_size, "Access Not Granted")) &&
           fits(text_size,
               snprintf(text, text_size,
                        "%s opens %s only with root's rights, and the sudo password for them was not "
                        "given. Reload to be asked again.",
                        The_server, where));
      break;
    case TOVELSSH_FAILURE_FORWARDING_DENIED:
      /* Names the port but not its host, and speaks of a port even if place describes a socket. */
      ok = fits(title_size, snprintf(title, title_size, "SSH Server Denied Port Forwarding")) &&
           fits(text_size,
               snprintf(text, text_size,
                        "Your SSH connection succeeded, but the server refused forwarding to port %u. The "
                        "server's SSH policy does not allow this connection.",
                        port));
      break;
    case TOVELSSH_FAILURE_CONNECTION_FAILED:
      ok = fits(title_size, snprintf(title, title_size, "Could Not Open the Connection")) &&
           fits(text_size, snprintf(text, text_size,
                                    "%s could not open a connection to %s for this page. Check the app and "
                                    "its address, then reload.",
                                    The_server, where));
      break;
    case TOVELSSH_FAILURE_BLOCKED:
      /* Neither sentence takes a name or number, so the chosen one is passed through "%s" as data. */
      ok = fits(title_size, snprintf(title, title_size, "Request Blocked")) &&
           fits(text_size,
               snprintf(text, text_size, "%s",
                        place->socket
                            ? "This socket belongs to another account. Only content served from that account's "
                              "sockets, or from root's, can send it requests; other pages can only link to it."
                            : "This web app may listen only on the server itself. Only pages of its own site, of "
                              "the server's loopback names or of its sockets can send it requests; other sites "
                              "can only link to it."));
      break;
    /* TOVELSSH_FAILURE_NONE and values without a case end here with ok still false, so the caller
       gets false and two empty strings. */
    default:
      break;
  }
  if (!ok) {
    title[0] = '\0';
    text[0] = '\0';
  }
  return ok;
}
