#include "lib/startup.h"

int main(int argc, char** argv) { return lib::startup::run(argc, argv); }
