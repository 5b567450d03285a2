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

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// Reads `count` entries from `start` of the dataset `set` in `file`: into
// `ints` if it holds integers or `doubles` is NULL, else into `doubles`
// (`*integer` says which); "" or why it failed.
std::string read_entries(hid_t file, const char* set_name, hsize_t start, hsize_t count, int* ints,
                         double* doubles = nullptr, bool* integer = nullptr) {
    Id set(H5Dopen2(file, set_name, H5P_DEFAULT), H5Dclose);
    if (!set.ok()) return std::string("it lacks the dataset ") + set_name;
    Id space(H5Dget_space(set.get()), H5Sclose);
    hsize_t dims[1] = {0};
    if (H5Sget_simple_extent_ndims(space.get()) != 1 ||
        H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 1 || start + count > dims[0]) {
        return std::string("its dataset ") + set_name + " is shorter than its genes' entries";
    }
    bool as_int = true;
    if (doubles) {
        Id type(H5Dget_type(set.get()), H5Tclose);
        as_int = H5Tget_class(type.get()) == H5T_INTEGER;
    }
    if (integer) *integer = as_int;
    const hid_t mem_type = as_int ? H5T_NATIVE_INT : H5T_NATIVE_DOUBLE;
    void* out = as_int ? static_cast<void*>(ints) : static_cast<void*>(doubles);
    const hsize_t at[1] = {start};
    const hsize_t n[1] = {count};
    Id mem(H5Screate_simple(1, n, nullptr), H5Sclose);
    if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, at, nullptr, n, nullptr) < 0 ||
        H5Dread(set.get(), mem_type, mem.get(), space.get(), H5P_DEFAULT, out) < 0) {
        return std::string("HDF5 could not read the dataset ") + set_name;
    }
    return "";
}

// A chunk of staged genes as the compressed columns list(p, i, x) of its
// cells x genes transpose. Each run of genes that follow each other in one
// block is one read of `total[r]` entries from `start[r]` of `files[r]`;
// gene g (of run `run[g]`) has `len[g]` entries, its cells as gaps from the
// previous one (the first from cell 0). With `map` (a subset of the cells:
// each cell's new position from 1, or 0 if left out) the cells are moved
// and those left out dropped. A string says why a file could not be read.
SEXP read_staged(SEXP files, SEXP start, SEXP total, SEXP run, SEXP len, SEXP map) {
    const R_xlen_t runs = XLENGTH(files);
    const R_xlen_t n = XLENGTH(len);
    if (TYPEOF(files) != STRSXP || TYPEOF(start) != REALSXP || TYPEOF(total) != REALSXP ||
        XLENGTH(start) != runs || XLENGTH(total) != runs || TYPEOF(run) != INTSXP ||
        XLENGTH(run) != n || TYPEOF(len) != REALSXP || (map != R_NilValue && TYPEOF(map) != INTSXP)) {
        Rf_error("internal: malformed staged chunk");
    }
    double entries = 0;
    for (R_xlen_t r = 0; r < runs; ++r) entries += REAL(total)[r];
    if (entries > static_cast<double>(INT32_MAX)) Rf_error("internal: a staged chunk too large");
    std::vector<int> cells(static_cast<std::size_t>(entries));
    // Whole counts are staged as integers, others as doubles.
    std::vector<double> counts(cells.size());
    std::vector<int> whole;
    std::size_t at = 0;
    {
        QuietErrors quiet;
        for (R_xlen_t r = 0; r < runs; ++r) {
            const hsize_t count = static_cast<hsize_t>(REAL(total)[r]);
            if (count == 0) continue;
            const char* name = R_ExpandFileName(Rf_translateChar(STRING_ELT(files, r)));
            Id file(H5Fopen(name, H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
            std::string why = file.ok() ? "" : "not a readable HDF5 file";
            const hsize_t from = static_cast<hsize_t>(REAL(start)[r]);
            if (why.empty()) why = read_entries(file.get(), "cells", from, count, cells.data() + at);
            if (why.empty()) {
                // As R reads them: integers (NA as NA) converted once, or
                // doubles as they are.
                whole.resize(count);
                bool integer = false;
                why = read_entries(file.get(), "counts", from, count, whole.data(), counts.data() + at,
                                   &integer);
                if (why.empty() && integer) {
                    for (hsize_t e = 0; e < count; ++e)
                        counts[at + e] = whole[e] == NA_INTEGER ? NA_REAL : whole[e];
                }
            }
            if (!why.empty()) return Rf_mkString((std::string("'") + name + "': " + why).c_str());
            at += count;
        }
    }
    const int* m = map == R_NilValue ? nullptr : INTEGER(map);
    const R_xlen_t map_n = m ? XLENGTH(map) : 0;
    // Kept entries are moved down in place, gene by gene.
    std::vector<int> p(static_cast<std::size_t>(n) + 1, 0);
    std::size_t in = 0, kept = 0;
    bool bad = false;
    for (R_xlen_t g = 0; g < n && !bad; ++g) {
        const std::size_t k = static_cast<std::size_t>(REAL(len)[g]);
        long long cell = 0;
        for (std::size_t e = 0; e < k; ++e, ++in) {
            if (in >= cells.size()) {
                bad = true;
                break;
            }
            cell += cells[in];
            if (cell < 0 || cell > INT32_MAX || (m && cell >= map_n)) {
                bad = true;
                break;
            }
            int to = static_cast<int>(cell);
            if (m) {
                if (m[cell] <= 0) continue;
                to = m[cell] - 1;
            }
            cells[kept] = to;
            counts[kept] = counts[in];
            ++kept;
        }
        p[static_cast<std::size_t>(g) + 1] = static_cast<int>(kept);
    }
    if (bad || in != cells.size()) {
        // Let go before R's error jumps past this frame.
        std::vector<int>().swap(cells);
        std::vector<double>().swap(counts);
        std::vector<int>().swap(whole);
        Rf_error("internal: the staged genes' entries do not match their cells");
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SEXP rp = Rf_allocVector(INTSXP, n + 1);
    SET_VECTOR_ELT(out, 0, rp);
    std::copy(p.begin(), p.end(), INTEGER(rp));
    SEXP ri = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(kept));
    SET_VECTOR_ELT(out, 1, ri);
    std::copy(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(kept), INTEGER(ri));
    SEXP rx = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(kept));
    SET_VECTOR_ELT(out, 2, rx);
    std::copy(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(kept), REAL(rx));
    SET_STRING_ELT(names, 0, Rf_mkChar("p"));
    SET_STRING_ELT(names, 1, Rf_mkChar("i"));
    SET_STRING_ELT(names, 2, Rf_mkChar("x"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

}  // namespace

std::string quorvel_write_cells(const char* name, const double* delta, const double* var_delta,
                                const double* mu, unsigned long long k, unsigned long long cells,
                                bool single) {
    return write_cells(name, delta, var_delta, mu, static_cast<hsize_t>(k), static_cast<hsize_t>(cells),
                       single);
}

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
    if (what == "h5staged") {
        return read_staged(list_item(data, "files"), list_item(data, "start"), list_item(data, "total"),
                           list_item(data, "run"), list_item(data, "len"), list_item(data, "map"));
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
