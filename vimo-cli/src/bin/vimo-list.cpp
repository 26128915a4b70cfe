// vimo-list: prints the sessions of the active runtime profile.
#include "session_tools/list.hpp"

int main(int argc, char** argv) { return vimo::cli::session_tools::list_main(argc, argv); }
