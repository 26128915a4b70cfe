// vimod: the runtime daemon of one profile.
#include <variant>

#include "../daemon/command_line.hpp"

int main(int argc, char** argv) {
  auto parsed = vimo::runtime::daemon::parse_command_line(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  return 0;
}
