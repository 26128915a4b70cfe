// vimod: the runtime daemon of one profile.
#include <cstdio>
#include <cstdlib>

#include "vimo/runtime/daemon/server.hpp"

int main(int argc, char** argv) {
  const int status = vimo::runtime::daemon::vimod_main(argc, argv);
  // Session reader and recorder threads may still run: end without static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
