/*
 * Passes the command line to runServer and returns its result.
 */
#include "server_app.h"

int main(int argc, char** argv) {
    return corvane::server::runServer(argc, argv);
}
