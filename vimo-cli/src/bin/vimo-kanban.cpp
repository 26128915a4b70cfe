// vimo-kanban: list and change a project's Kanban board, through the daemon or the desktop files.
#include "board_tools/tools.hpp"

int main(int argc, char** argv) { return vimo::cli::board_tools::kanban_main(argc, argv); }
