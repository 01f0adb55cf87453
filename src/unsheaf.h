#ifndef UNSHEAF_UNSHEAF_H
#define UNSHEAF_UNSHEAF_H

#include <cstdio>

// One whole run of the tool, as main makes it: argv[1] is the group file, argv[2] the optional
// switch. The report goes to sortie; members are written into the current directory. Returns
// the exit status.
int unsheaf(int argc, char** argv, std::FILE* sortie);

#endif
