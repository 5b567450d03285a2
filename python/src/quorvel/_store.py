"""Per-cell results written to a zarr store instead of memory (``out=``).

zarr rather than .h5ad: a zarr array is a directory of chunk files, so
threads and Dask worker processes each write their own block of genes (one
chunk, a cells x block-of-genes slab) at once without a lock or a writer
that gathers everything; one HDF5 file takes one writer at a time. The
store is an AnnData that ``anndata.read_zarr`` opens.

The run writes into a directory of its own next to `out`, and the finished
store is renamed to `out` last, so `out` is never left half-written; a
store it replaces (``overwrite=True``) is removed only then."""

import os
import shutil
import uuid

import numpy as np

# The attributes anndata gives a dense array it writes.
ARRAY_ATTRS = {"encoding-type": "array", "encoding-version": "0.2.0"}


def _zarr():
    try:
        import zarr
    except ImportError as e:  # pragma: no cover - depends on the installation
        raise ValueError("'out' needs the 'zarr' package (python3-zarr on Debian, or pip "
                         "install zarr); or fit without 'out', keeping the results in "
                         "memory") from e
    return zarr


def check_out(out, overwrite, copy):
    """The absolute path of the store, checked before any work."""
    if not isinstance(overwrite, (bool, np.bool_)):
        raise ValueError(f"'overwrite' must be True or False, not {overwrite!r}")
    if out is None:
        return None
    if not isinstance(out, (str, os.PathLike)) or isinstance(out, bytes):
        raise ValueError(f"'out' must be the path of a zarr store to write, e.g. "
                         f"out='results.zarr', not {type(out).__name__}")
    path = os.path.abspath(os.fspath(out))
    if not os.fspath(out).strip():
        raise ValueError("'out' is an empty path; give the store's path, e.g. "
                         "out='results.zarr'")
    if copy:
        raise ValueError("'copy' and 'out' do not go together: with 'out' the results go to "
                         "the store and the AnnData given is left as it is; drop copy=True")
    parent = os.path.dirname(path)
    if not os.path.isdir(parent):
        raise ValueError(f"'out' is in a folder that does not exist: {parent}; create it "
                         "first, e.g. os.makedirs(...)")
    if not os.access(parent, os.W_OK):
        raise ValueError(f"'out' is in a folder this process cannot write to: {parent}; "
                         "choose another path")
    if os.path.lexists(path):
        if not overwrite:
            raise ValueError(f"'out' exists: {path}; pass overwrite=True to replace it, or "
                             "choose another path")
        if not (os.path.isdir(path) and not os.path.islink(path)
                and os.path.isfile(os.path.join(path, ".zgroup"))):
            raise ValueError(f"'out' exists and is not a zarr store: {path}; overwrite=True "
                             "replaces only a zarr store, so remove it yourself or choose "
                             "another path")
    return path


class Store:
    """The run's directory: arrays created here are written a block of
    genes at a time, by threads or Dask workers that open them by path."""

    def __init__(self, path):
        self.path = path
        self.work = os.path.join(os.path.dirname(path),
                                 f".{os.path.basename(path)}.quorvel-{uuid.uuid4().hex[:12]}")
        os.mkdir(self.work)

    def target(self, group, n_cells, n_genes, width, dtype):
        """A pair of cells x genes arrays in group (layers or obsm), logexpr
        and logexpr_var, chunked `width` genes wide: every block of the run
        is one chunk, written by one task only. The description a task
        takes to write into them."""
        zarr = _zarr()
        names = (("logexpr", "logexpr_var") if group == "layers"
                 else ("quorvel_logexpr", "quorvel_logexpr_var"))
        paths = []
        for name in names:
            p = os.path.join(self.work, "arrays", group, name)
            a = zarr.open_array(p, mode="w", shape=(n_cells, n_genes),
                                chunks=(n_cells, max(1, width)), dtype=np.dtype(dtype))
            a.attrs.update(ARRAY_ATTRS)
            paths.append(p)
        return {"paths": tuple(paths), "group": group, "names": names,
                "dtype": np.dtype(dtype).str}

    def finish(self, skeleton):
        """The AnnData `skeleton` (everything but the arrays written here)
        written, the arrays moved in, and the store put at its path."""
        staged = os.path.join(self.work, "store")
        skeleton.write_zarr(staged)
        arrays = os.path.join(self.work, "arrays")
        for group in ("layers", "obsm"):
            src = os.path.join(arrays, group)
            if not os.path.isdir(src):
                continue
            for name in sorted(os.listdir(src)):
                os.rename(os.path.join(src, name), os.path.join(staged, group, name))
        if os.path.lexists(self.path):
            old = os.path.join(self.work, "replaced")
            os.rename(self.path, old)
        os.rename(staged, self.path)
        self.discard()

    def discard(self):
        shutil.rmtree(self.work, ignore_errors=True)


def write_block(target, first, delta, var_delta, mu):
    """Genes first.. of a block (genes x cells rows, as fitted) written as
    cells x genes: logexpr is mu + delta, each one double addition, then in
    single precision rounded once, as in memory."""
    zarr = _zarr()
    dtype = np.dtype(target["dtype"])
    logexpr = (delta + mu[:, np.newaxis]).astype(dtype, copy=False)
    last = first + delta.shape[0]
    for path, values in zip(target["paths"], (logexpr, var_delta.astype(dtype, copy=False))):
        zarr.open_array(path, mode="r+")[:, first:last] = values.T
