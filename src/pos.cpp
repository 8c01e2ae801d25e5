// The point-of-sale terminal.
#include "main.h"

int main(int argc, char** argv) { return runPos(argc, argv); }
