// vimo-system: the desktop application's status and vault state.
#include "desktop_tools/tools.hpp"

int main(int argc, char** argv) { return vimo::cli::desktop_tools::system_main(argc, argv); }
