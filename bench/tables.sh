# The arithmetic of the benchmarks' tables, over results.txt in the current folder: one line a
# run, the workload's name and then its figures. Sourced by run.sh, library.sh and python.sh.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# col NAME [COLUMN]: that figure (the first, by default) of every run of NAME.
col() { awk -v n="$1" -v c="${2:-2}" '$1 == n { print $c }' results.txt; }
# ratio NAME PEER: the median of NAME's first figure over PEER's, run by run.
ratio() { paste <(col "$1") <(col "$2") | awk '{ printf "%.3f\n", ($2 > 0) ? $1 / $2 : 0 }' | median; }
