// The per-cell results on disk, in HDF5's C library (linked from Rhdf5lib),
// so that a cluster worker writes its chunk's file without loading rhdf5 or
// HDF5Array, and so that the results file can map each matrix onto the
// chunks' files as one virtual dataset: rhdf5 has no call that makes one.
//
// Layout, as rhdf5 stores an R matrix of genes x cells: an HDF5 dataset of
// dimensions {cells, genes}, genes varying fastest. A chunk's file holds
// "delta", "var_delta" and "logexpr" ({cells, k}, its k genes); the results
// file maps columns F-1 .. L-1 of each dataset to the chunk F-L's file.
//
// Every call closes what it opened before it returns: rhdf5 may carry its
// own copy of the library in this process, and two copies must never have
// one file open at once. Errors come back as text for R to phrase; HDF5's
// own printing of its error stack is off during our calls only (the
// library may be shared with rhdf5).

#include "r_hdf5.h"

#include <hdf5.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace {

const char* const kMatrices[] = {"delta", "var_delta", "logexpr"};

// HDF5's automatic error printing, off for the lifetime of one call.
class QuietErrors {
public:
    QuietErrors() { H5Eget_auto2(H5E_DEFAULT, &func_, &data_); H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }
    ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
};

// An HDF5 identifier closed by the matching call when it goes out of scope.
class Id {
public:
    Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    ~Id() {
        if (id_ >= 0) close_(id_);
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }
    // Closed now, reporting whether the close succeeded (it flushes).
    bool close() {
        const herr_t rc = id_ >= 0 ? close_(id_) : 0;
        id_ = -1;
        return rc >= 0;
    }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

hid_t file_type(bool single) { return single ? H5T_IEEE_F32LE : H5T_IEEE_F64LE; }

// Every file written here has one writer, under a name of its own, and no
// reader while it is written: HDF5's own file locks add nothing, and on
// shared file systems without them (some NFS and parallel ones) they would
// fail. Files are read with HDF5's defaults, as rhdf5 reads them: the
// library refuses to open a file twice with different locking.
hid_t file_access() {
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
#if H5_VERSION_GE(1, 10, 7)
    if (fapl >= 0) H5Pset_file_locking(fapl, 0, 1);
#endif
    return fapl;
}

SEXP list_item(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
        if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
    }
    Rf_error("internal: '%s' is missing", name);
}

// Datasets whose header records no times, so that a chunk written twice
// (a worker thought lost that finished after all) is the same bytes.
hid_t timeless_dcpl() {
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    if (dcpl >= 0) H5Pset_obj_track_times(dcpl, 0);
    return dcpl;
}

// The chunk's three matrices into `name` (created or truncated), written a
// band of cells at a time so that logexpr is never held whole. `delta` and
// `var_delta` are k x cells, column-major, as R holds them.
std::string write_cells(const char* name, const double* delta, const double* var_delta,
                        const double* mu, hsize_t k, hsize_t cells, bool single) {
    QuietErrors quiet;
    Id fapl(file_access(), H5Pclose);
    Id file(H5Fcreate(name, H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose);
    if (!file.ok()) return "HDF5 could not create the file";
    const hsize_t dims[2] = {cells, k};
    Id space(H5Screate_simple(2, dims, nullptr), H5Sclose);
    Id dcpl(timeless_dcpl(), H5Pclose);
    const hsize_t band = k ? std::max<hsize_t>(1, (1u << 16) / k) : 1;
    std::vector<double> sum;
    for (int m = 0; m < 3; ++m) {
        Id set(H5Dcreate2(file.get(), kMatrices[m], file_type(single), space.get(), H5P_DEFAULT,
                          dcpl.get(), H5P_DEFAULT),
               H5Dclose);
        if (!set.ok()) return std::string("HDF5 could not create the dataset ") + kMatrices[m];
        if (k == 0 || cells == 0) continue;
        for (hsize_t c0 = 0; c0 < cells; c0 += band) {
            const hsize_t n = std::min(band, cells - c0);
            const hsize_t start[2] = {c0, 0};
            const hsize_t count[2] = {n, k};
            const double* values = nullptr;
            if (m == 0) {
                values = delta + c0 * k;
            } else if (m == 1) {
                values = var_delta + c0 * k;
            } else {
                // The log expression: each cell's delta plus its gene's mu.
                sum.resize(n * k);
                for (hsize_t c = 0; c < n; ++c) {
                    for (hsize_t g = 0; g < k; ++g) sum[c * k + g] = delta[(c0 + c) * k + g] + mu[g];
                }
                values = sum.data();
            }
            Id mem(H5Screate_simple(2, count, nullptr), H5Sclose);
            Id sel(H5Scopy(space.get()), H5Sclose);
            if (H5Sselect_hyperslab(sel.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
                H5Dwrite(set.get(), H5T_NATIVE_DOUBLE, mem.get(), sel.get(), H5P_DEFAULT, values) < 0) {
                return std::string("HDF5 could not write the dataset ") + kMatrices[m];
            }
        }
        if (!set.close()) return std::string("HDF5 could not close the dataset ") + kMatrices[m];
    }
    if (!file.close()) return "HDF5 could not close the file";
    return "";
}

// What is wrong with a chunk's file of k genes x `cells`, or "".
std::string check_cells(const char* name, hsize_t k, hsize_t cells, bool single) {
    QuietErrors quiet;
    Id file(H5Fopen(name, H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file.ok()) return "not a readable HDF5 file";
    for (const char* m : kMatrices) {
        Id set(H5Dopen2(file.get(), m, H5P_DEFAULT), H5Dclose);
        if (!set.ok()) return std::string("it lacks the dataset ") + m;
        Id space(H5Dget_space(set.get()), H5Sclose);
        hsize_t dims[2] = {0, 0};
        if (H5Sget_simple_extent_ndims(space.get()) != 2 ||
            H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 2 || dims[0] != cells ||
            dims[1] != k) {
            return std::string("its dataset ") + m + " has the wrong size";
        }
        Id type(H5Dget_type(set.get()), H5Tclose);
        if (H5Tequal(type.get(), file_type(single)) <= 0) {
            return std::string("its dataset ") + m + " has the wrong precision";
        }
    }
    return "";
}

// The results file `name` (created or truncated) with the three matrices
// as virtual datasets of genes x cells over the chunks' files: chunk i
// holds genes first[i] .. last[i] (from 1) in the file sources[i], a path
// relative to the results file's directory. Cells a missing file would
// hold read as NaN, never as plausible numbers.
std::string write_virtual(const char* name, hsize_t genes, hsize_t cells, bool single,
                          const int* first, const int* last, SEXP sources) {
    QuietErrors quiet;
    Id fapl(file_access(), H5Pclose);
    Id file(H5Fcreate(name, H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose);
    if (!file.ok()) return "HDF5 could not create the file";
    const hsize_t dims[2] = {cells, genes};
    Id space(H5Screate_simple(2, dims, nullptr), H5Sclose);
    const R_xlen_t n = XLENGTH(sources);
    for (const char* m : kMatrices) {
        Id dcpl(timeless_dcpl(), H5Pclose);
        const double nan = std::nan("");
        if (H5Pset_fill_value(dcpl.get(), H5T_NATIVE_DOUBLE, &nan) < 0) return "HDF5 could not set the fill value";
        for (R_xlen_t i = 0; i < n; ++i) {
            const hsize_t k = static_cast<hsize_t>(last[i] - first[i] + 1);
            const hsize_t start[2] = {0, static_cast<hsize_t>(first[i] - 1)};
            const hsize_t count[2] = {cells, k};
            Id source(H5Screate_simple(2, count, nullptr), H5Sclose);
            if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
                H5Pset_virtual(dcpl.get(), space.get(), CHAR(STRING_ELT(sources, i)), m, source.get()) < 0) {
                return std::string("HDF5 could not map the chunk file ") + CHAR(STRING_ELT(sources, i));
            }
        }
        H5Sselect_all(space.get());
        Id set(H5Dcreate2(file.get(), m, file_type(single), space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
               H5Dclose);
        if (!set.ok() || !set.close()) return std::string("HDF5 could not create the dataset ") + m;
    }
    if (!file.close()) return "HDF5 could not close the file";
    return "";
}

// The source files of the virtual dataset `dataset` in `name`, in mapping
// order; NULL if it is not virtual (a results file with the matrices
// copied in) or missing, or a string: why the file could not be read.
SEXP virtual_sources(const char* name, const char* dataset) {
    QuietErrors quiet;
    Id file(H5Fopen(name, H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
    if (!file.ok()) return Rf_mkString("HDF5 cannot open it");
    Id set(H5Dopen2(file.get(), dataset, H5P_DEFAULT), H5Dclose);
    if (!set.ok()) return R_NilValue;  // not a results file: the caller says so
    Id dcpl(H5Dget_create_plist(set.get()), H5Pclose);
    if (H5Pget_layout(dcpl.get()) != H5D_VIRTUAL) return R_NilValue;
    size_t count = 0;
    if (H5Pget_virtual_count(dcpl.get(), &count) < 0) return Rf_mkString("HDF5 cannot read its mappings");
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP files = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(count)));
    SEXP cols = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(count), 2));
    std::vector<char> buf;
    for (size_t i = 0; i < count; ++i) {
        const ssize_t len = H5Pget_virtual_filename(dcpl.get(), i, nullptr, 0);
        buf.assign(static_cast<size_t>(len > 0 ? len : 0) + 1, '\0');
        if (len > 0) H5Pget_virtual_filename(dcpl.get(), i, buf.data(), buf.size());
        SET_STRING_ELT(files, static_cast<R_xlen_t>(i), Rf_mkCharCE(buf.data(), CE_UTF8));
        Id vspace(H5Pget_virtual_vspace(dcpl.get(), i), H5Sclose);
        hsize_t lo[2] = {0, 0}, hi[2] = {0, 0};
        if (vspace.ok()) H5Sget_select_bounds(vspace.get(), lo, hi);
        REAL(cols)[i] = static_cast<double>(lo[1] + 1);
        REAL(cols)[i + count] = static_cast<double>(hi[1] + 1);
    }
    SET_VECTOR_ELT(out, 0, files);
    SET_VECTOR_ELT(out, 1, cols);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("files"));
    SET_STRING_ELT(names, 1, Rf_mkChar("rows"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(4);
    return out;
}

}  // namespace

SEXP quorvel_hdf5_op(const std::string& what, const char* name, SEXP data) {
    if (what == "h5cells") {
        SEXP delta = list_item(data, "delta");
        SEXP var_delta = list_item(data, "var_delta");
        SEXP mu = list_item(data, "mu");
        const bool single = Rf_asLogical(list_item(data, "single")) == TRUE;
        const hsize_t k = static_cast<hsize_t>(XLENGTH(mu));
        if (TYPEOF(delta) != REALSXP || TYPEOF(var_delta) != REALSXP || TYPEOF(mu) != REALSXP ||
            XLENGTH(delta) != XLENGTH(var_delta) || (k && XLENGTH(delta) % static_cast<R_xlen_t>(k))) {
            Rf_error("internal: a chunk's cells need double matrices of its genes");
        }
        const hsize_t cells = k ? static_cast<hsize_t>(XLENGTH(delta)) / k
                                : static_cast<hsize_t>(Rf_asInteger(list_item(data, "cells")));
        const std::string why = write_cells(name, REAL(delta), REAL(var_delta), REAL(mu), k, cells, single);
        return why.empty() ? R_NilValue : Rf_mkString(why.c_str());
    }
    if (what == "h5check") {
        const std::string why = check_cells(name, static_cast<hsize_t>(Rf_asReal(list_item(data, "genes"))),
                                            static_cast<hsize_t>(Rf_asReal(list_item(data, "cells"))),
                                            Rf_asLogical(list_item(data, "single")) == TRUE);
        return why.empty() ? R_NilValue : Rf_mkString(why.c_str());
    }
    if (what == "h5virtual") {
        SEXP first = list_item(data, "first");
        SEXP last = list_item(data, "last");
        SEXP sources = list_item(data, "sources");
        if (TYPEOF(first) != INTSXP || TYPEOF(last) != INTSXP || TYPEOF(sources) != STRSXP ||
            XLENGTH(first) != XLENGTH(sources) || XLENGTH(last) != XLENGTH(sources)) {
            Rf_error("internal: the virtual datasets need the chunks' rows and files");
        }
        const std::string why =
            write_virtual(name, static_cast<hsize_t>(Rf_asReal(list_item(data, "genes"))),
                          static_cast<hsize_t>(Rf_asReal(list_item(data, "cells"))),
                          Rf_asLogical(list_item(data, "single")) == TRUE, INTEGER(first), INTEGER(last), sources);
        return why.empty() ? R_NilValue : Rf_mkString(why.c_str());
    }
    if (what == "h5sources") {
        return virtual_sources(name, CHAR(STRING_ELT(data, 0)));
    }
    if (what == "nofile") {
        // The open-file limit raised to at least `data` descriptors, if the
        // hard limit allows: a read through a virtual dataset keeps each of
        // its source files open until the dataset is closed, and a file it
        // cannot open reads as fill values without an error. Returns the
        // soft limit now in force (NA where unknown).
#ifndef _WIN32
        const double want = Rf_asReal(data);
        struct rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Rf_ScalarReal(NA_REAL);
        if (lim.rlim_cur != RLIM_INFINITY && static_cast<double>(lim.rlim_cur) < want) {
            rlim_t to = static_cast<rlim_t>(want);
            if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < to) to = lim.rlim_max;
            struct rlimit raised = lim;
            raised.rlim_cur = to;
            if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
        }
        return Rf_ScalarReal(lim.rlim_cur == RLIM_INFINITY ? R_PosInf : static_cast<double>(lim.rlim_cur));
#else
        return Rf_ScalarReal(NA_REAL);
#endif
    }
    return nullptr;
}
