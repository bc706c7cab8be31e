/*
 * Hands the wrapped arguments to run_main, whose result becomes the exit status.
 */
#include "cli/settings.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
  morvek::program_arguments args(argc, argv);
  return morvek::run_main(args.argc(), args.argv());
}
