"""Quorvel: each cell's log expression with an error bar, gene by gene, from
single-cell UMI counts.

Matrices are cells x genes, as in AnnData and scanpy (the R package takes
genes x cells). Read the counts with anndata or scanpy
(``anndata.read_h5ad``, ``scanpy.read_10x_mtx``, ``scanpy.read_10x_h5``);
the results are written with ``adata.write_h5ad()`` under the keys the R
package's ``write_h5ad()`` uses, so a file from either side reads the same.
``quorvel.datasets.pbmc_small()`` gives the bundled counts to try it on.
Notes go to the logger ``"quorvel"``, warnings are :class:`QuorvelWarning`.
"""

from . import datasets
from ._infer import QuorvelResult, QuorvelWarning, infer_expression
from ._variable import var_interval, variable_genes

__all__ = ["infer_expression", "var_interval", "variable_genes", "QuorvelResult",
           "QuorvelWarning", "datasets"]
try:
    # The version is the R package's, written into the metadata at build time.
    from importlib.metadata import version as _version
    __version__ = _version("quorvel")
except Exception:  # pragma: no cover - run from a tree that was never installed
    __version__ = "unknown"
