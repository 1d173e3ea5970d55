/*
 * Reverse-domain labels that name folders, sockets, pipes, launchd jobs and
 * the broker's mutex. Every program and every platform uses these same values.
 */
#ifndef TOVELSSH_LABELS_H
#define TOVELSSH_LABELS_H

/* The engine's own folders on servers and on this PC (macOS, Windows). */
#define TOVELSSH_ENGINE_REVERSE_DOMAIN "org.tovelssh"

/* The client's folders on macOS servers and its single-instance names. */
#define TOVELSSH_CLIENT_LABEL "dev.tovelworks.TovelCove"

/* The home application: its reverse domain and its service label (launchd
 * label on macOS, socket file name on Linux). */
#define TOVELSSH_HOME_REVERSE_DOMAIN "org.toveldunes"
#define TOVELSSH_HOME_SERVICE_LABEL TOVELSSH_HOME_REVERSE_DOMAIN ".TovelDunes"

#endif /* TOVELSSH_LABELS_H */
