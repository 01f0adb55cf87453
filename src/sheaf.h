#ifndef UNSHEAF_SHEAF_H
#define UNSHEAF_SHEAF_H

// One whole run of the packer, as main makes it, with its options and arguments in argv[1]
// on. Lines go to standard output and standard error. Returns the exit status.
int sheaf(int argc, char** argv);

#endif
