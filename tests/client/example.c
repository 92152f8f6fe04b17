/* The few lines a C program needs to log into a running logger. */
#include <qelmclient.h>

int main(void) {
    ClientOpen(NULL); /* the logger on this machine; "HOST" adds another */
    ClientPrintf("hello from C, %d items\n", 42);
    ClientPuts("100% done");
    ClientClose();
    return 0;
}
