// vimo-events: lists, filters and follows the event log of the active runtime profile.
#include "session_tools/events.hpp"

int main(int argc, char** argv) { return vimo::cli::session_tools::events_main(argc, argv); }
