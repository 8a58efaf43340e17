#include "quorvxfer.hpp"

int main(int argc, char** argv) { return quorvane::quorvxfer::main_entry(argc, argv); }
