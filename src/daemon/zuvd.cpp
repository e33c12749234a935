/*
 * Process entry point: hands the command line to ZUVDMain and exits with its status.
 */
#include "ZUVDMain.h"

int main(int argc, char* argv[]) {
    return ZUVDMain(argc, argv);
}
