#ifndef QUORVEL_R_HDF5_H
#define QUORVEL_R_HDF5_H

#include <Rinternals.h>

#include <string>

// The HDF5 operations of the durable-file routine ("h5cells", "h5check",
// "h5virtual", "h5sources", "nofile"); nullptr for any other name.
SEXP quorvel_hdf5_op(const std::string& what, const char* name, SEXP data);

#endif
