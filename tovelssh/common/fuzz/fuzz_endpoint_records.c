/*
 * libFuzzer target for the snapshot parser and the icon check, the two readers
 * of bytes that come from servers. A first byte 'I' feeds the icon check.
 * Every accepted snapshot must yield records that name, find and copy cleanly.
 */
#include <stdlib.h>
#include <string.h>

#include "tovelssh/endpoint_records.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0 && data[0] == 'I') {
        (void)tovelssh_endpoint_icon_is_valid(data + 1, size - 1);
        return 0;
    }
    TovelSSHEndpointRecord *records = NULL;
    size_t count = 0;
    if (!tovelsshpriv_endpoint_names_parse(data, size, &records, &count))
        return 0;
    for (size_t i = 0; i < count; i++) {
        const TovelSSHEndpointRecord *r = &records[i];
        char name[TOVELSSH_ENDPOINT_ICON_NAME_SIZE];
        if (!tovelssh_endpoint_icon_file_name(r->kind, r->address, strlen(r->address), r->port,
                                              name))
            abort();
        if (tovelssh_endpoint_records_find(records, count, r->kind, r->address, r->port) == NULL)
            abort();
    }
    TovelSSHEndpointRecord *copy = tovelssh_endpoint_records_copy(records, count);
    if (copy == NULL)
        abort();
    free(copy);
    free(records);
    return 0;
}
