/* The phase operations that a reactor keeps for its whole life: the
 * handshake, then user authentication. Reset for each run. */
#ifndef TOVELSSH_OPERATIONS_H
#define TOVELSSH_OPERATIONS_H

#include "handshake.h"
#include "userauth.h"

struct TovelSSHOperations {
    TovelSSHHandshake handshake;
    TovelSSHUserAuth auth;
};

#endif
