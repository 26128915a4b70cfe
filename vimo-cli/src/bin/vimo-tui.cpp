// vimo-tui: the full-screen operator console over one profile's daemon.
#include "vimo/tui/app/loop.hpp"

int main(int argc, char** argv) { return vimo::cli::tui::app::vimo_tui_main(argc, argv); }
