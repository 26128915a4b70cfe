// vimo-read: prints a session's output once, or follows it as it grows.
#include "session_tools/read.hpp"

int main(int argc, char** argv) { return vimo::cli::session_tools::read_main(argc, argv); }
