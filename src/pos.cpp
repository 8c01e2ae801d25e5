// The point-of-sale terminal.
#include "main.h"

int main() { return runPos(); }
