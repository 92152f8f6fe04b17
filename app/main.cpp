/*
 * The logger's entry point; app/startup.cpp does the work.
 */
#include "app/app.h"

int main(int argc, char **argv) {
    AppMain(argc, argv);
}
