#include "cli/settings.hpp"

int main(int argc, char** argv) { return morvek::run_main(argc, argv); }
