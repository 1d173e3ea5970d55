/* The session layer: one SSH connection's reactor with its socket sources
 * and phases (reactor.h), the handshake (handshake.h), user authentication
 * with key files, passwords and the ssh-agent client (userauth.h,
 * agent_client.h), keepalive, the outbound TCP connects to a server, and
 * session creation for a pool (session_creation.h).
 *
 * It calls the transport, crypto and runtime layers. Its calls up are the
 * design: a failing or closing reactor tells the channels, relays and helper
 * channels whose tables it keeps; a session through a gateway connects over
 * the gateway pool's forwarder; and the TCP connects are a table of the
 * proxies' connector, whose teardown they report to. */
#ifndef TOVELSSH_SESSION_H
#define TOVELSSH_SESSION_H

#include "agent_client.h"
#include "handshake.h"
#include "reactor.h"
#include "session_creation.h"
#include "userauth.h"

#endif
