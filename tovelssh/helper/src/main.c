/*
 * Starts the helper with this program's own handler for app requests.
 */
#include "helper.h"

int main(int argc, char **argv)
{
    return tovelssh_helper_main(argc, argv, handle_request);
}
