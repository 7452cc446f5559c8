/*
 * Hands the whole run to main_entry and returns its exit code.
 */
#include "app/startup.h"

int main() { return dc::startup::main_entry(); }
