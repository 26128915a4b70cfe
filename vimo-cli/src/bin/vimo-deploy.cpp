// vimo-deploy: starts an agent session through the daemon or the desktop application.
#include "session_tools/deploy.hpp"

int main(int argc, char** argv) { return vimo::cli::session_tools::deploy_main(argc, argv); }
