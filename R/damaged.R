# Inputs cut short (an interrupted download or copy) or damaged, named as
# such before the readers fail in their own words or, worse, read part of
# the file without a word.

.damaged <- function(path, why) {
    .stop("'", path, "' is truncated or damaged (", why, "); download or ",
          "copy it again")
}

# An HDF5 file records its own length in its superblock: a file shorter
# than that was cut. The superblock sits at 0, 512, 1024, ... bytes.
.check_h5_intact <- function(path) {
    size <- file.size(path)
    signature <- as.raw(c(0x89, 0x48, 0x44, 0x46, 0x0d, 0x0a, 0x1a, 0x0a))
    con <- file(path, "rb")
    on.exit(close(con))
    at <- 0
    while (at + 8 <= size) {
        seek(con, at)
        if (identical(readBin(con, "raw", 8L), signature)) break
        at <- if (at == 0) 512 else 2 * at
    }
    if (at + 8 > size) return(invisible())
    head <- readBin(con, "raw", 64L)
    version <- as.integer(head[1L])
    # Offsets of the field 'size of offsets' and of the end-of-file
    # address, counted from the byte after the signature.
    layout <- switch(as.character(version), "0" = c(6L, 16L),
                     "1" = c(6L, 20L), "2" = , "3" = c(2L, 4L), NULL)
    if (is.null(layout)) {
        .damaged(path, paste0("its HDF5 superblock has the unknown version ",
                              version))
    }
    width <- as.integer(head[layout[1L]])
    if (!width %in% c(2L, 4L, 8L)) {
        .damaged(path, "its HDF5 superblock is not readable")
    }
    if (length(head) < layout[2L] + 3L * width) {
        .damaged(path, "it ends inside its HDF5 superblock")
    }
    word <- function(k) {
        bytes <- as.integer(head[layout[2L] + (k * width) + seq_len(width)])
        sum(bytes * 256^(seq_along(bytes) - 1L))
    }
    # Base address, then (version 0/1: free-space address; 2/3: superblock
    # extension address), then the end-of-file address.
    needed <- word(0L) + word(2L)
    if (needed > size) {
        .damaged(path, sprintf(paste0("it holds %s bytes of the %s its ",
                                      "HDF5 header records"),
                               format(size, big.mark = ","),
                               format(needed, big.mark = ",")))
    }
    invisible()
}

# An error of the HDF5 library (raised with a call, unlike this package's
# own) while reading a file that passed the check above: damaged inside.
.hdf5_failure <- function(path) {
    function(e) {
        msg <- conditionMessage(e)
        if (!is.null(conditionCall(e)) &&
            grepl("HDF5|H5[A-Z]|h5checktype", msg)) {
            .damaged(path, paste0("HDF5: ", trimws(msg)))
        }
        stop(e)
    }
}

# A gzip stream ends with a trailer; R's own readers stop silently where
# the data ends, so the stream is tested whole by gzip where it is
# installed.
.check_gzip_intact <- function(path) {
    if (!grepl("\\.gz$", path, ignore.case = TRUE)) return(invisible())
    gzip <- Sys.which("gzip")
    if (!nzchar(gzip)) return(invisible())
    res <- suppressWarnings(system2(gzip, c("-t", shQuote(path)),
                                    stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(res, "status"))) {
        why <- sub("^.*: ", "", res[nzchar(res)][1L])
        .damaged(path, paste0("gzip: ", if (is.na(why)) "bad stream" else
            why))
    }
    invisible()
}

# readMM's words for a file that ends before its declared entries.
.mtx_short <- function(msg) {
    grepl(paste0("expected [0-9]+ entries but found only|number of items ",
                 "read is not a multiple|scan\\(\\) expected"), msg)
}
