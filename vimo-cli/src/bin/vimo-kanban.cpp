// vimo-kanban: see board_tools/kanban_tool.cpp.
#include "tools.hpp"

int main(int argc, char** argv) { return vimo::cli::board_tools::kanban_main(argc, argv); }
