// pemutald-svc: the per-user daemon. Start-up and serving live in the engine
// library (daemon/startup.hpp), where the tests reach them.

#include "pemu/engine/daemon/startup.hpp"

int main(int argc, char** argv) { return pemu::engine::daemon::run(argc, argv); }
