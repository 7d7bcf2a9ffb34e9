/*
 * Hands the whole process to run() and exits with the status it returns.
 */
#include "lib/run.h"

int main() { return run(); }
