// quorvadm's main: everything happens in main_entry, which the tests link too.

#include "quorvadm.hpp"

int main(int argc, char** argv) { return quorvane::quorvadm::main_entry(argc, argv); }
