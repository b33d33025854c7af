#pragma once

namespace corvane::server {

// The whole program: reads the command line and settings, opens the store, listens and serves
// until SIGTERM or SIGINT. Returns the exit code.
int runServer(int argc, char** argv);

} // namespace corvane::server
