// vimo-bootstrap: requests bootstrap actions on the desktop application or the profile's daemon.
#include "workflow_tools/tools.hpp"

int main(int argc, char** argv) {
  using namespace vimo::cli::workflow_tools;
  return run_tool(bootstrap_tool(), argc, argv);
}
