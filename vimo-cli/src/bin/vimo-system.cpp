// vimo-system: the desktop application's status and vault state.
#include "tools.hpp"

int main(int argc, char** argv) { return vimo::cli::board_tools::system_main(argc, argv); }
