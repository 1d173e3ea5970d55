/* The packaged remote helper as the application hands it over: a read-only
 * mapping of a gzip region of a file, shared by reference count between the
 * installation that waits for it and the install commands that upload it.
 * The count is atomic because a command releases its reference from the
 * command runner. Mapping and release are declared in services.h. */
#ifndef TOVELSSH_PACKAGED_BINARY_H
#define TOVELSSH_PACKAGED_BINARY_H

#include "runtime/services.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Another reference (the binary may be NULL). */
TovelSSHPackagedBinary *tovelsshpriv_packaged_binary_retain(TovelSSHPackagedBinary *binary);
/* The package bytes (gzip data). */
const uint8_t *tovelsshpriv_packaged_binary_data(const TovelSSHPackagedBinary *binary);
uint64_t tovelsshpriv_packaged_binary_length(const TovelSSHPackagedBinary *binary);

/* The package name of a platform probe's output ("<architecture> <system>"),
 * for example "linux-x86_64-glibc", or NULL when no helper is packaged for
 * it. Static text. */
const char *tovelsshpriv_helper_package_name(const char *platform, size_t length);
/* Whether the name has the shape of a package name: 1 to 24 bytes of
 * lower-case letters, digits, '_' and '-'. */
bool tovelsshpriv_helper_package_name_valid(const char *name, size_t length);

#ifdef __cplusplus
}
#endif

#endif
