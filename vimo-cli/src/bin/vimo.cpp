// vimo: the main command-line program.
#include "vimo/execute.hpp"

int main(int argc, char** argv) { return vimo::cli::vimo::vimo_main(argc, argv); }
