# How a run's genes are cut into chunks: by what their fits cost on the
# current core, so that chunks of equal cost keep every snow worker or
# cluster job busy to the end, handed out costliest first. In this
# process's threads the chunks only pace the progress bar and the writes:
# the threads take genes one at a time, and the next chunk is queued
# before the last is stored. The plan never changes a result: each gene is
# one call of the core whatever chunk it travels in. The measurements
# behind the constants are in bench/README.md ("Chunk plan").

# Seconds per cell and bin of one call on one core: a cell with a count of
# 0 takes an error-bar bisection in every bin, dearer than a counted cell.
.cost_zero_cell <- 2.5e-7
.cost_count_cell <- 1.1e-7
# Per gene whatever its cells.
.cost_gene <- 2e-4
# Between two chunks a snow worker waits for the manager; chunks of at
# least this much work keep that within a few per cent of its time.
.min_chunk_seconds <- 0.15
# Chunks per worker at most. Sent costliest first, two per worker balance
# the model's errors; more cost more in hand-offs than they save.
.chunks_per_worker <- 2L
# Estimated seconds of each gene's fit from its cells with a non-zero count
# (the run's pass over the counts finds them); with these unknown every cell
# is priced as a zero, the dearer kind.
.gene_costs <- function(nonzeros, n_genes, n_cells, bin_count) {
    if (is.null(nonzeros)) {
        nonzeros <- integer(n_genes)
    }
    zeros <- pmax(0, n_cells - nonzeros)
    bin_count * (.cost_zero_cell * zeros + .cost_count_cell * nonzeros) +
        .cost_gene
}

# Chunks of contiguous rows (a list of row indices), ordered for sending:
# the costliest first. Each holds at most max_entries counts. `size`: the
# user's genes per chunk (option Quorvel.chunk_size), kept as it is.
.plan_chunks <- function(costs, n_cells, workers, max_entries, size = NULL) {
    n_genes <- length(costs)
    if (!n_genes) {
        return(list())
    }
    if (!is.null(size)) {
        return(unname(split(seq_len(n_genes), ceiling(seq_len(n_genes) / size))))
    }
    total <- sum(costs)
    n_chunks <- if (workers > 1L) {
        min(.chunks_per_worker * workers,
            max(1L, floor(total / .min_chunk_seconds)))
    } else {
        # In one process the chunks only pace the progress bar.
        20L
    }
    n_chunks <- min(n_genes, n_chunks)
    # Each gene goes to the chunk where the middle of its cost falls.
    middle <- cumsum(costs) - costs / 2
    group <- pmin(n_chunks, floor(middle / (total / n_chunks)) + 1)
    chunks <- unname(split(seq_len(n_genes), group))
    max_rows <- max(1, floor(max_entries / max(1, n_cells)))
    chunks <- unlist(lapply(chunks, function(rows) {
        unname(split(rows, ceiling(seq_along(rows) / max_rows)))
    }), recursive = FALSE)
    cost <- vapply(chunks, function(rows) sum(costs[rows]), numeric(1))
    chunks[order(-cost, seq_along(chunks))]
}
