/*
 * The C side of the Python client's test (python_client_e2e.py): the same
 * records its Python twin sends, through the C client.  argv[1] is the
 * remote logger ("HOST:PORT"): an open that describes itself, a formatted
 * record, a text with a percent sign, one with a line feed inside, one too
 * long for a record; then a quiet open, as the logging handler makes, and
 * one record.
 */
#include <string>

#include "client/qelmclient.h"

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    ClientOpen(argv[1]);
    ClientPrintf("hello %d\n", 42);
    ClientPuts("100% done");
    ClientPuts("two\nlines");
    ClientPuts(std::string(600, 'x').c_str());
    ClientClose();
    ClientOpenQuiet(argv[1]);
    ClientPuts("WARNING:root:from logging 7");
    ClientClose();
    return ClientStreams();
}
