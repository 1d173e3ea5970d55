/* The helper client layer, the engine's top: helper channels and their
 * bridge-mode streams over SSH exec channels (helper_channel.h), the remote
 * helper's command lines and installation scripts (helper_commands.h), its
 * installation (helper_install.h) and packaged binary (packaged_binary.h),
 * and the socket service and socket bridges that serve the proxies' socket
 * targets (socket_services.h).
 *
 * It may call every layer below it. */
#ifndef TOVELSSH_HELPER_CLIENT_H
#define TOVELSSH_HELPER_CLIENT_H

#include "helper_channel.h"
#include "helper_commands.h"
#include "helper_install.h"
#include "packaged_binary.h"
#include "socket_services.h"

#endif
