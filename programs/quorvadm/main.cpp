#include "quorvadm.hpp"

int main(int argc, char** argv) { return quorvane::quorvadm::main_entry(argc, argv); }
