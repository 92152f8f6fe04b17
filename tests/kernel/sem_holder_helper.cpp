/*
 * A second process for the system-semaphore tests: creates the semaphore
 * named on the command line, says on stdout whether it got it ("held" or
 * "busy <rc>"), and if held keeps it until killed.
 */
#include <cstdio>
#include <unistd.h>

#include "platform/doscalls.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HSYSSEM sem = nullptr;
    USHORT rc = DosCreateSem(CSEM_PUBLIC, &sem, argv[1]);
    if (rc != NO_ERROR) {
        printf("busy %u\n", rc);
        return 0;
    }
    printf("held\n");
    fflush(stdout);
    for (;;) pause();
}
