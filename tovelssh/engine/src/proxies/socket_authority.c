/* The authority of apps on a Unix socket or a named pipe: they see
 * "localhost", the page keeps its socket host name, and the fields that name
 * one or the other are translated on the way (see tovelssh_socket_app_field). */
#include "tovelssh/http_proxy.h"

#include "ascii_text.h"
#include "http_rewrite.h"
#include "proxy_target.h"

#include <string.h>

static bool is_web_scheme(const char *url, size_t scheme_end)
{
    return ascii_equals(url, scheme_end, "http") || ascii_equals(url, scheme_end, "ws");
}

/* What follows the host in the authority: nothing, or the default port. */
static bool on_default_port(const char *url, const TovelSSHURLParts *parts)
{
    const size_t n = parts->authority_end - parts->host_end;
    return n == 0 || (n == 3 && memcmp(url + parts->host_end, ":80", 3) == 0);
}

static bool is_field(const char *name, size_t length, const char *const *names, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (ascii_equals(name, length, names[i]))
            return true;
    }
    return false;
}

static const char *const toward_app_fields[] = {"origin", "referer", "sec-websocket-origin"};
static const char *const toward_page_fields[] = {"location", "content-location",
                                                 "access-control-allow-origin"};

int tovelssh_socket_app_field(bool toward_app, const char *name, size_t name_length, const char *value,
                              size_t value_length, const char *page_host, size_t page_host_length,
                              char **out, size_t *out_length)
{
    if (out != NULL)
        *out = NULL;
    if (out_length != NULL)
        *out_length = 0;
    if (name == NULL || value == NULL || page_host == NULL || page_host_length == 0 || out == NULL)
        return 0;
    const bool wanted = toward_app ? is_field(name, name_length, toward_app_fields, 3)
                                   : is_field(name, name_length, toward_page_fields, 3);
    TovelSSHURLParts parts;
    if (!wanted || !tovelsshpriv_url_parts(value, value_length, &parts) ||
        !is_web_scheme(value, parts.scheme_end) || !on_default_port(value, &parts))
        return 0;
    const char *host = value + parts.host_start;
    const size_t host_length = parts.host_end - parts.host_start;
    const char *replacement;
    size_t replacement_length;
    if (toward_app) {
        if (host_length != page_host_length || !ascii_equal_n(host, page_host, host_length))
            return 0;
        replacement = "localhost";
        replacement_length = 9;
    } else {
        if (!ascii_equals(host, host_length, "localhost"))
            return 0;
        replacement = page_host;
        replacement_length = page_host_length;
    }
    *out = tovelsshpriv_text_replace(value, value_length, parts.host_start, parts.authority_end,
                                     replacement, replacement_length, out_length);
    return *out != NULL ? 1 : -1;
}

bool tovelsshpriv_host_names_socket(const TovelSSHHostPort *target)
{
    /* Socket names are the only ones under these suffixes that a request can
     * reach the header rules with; the full grammar decides. */
    size_t length = (size_t)target->length;
    while (length > 0 && target->host[length - 1] == '.')
        length--;
    if (length < 24 || (!ascii_equals(target->host + length - 24, 24, ".unix.tovelssh.localhost") &&
                        !ascii_equals(target->host + length - 24, 24, ".pipe.tovelssh.localhost")))
        return false;
    return tovelsshpriv_proxy_target_parse(*target).kind == TOVELSSH_TARGET_SOCKET;
}
