// bbsctl: the sysop's command line for the board. It reads the daemons'
// -config, opens the same database while they run, and writes the rows they
// read (approvals, levels, area flags, address rules, grants, restart
// requests). `bbsctl --help` lists the commands.
#include "cli.h"

int main(int argc, char** argv) { return quorvalis::ctl::Main(argc, argv); }
