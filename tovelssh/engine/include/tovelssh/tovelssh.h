/* The public interface of the TovelSSH engine. */
#ifndef TOVELSSH_TOVELSSH_H
#define TOVELSSH_TOVELSSH_H

#include <tovelssh/events.h>
#include <tovelssh/http_proxy.h>
#include <tovelssh/key_validation.h>
#include <tovelssh/session_pool.h>
#include <tovelssh/ssh_errors.h>

#endif
