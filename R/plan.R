# How a run's genes are cut into chunks for the workers: by what their fits
# cost on the current core, so that chunks of equal cost keep every worker
# busy to the end, handed out costliest first, and small jobs kept out of
# the workers' start-up. The plan never changes a result: each gene is one
# call of the native routine whatever chunk it travels in.

# Seconds per cell and bin of one call, measured with one core on
# simulated genes of 300, 3,000 and 30,000 cells at 40 and 160 bins: a
# cell with a count of 0 takes an error-bar bisection in every bin, about
# 2.5 times what a counted cell costs.
.cost_zero_cell <- 2.5e-7
.cost_count_cell <- 1.1e-7
# Per gene whatever its cells: the call and the R loop around it.
.cost_gene <- 2e-4
# Between two chunks a worker waits a few milliseconds: 1-5 ms where it is
# kept for the run, 10 ms or more where a child is forked for each chunk
# (a 250 MB R session, among busy workers, costs the manager 3-7 ms a
# fork); chunks of at least this much work keep that within a few per cent
# of a worker's time.
.min_chunk_seconds <- 0.15
# Chunks per worker at most. Sent costliest first, two per worker balance
# the model's errors; more cost more in hand-offs than they save (384 genes
# x 3,000 cells on 8 workers: efficiency 0.77 with two, 0.69 with four at
# 40 bins, 0.91 and 0.89 at 160 bins).
.chunks_per_worker <- 2L
# Forking the first chunk's child for every worker, one after another:
# about 0.02 s per worker (8 genes of 3,000 cells on 8 workers took 0.29 s,
# 0.12 s of it one gene's fit).
.startup_seconds <- function(workers) 0.02 * workers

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

# Whether a run on forked children would likely take longer than in the
# manager alone: their start-up against the time they would save. A user's
# chunk size (`size`) or workers already started keep the workers.
.stay_serial <- function(costs, BPPARAM, size = NULL) {
    workers <- BiocParallel::bpnworkers(BPPARAM)
    if (workers <= 1L || !is(BPPARAM, "MulticoreParam") ||
        BiocParallel::bpisup(BPPARAM) || !is.null(size)) {
        return(FALSE)
    }
    total <- sum(costs)
    total * (1 - 1 / workers) < .startup_seconds(workers)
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
