// vimo-projects: list the projects index or resolve a project name in it.
#include "tools.hpp"

int main(int argc, char** argv) { return vimo::cli::board_tools::projects_main(argc, argv); }
