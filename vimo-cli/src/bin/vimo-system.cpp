// vimo-system: see board_tools/system_tool.cpp.
#include "tools.hpp"

int main(int argc, char** argv) { return vimo::cli::board_tools::system_main(argc, argv); }
