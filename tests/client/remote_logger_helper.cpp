/*
 * A logger in a process of its own, for the tests of a remote logger: it
 * listens over TCP (QELM_LISTEN, given by the test), prints the port on its
 * first line, then the text of every record it receives, one per line with
 * CR and LF written as \r and \n.  It goes away when its standard input
 * closes.
 */
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/kernel/tcp_listener.h"
#include "tests/client/test_logger.h"

int main() {
    qelm::test::TestLogger logger;
    if (!logger.Start()) return 1;
    printf("%d\n", qelm::kernel::TcpListenerPort());
    fflush(stdout);

    std::thread echo([&logger] {
        size_t shown = 0;
        for (;;) {
            auto got = logger.WaitFor(shown + 1, std::chrono::seconds(1));
            for (; shown < got.size(); shown++) {
                std::string line;
                for (char c : qelm::test::DecodeRecord(got[shown]).text)
                    line += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
                printf("%s\n", line.c_str());
            }
            fflush(stdout);
        }
    });
    echo.detach();

    char c;
    while (read(0, &c, 1) > 0) {
    }
    logger.Stop();
    fflush(stdout);
    _exit(0);
}
