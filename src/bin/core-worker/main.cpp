#include "worker/server.hpp"

int main(int argc, char** argv) { return tovir::worker::run_worker(argc, argv); }
