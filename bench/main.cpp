// Every benchmark of the project in one run, ending with one table of figures and baselines.
#include "baseline_table.h"

int main(int argc, char** argv) { return bench::RunWithBaselineTable(argc, argv); }
