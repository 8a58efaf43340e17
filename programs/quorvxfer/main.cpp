// quorvxfer's main: everything happens in main_entry, which the tests link too.

#include "quorvxfer.hpp"

int main(int argc, char** argv) { return quorvane::quorvxfer::main_entry(argc, argv); }
