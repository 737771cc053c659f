// Process entry: the program reads no arguments; run_server does the work.
#include "startup/server.hpp"

int main() { return velmora::startup::main_entry(); }
