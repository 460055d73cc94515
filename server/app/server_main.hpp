#pragma once

namespace vondrik {

// The server program: start-up, serving until SIGINT or SIGTERM, graceful shutdown. Returns
// the exit status; fatal start-up failures print one line on standard error.
int server_main(int argc, const char* const* argv);

}  // namespace vondrik
