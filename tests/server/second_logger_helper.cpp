// A second logger: starts the pipe server under the names given and waits.
// It should end at once with code 0, because the first logger holds the
// semaphore; if it is still here after 20 s it ends with 3.
#include <chrono>
#include <thread>

#include "server/server.h"

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    StartPipeServer(argv[1], argv[2], RecordHandler);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 3;
}
