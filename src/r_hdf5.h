#ifndef QUORVEL_R_HDF5_H
#define QUORVEL_R_HDF5_H

#include <Rinternals.h>

#include <string>

// The HDF5 operations of the durable-file routine ("h5cells", "h5check",
// "h5virtual", "h5sources", "nofile"); nullptr for any other name.
SEXP quorvel_hdf5_op(const std::string& what, const char* name, SEXP data);

// A chunk's cells (`delta` and `var_delta`, k x cells, column-major) into
// the file `name` as "h5cells" writes them; "" or why it failed.
std::string quorvel_write_cells(const char* name, const double* delta, const double* var_delta,
                                const double* mu, unsigned long long k, unsigned long long cells,
                                bool single);

#endif
