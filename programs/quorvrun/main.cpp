// quorvrun's main: everything happens in main_entry, which the tests link too.

#include "quorvrun.hpp"

int main(int argc, char** argv) { return quorvane::quorvrun::main_entry(argc, argv); }
