/*
 * The app request that asks where the home application listens for this
 * user: its pipe, named by the home service label and the user's SID, when
 * the user allowed that pipe. Whether it runs now is not asked: the bridge
 * finds that out, and may start it through its activation task.
 */
#include "win_helper.h"

#include "tovelssh/labels.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char home[] = "tovel-dunes-home";

static void set_message(char *message, size_t size, const char *text)
{
    if (size > 0)
        snprintf(message, size, "%s", text);
}

bool handle_request(const uint8_t *request, size_t length, uint8_t **reply, size_t *reply_length,
                    char *message, size_t message_size)
{
    *reply = NULL;
    *reply_length = 0;
    if (length != sizeof home - 1 || memcmp(request, home, length) != 0) {
        set_message(message, message_size, "tovelcove-helper does not support this request.");
        return false;
    }
    char text[PIPE_MESSAGE_SIZE];
    char sid[PIPE_SID_TEXT_SIZE];
    if (!current_user_sid(sid, text)) {
        set_message(message, message_size, text);
        return false;
    }
    char path[PIPE_PATH_MAX + PIPE_SID_TEXT_SIZE + 64];
    snprintf(path, sizeof path, "%s%s.%s", PIPE_PREFIX, TOVELSSH_HOME_SERVICE_LABEL, sid);
    char canonical[PIPE_PATH_MAX + 1];
    bool listed = false;
    if (!normalize_pipe_path(path, strlen(path), canonical, text) ||
        !allowlist_contains_pipe(canonical, helper_allowlist_path, &listed, text)) {
        set_message(message, message_size, text);
        return false;
    }
    const size_t answer = listed ? strlen(canonical) : 0;
    *reply = malloc(answer + 1);
    if (*reply == NULL) {
        set_message(message, message_size, "Could not allocate the Tovel Dunes path.");
        return false;
    }
    memcpy(*reply, canonical, answer);
    *reply_length = answer;
    return true;
}
