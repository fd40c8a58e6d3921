#include "src/startup.h"

int main(int argc, char** argv) { return twk::startup::Main(argc, argv); }
