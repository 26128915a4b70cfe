// The whole `vimo` program: parse, carry out, report.
#include "vimo/cli/output.hpp"
#include "vimo/error.hpp"
#include "vimo/execute.hpp"

namespace vimo::cli::vimo {

int vimo_main(int argc, const char* const* argv) {
  cli::output::start_program();
  auto parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) return cli::print_exit(*exit);
  try {
    run(std::get<Cli>(parsed));
    cli::output::flush_stdout();
    return 0;
  } catch (const Error& e) {
    return cli::output::print_error(e);
  } catch (const std::exception& e) {
    return cli::output::print_error(Error(e.what()));
  }
}

}  // namespace vimo::cli::vimo
