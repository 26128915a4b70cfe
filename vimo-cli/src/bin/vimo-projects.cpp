// vimo-projects: see board_tools/projects_tool.cpp.
#include "tools.hpp"

int main(int argc, char** argv) { return vimo::cli::board_tools::projects_main(argc, argv); }
