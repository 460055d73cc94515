/*
 * Hands the process arguments to server_main and exits with its status.
 */
#include "server/app/server_main.hpp"

int main(int argc, char** argv) { return vondrik::server_main(argc, argv); }
