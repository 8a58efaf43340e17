#include "quorvrun.hpp"

int main(int argc, char** argv) { return quorvane::quorvrun::main_entry(argc, argv); }
