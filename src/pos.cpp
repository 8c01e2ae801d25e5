// The point-of-sale terminal.
#include "cli.h"

int main(int argc, char** argv) { return runPos(argc, argv); }
