// vimo-eternal: drives Eternal runs on the desktop application or the profile's daemon.
#include "workflow_tools/tools.hpp"

int main(int argc, char** argv) {
  using namespace vimo::cli::workflow_tools;
  return run_tool(eternal_tool(), argc, argv);
}
