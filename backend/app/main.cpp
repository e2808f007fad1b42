// The backend program.
#include "app/run_modes.h"

int main(int argc, char** argv) { return velatone::app::main(argc, argv); }
