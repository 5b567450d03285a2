"""Data sets shipped with the package."""

import gzip
import os

import numpy as np


def _data_dir(name):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", name)
    if not os.path.isdir(path):
        raise FileNotFoundError(
            f"the bundled data set {name!r} is not in {path}; the package was installed without "
            "its data: build it from the repository or its sdist (pip install ./python)")
    return path


def pbmc_small():
    """The bundled PBMC counts: 80 cells x 230 genes of raw UMI counts.

    The same counts as the R package's ``pbmc_small_counts()`` (a small
    subset of a public 10x Genomics data set of 3k PBMCs from a healthy
    donor), from its ``inst/extdata/pbmc_small`` in the 10x layout.

    Returns
    -------
    AnnData, cells x genes: ``X`` and ``layers["counts"]`` hold the counts
    (float32 CSR, as ``scanpy.read_10x_mtx`` reads them; two copies, so that
    X may be normalised while the layer keeps the counts), ``obs_names``
    the barcodes, ``var_names`` the gene symbols, and ``var`` the columns
    ``gene_ids`` and ``feature_types``.

    Examples
    --------
    >>> import quorvel
    >>> adata = quorvel.datasets.pbmc_small()
    >>> adata.shape
    (80, 230)
    """
    import anndata as ad
    import pandas as pd
    import scipy.io
    import scipy.sparse as sp

    path = _data_dir("pbmc_small")
    with gzip.open(os.path.join(path, "matrix.mtx.gz")) as f:
        genes_by_cells = scipy.io.mmread(f)
    features = pd.read_csv(os.path.join(path, "features.tsv.gz"), sep="\t", header=None,
                           dtype=str)
    barcodes = pd.read_csv(os.path.join(path, "barcodes.tsv.gz"), sep="\t", header=None,
                           dtype=str)[0]
    counts = sp.csr_matrix(genes_by_cells.T, dtype=np.float32)
    var = pd.DataFrame({"gene_ids": features[0].to_numpy(),
                        "feature_types": features[2].to_numpy()},
                       index=pd.Index(features[1].to_numpy()))
    obs = pd.DataFrame(index=pd.Index(barcodes.to_numpy()))
    adata = ad.AnnData(counts.copy(), obs=obs, var=var, dtype=np.float32)
    adata.layers["counts"] = counts
    return adata
