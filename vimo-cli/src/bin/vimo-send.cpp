// vimo-send: types text into a live session of the active runtime profile.
#include "session_tools/send.hpp"

int main(int argc, char** argv) { return vimo::cli::session_tools::send_main(argc, argv); }
