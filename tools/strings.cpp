// The `strings` program: prints the runs of printable characters in files.
#include "tools/strings_main.h"

int main(int argc, char **argv) { return strings_main(argc, argv); }
