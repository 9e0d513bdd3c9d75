#include "agent/main.h"

int main(int argc, char** argv) { return pelorix::agent::Main(argc, argv); }
