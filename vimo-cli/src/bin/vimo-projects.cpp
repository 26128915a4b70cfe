// vimo-projects: list the projects index or resolve a project name in it.
#include "desktop_tools/tools.hpp"

int main(int argc, char** argv) { return vimo::cli::desktop_tools::projects_main(argc, argv); }
